/*
 * Parses the server's command line into a CliCommand, supplies the usage text, and runs the two
 * one-off commands that work on a data folder: creating an invitation and revoking a device.
 * parse_cli picks the command from the first argument, then reads flags one by one, with small
 * helpers checking listen addresses, rate limits and sizes. Flags that configure serving are
 * accepted only when no subcommand was given. run_invite and run_revoke both go through
 * open_data_folder, which creates a missing folder, and report any failure on err with exit code
 * 1.
 */
#include "server/cli.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "server/sqlite_store.hpp"
#include "server/tokens.hpp"

namespace nimbra::server {
namespace {

// Milliseconds since the system clock's epoch; the time stamped on invitations and revocations.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Accepts the text only when from_chars consumes all of it: "12x" fails the end check, "" and "+5"
// fail with an error, and a value past T's range fails with result_out_of_range.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// "HOST:PORT", "[V6]:PORT".
bool parse_listen(std::string_view text, ServerOptions& o) {
    // Splits at the last colon so that "[::1]:8080" keeps the host's own colons; no colon, or a
    // colon at the start (an empty host), is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    auto port = parse_number<int>(text.substr(colon + 1));
    // Port 0 is allowed; the usage text says it picks a free port.
    if (!port || *port < 0 || *port > 65535) return false;
    // host cannot be empty here, because colon is above 0. Brackets are stripped, so "[::1]"
    // becomes "::1"; "[]" is refused by the size check, and "[::1" by the missing ']'.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    // The options are written only after every check has passed, so a refused value leaves o
    // untouched.
    o.host = std::string(host);
    o.port = *port;
    return true;
}

// "BURST/SECONDS" (a burst of attempts, then one more each SECONDS) or "off".
bool parse_limit(std::string_view text, RatePolicy& p) {
    // "off" is a policy of zero burst and zero rate, which the usage text calls disabling.
    if (text == "off") {
        p = RatePolicy{0, 0};
        return true;
    }
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    auto burst = parse_number<int>(text.substr(0, slash));
    auto seconds = parse_number<double>(text.substr(slash + 1));
    // The burst must be at least 1 and the seconds strictly positive; writing !(x > 0) also
    // refuses a NaN, which from_chars can parse from "nan".
    if (!burst || *burst < 1 || !seconds || !(*seconds > 0)) return false;
    // The second field is attempts per second, e.g. "3/6" gives RatePolicy{3.0, 1/6 ≈ 0.167}. p is
    // assigned only on success, so a refused text leaves it as it was.
    p = RatePolicy{static_cast<double>(*burst), 1.0 / *seconds};
    return true;
}

// A byte count with an optional K, M or G (binary multiples).
std::optional<std::size_t> parse_size(std::string_view text) {
    // Only upper-case K, M and G are suffixes: a lower-case "k" stays in the text, and from_chars
    // then fails on it. For example, "100M" becomes 100 × kMiB.
    std::size_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': scale = 1024; break;
            case 'M': scale = kMiB; break;
            case 'G': scale = 1024 * kMiB; break;
            default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    auto n = parse_number<std::size_t>(text);
    // Refuses a count whose scaled value would overflow size_t, instead of letting it wrap. An
    // empty text (or a bare "K") fails in parse_number.
    if (!n || *n > SIZE_MAX / scale) return std::nullopt;
    return *n * scale;
}

}  // namespace

// The defaults and fixed limits listed here are text only; this function sets and checks none of
// them.
std::string cli_usage() {
    return R"(usage:
  nimbra-server [options]                   run the message server
  nimbra-server invite --data DIR [--uses N] create an invitation (its code is the last line)
  nimbra-server revoke --data DIR DEVICE_ID revoke a device; its token stops working at once

options:
  --listen HOST:PORT        address to serve on (default 127.0.0.1:8080; port 0 picks one)
  --data DIR                data folder holding the database (default ./nimbra-data)
  --tls-cert FILE           serve HTTPS with this PEM certificate chain (needs --tls-key)
  --tls-key FILE            the PEM private key of --tls-cert
  --attachment-limit SIZE   largest attachment in bytes, K, M or G allowed (default 100M)
  --threads N               requests that may wait for a password hash or a commit
                            served at once (default 64); the others have a few threads
                            of their own, and waiting connections take no thread
  --max-connections N       open connections in total (default 4096; lowered at start to
                            what the limit of open files leaves, which is raised to its hard
                            limit first)
  --max-connections-per-address N
                            open connections from one client address (default 256)
  --queue-envelopes N       envelopes queued for one device at most (default 10000); a send
                            past it skips that device, and gets 507 when it skips every one
  --queue-bytes SIZE        envelope bytes queued for one device at most (default 256M)
  --attachment-quota SIZE   attachment bytes per account, stored and still arriving together
                            (default 1G; 507 from the head past it)
  --disk-reserve SIZE       free space kept for the database on the data folder's disk:
                            uploads that could take it get 507 from the head (default 256M)
  --attachment-retention DAYS
                            attachments are deleted after DAYS (default 30), once no envelope
                            queued by the uploader's account since the upload is waiting
  --login-limit B/S         login attempts per user name and client address: a burst of B,
                            then one per S seconds (default 3/6; "off" disables)
  --login-address-limit B/S login attempts per client address, any names (default 30/2)
  --register-limit B/S      registrations per client address, same form (default 3/6)

  --log-requests            log one line per request (never tokens or bodies)
  --help                    show this text

fixed limits: a request head within 32K and 100 header fields (431 past them), sent within
10 s; a body only with Content-Length (411 otherwise), read at 16K/s or more after 10 s of
grace; 5 s of idle time on a kept-alive connection; at most 4M of envelopes per queue page.
Bodies of sign-in, registration, enrolment and requests without a body within 8K, of key
uploads, message posts and acknowledgements within 1M (413 from the head past them); an
upload past the account's remaining attachment quota gets 507 from the head; at most 1000
one-time keys held per device (507 past it); 1 password hash at once and 16 sign-ins or
registrations waiting for one, each for up to 5 s (together at most half of --threads;
503 with Retry-After past them, clients whose sign-in failed lately served last).
)";
}

// Without "invite" or "revoke" first, the kind stays at CliCommand's default, and serve is true
// only when that default is Serve. Flags are checked in the order given, and the first bad one
// ends parsing with its message.
tl::expected<CliCommand, std::string> parse_cli(std::span<const std::string_view> args) {
    CliCommand cmd;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "invite") {
        cmd.kind = CliCommand::Kind::Invite;
        i = 1;
    } else if (!args.empty() && args[0] == "revoke") {
        cmd.kind = CliCommand::Kind::Revoke;
        i = 1;
    }
    const bool serve = cmd.kind == CliCommand::Kind::Serve;
    for (; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // Moves i onto the flag's value, so the loop's ++i goes on to the next flag; at the end of
        // args it returns nothing and leaves i as it was.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // Prefixes the flag to the reason, e.g. "--threads: needs a count from 1 to 4096".
        auto bad = [&](std::string_view why) {
            return tl::unexpected(fmt::format("{}: {}", a, why));
        };
        // Help wins at once, even after other flags or inside a subcommand: what was parsed so far
        // is dropped, and later arguments are never checked.
        if (a == "--help" || a == "-h") {
            cmd.kind = CliCommand::Kind::Help;
            return cmd;
        }
        // --data is taken by every command; when it is given twice, the last one wins.
        if (a == "--data") {
            auto v = value();
            if (!v || v->empty()) return bad("needs a folder");
            cmd.data_dir = std::string(*v);
        } else if (a == "--uses" && cmd.kind == CliCommand::Kind::Invite) {
            auto v = value();
            auto n = v ? parse_number<int>(*v) : std::nullopt;
            if (!n || *n < 1 || *n > 1000000) return bad("needs a count from 1 to 1000000");
            cmd.uses = *n;
        } else if (serve && a == "--listen") {
            auto v = value();
            if (!v || !parse_listen(*v, cmd.options)) return bad("needs HOST:PORT");
        } else if (serve && (a == "--tls-cert" || a == "--tls-key")) {
            auto v = value();
            if (!v || v->empty()) return bad("needs a file");
            (a == "--tls-cert" ? cmd.options.tls_cert : cmd.options.tls_key) = std::string(*v);
        } else if (serve && a == "--attachment-limit") {
            auto v = value();
            auto n = v ? parse_size(*v) : std::nullopt;
            // SQLite keeps a blob of at most about 10^9 bytes.
            if (!n || *n > 900 * kMiB) return bad("needs a size up to 900M");
            cmd.options.attachment_limit = *n;
        } else if (serve && a == "--threads") {
            auto v = value();
            auto n = v ? parse_number<int>(*v) : std::nullopt;
            if (!n || *n < 1 || *n > 4096) return bad("needs a count from 1 to 4096");
            cmd.options.threads = *n;
        } else if (serve && (a == "--max-connections" || a == "--max-connections-per-address" ||
                             a == "--queue-envelopes")) {
            auto v = value();
            auto n = v ? parse_number<std::size_t>(*v) : std::nullopt;
            if (!n || *n < 1 || *n > 100000000) return bad("needs a count from 1 to 100000000");
            (a == "--max-connections"   ? cmd.options.connections.max_connections
             : a == "--queue-envelopes" ? cmd.options.queue_envelopes
                                        : cmd.options.connections.max_connections_per_address) = *n;
        } else if (serve && (a == "--queue-bytes" || a == "--attachment-quota")) {
            auto v = value();
            auto n = v ? parse_size(*v) : std::nullopt;
            // A zero size is refused for these two flags, while --disk-reserve below accepts 0.
            if (!n || *n < 1) return bad("needs a size");
            (a == "--queue-bytes" ? cmd.options.queue_bytes : cmd.options.attachment_quota) = *n;
        } else if (serve && a == "--disk-reserve") {
            auto v = value();
            auto n = v ? parse_size(*v) : std::nullopt;
            if (!n) return bad("needs a size");
            cmd.options.disk_reserve = *n;
        } else if (serve && a == "--attachment-retention") {
            auto v = value();
            auto n = v ? parse_number<int>(*v) : std::nullopt;
            if (!n || *n < 1 || *n > 36500) return bad("needs a count of days from 1 to 36500");
            // The days are widened to int64 before multiplying: 30 days is 2,592,000,000 ms, past
            // a 32-bit int, and 36500 days is about 3.15 × 10^12 ms.
            cmd.options.attachment_retention_ms = static_cast<std::int64_t>(*n) * 24 * 3600 * 1000;
        } else if (serve && (a == "--login-limit" || a == "--register-limit" ||
                             a == "--login-address-limit")) {
            auto v = value();
            // A reference to the chosen policy, so that parse_limit writes into the right field in
            // place.
            auto& policy = a == "--login-limit"      ? cmd.options.login_limit
                           : a == "--register-limit" ? cmd.options.register_limit
                                                     : cmd.options.login_address_limit;
            if (!v || !parse_limit(*v, policy)) return bad("needs BURST/SECONDS or off");
        } else if (serve && a == "--log-requests") {
            cmd.options.log_requests = true;
        } else if (cmd.kind == CliCommand::Kind::Revoke && cmd.device_id.empty() &&
                   !a.starts_with("-")) {
            cmd.device_id = std::string(a);
        } else {
            return tl::unexpected(fmt::format("unknown argument {}", a));
        }
    }
    // These checks run after the loop because the flags may come in any order.
    if (cmd.kind == CliCommand::Kind::Revoke && cmd.device_id.empty())
        return tl::unexpected(std::string("revoke needs a DEVICE_ID"));
    // Either both TLS files are given or neither is.
    if (serve && cmd.options.tls_cert.empty() != cmd.options.tls_key.empty())
        return tl::unexpected(std::string("--tls-cert and --tls-key go together"));
    // Uploads arrive on the disk that keeps them.
    if (serve) cmd.options.spool_folder = cmd.data_dir;
    return cmd;
}

// The database file inside the data folder.
std::string database_path(const std::string& data_dir) {
    return (std::filesystem::path(data_dir) / "nimbra.db").string();
}

// Only a folder that this call creates is set to owner-only access; an existing folder keeps the
// permissions it has. A path that exists but is not a folder is refused before any database is
// opened.
tl::expected<std::unique_ptr<Store>, std::string> open_data_folder(const std::string& data_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(data_dir, ec)) {
        fs::create_directories(data_dir, ec);
        if (ec) return tl::unexpected(fmt::format("cannot create {}: {}", data_dir, ec.message()));
        // Password and token hashes live here: nobody but the server's user needs to read them.
        fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (!fs::is_directory(data_dir, ec)) {
        return tl::unexpected(fmt::format("{} is not a folder", data_dir));
    }
    return open_sqlite_store(database_path(data_dir));
}

// Only the code's hash is stored; the plain code is returned once, to be shown to whoever runs the
// command. A missing random source or a store failure comes back as text.
tl::expected<std::string, std::string> create_invitation(Store& store, int uses,
                                                          std::int64_t now) {
    auto code = new_invite_code();
    if (!code) return tl::unexpected(std::string("random source unavailable"));
    if (auto added = store.add_invite(invite_hash(*code), uses, now); !added)
        return tl::unexpected(added.error().detail);
    return *code;
}

int run_invite(const CliCommand& cmd, std::ostream& out, std::ostream& err) {
    auto store = open_data_folder(cmd.data_dir);
    if (!store) {
        err << "nimbra-server: " << store.error() << "\n";
        return 1;
    }
    auto code = create_invitation(**store, cmd.uses, now_ms());
    if (!code) {
        err << "nimbra-server: " << code.error() << "\n";
        return 1;
    }
    // The code is printed last, on a line of its own, as the usage text promises.
    out << "invitation for " << cmd.uses << (cmd.uses == 1 ? " account" : " accounts")
        << " stored in " << cmd.data_dir << "\n"
        << *code << "\n";
    return 0;
}

int run_revoke(const CliCommand& cmd, std::ostream& out, std::ostream& err) {
    // The id is checked before the data folder is opened, so a mistyped id never creates a folder.
    auto id = Uuid::parse(cmd.device_id);
    if (!id) {
        err << "nimbra-server: " << cmd.device_id << " is not a device id\n";
        return 1;
    }
    auto store = open_data_folder(cmd.data_dir);
    if (!store) {
        err << "nimbra-server: " << store.error() << "\n";
        return 1;
    }
    // A device that was already revoked is not an error: it is reported as such and the exit code
    // is still 0.
    auto outcome = (*store)->revoke_device(*id, now_ms());
    if (!outcome) {
        err << "nimbra-server: " << outcome.error().detail << "\n";
        return 1;
    }
    out << "device " << id->to_string()
        << (*outcome == RevokeOutcome::Revoked ? " revoked" : " was already revoked") << "\n";
    return 0;
}

}  // namespace nimbra::server
