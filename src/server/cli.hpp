// The command line of nimbra-server: serving, and the admin subcommands that work on a data
// folder also while a server runs on it.
//
//   nimbra-server [--listen HOST:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE] [...]
//   nimbra-server invite --data DIR [--uses N]
//   nimbra-server revoke --data DIR DEVICE_ID
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "server/options.hpp"
#include "server/store.hpp"

namespace nimbra::server {

struct CliCommand {
    enum class Kind : std::uint8_t { Serve, Invite, Revoke, Help };
    Kind kind = Kind::Serve;
    std::string data_dir = "nimbra-data";
    ServerOptions options;   // Serve
    int uses = 1;            // Invite
    std::string device_id;   // Revoke
};

// The arguments after the program name; a text for anything it does not take.
[[nodiscard]] tl::expected<CliCommand, std::string> parse_cli(
    std::span<const std::string_view> args);

[[nodiscard]] std::string cli_usage();

// The database file inside a data folder.
[[nodiscard]] std::string database_path(const std::string& data_dir);

// Creates the data folder (owner-only access) when missing and opens its database.
[[nodiscard]] tl::expected<std::unique_ptr<Store>, std::string> open_data_folder(
    const std::string& data_dir);

// Stores a fresh invitation for `uses` accounts and returns its code.
[[nodiscard]] tl::expected<std::string, std::string> create_invitation(Store& store, int uses,
                                                                        std::int64_t now);

// The admin subcommands; they return the process exit status. The invitation code is the last
// line written to `out`.
int run_invite(const CliCommand& cmd, std::ostream& out, std::ostream& err);
int run_revoke(const CliCommand& cmd, std::ostream& out, std::ostream& err);

}  // namespace nimbra::server
