// Sending and downloading one large attachment on loopback, beside sealing the same bytes alone.
// Each step is its own process so that whole-process figures (/usr/bin/time -v) show one step;
// run.sh in this folder drives them against a real nimbra-server and prints the ratios.
//
//   attachments_bench seal FILE                          read FILE and seal it, nothing more
//   attachments_bench setup URL INVITE1 INVITE2 DIR      register "sender" and "receiver", enroll
//                                                        one device each, keep their states in DIR
//   attachments_bench send URL DIR FILE                  the sender's send_file of FILE
//   attachments_bench download URL DIR FILE              the receiver's inbox poll and the
//                                                        download of the file it names, checked
//                                                        against FILE
//
// Each step prints "<step> <milliseconds> ms" for its own work (process start-up and state files
// excluded) on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"
#include "client/attachments.hpp"
#include "client/persisted_state.hpp"
#include "crypto/primitives.hpp"
#include "crypto/profile.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view password = "bench password";
// The states only live for one run of run.sh.
constexpr std::array<std::uint8_t, 32> pickle_key_bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                        7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const PickleKey pickle_key{pickle_key_bytes};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "attachments_bench: %s\n", why.c_str());
    std::exit(1);
}

void report(std::string_view step, Clock::time_point start) {
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.*s %.1f ms\n", static_cast<int>(step.size()), step.data(), ms);
}

fs::path state_path(const fs::path& dir, std::string_view user) { return dir / (std::string(user) + ".json"); }

void save(ApiClient& client, const fs::path& dir, std::string_view user) {
    std::ofstream out(state_path(dir, user), std::ios::binary | std::ios::trunc);
    out << write_persisted_state_compact(client.export_state(pickle_key));
    if (!out) die("cannot write the state of " + std::string(user));
}

ApiClient load(const std::string& url, const fs::path& dir, std::string_view user) {
    std::ifstream in(state_path(dir, user), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = parse_persisted_state(text);
    if (!state) die(state.error());
    auto client = restore_client(url, 0, std::move(*state), pickle_key);
    if (!client) die(client.error());
    return std::move(*client);
}

std::array<std::uint8_t, 32> hash_of_file(const fs::path& path) {
    auto bytes = read_local_file(path);
    if (!bytes) die(bytes.error());
    return hash256(*bytes);
}

int seal(const fs::path& file) {
    const auto start = Clock::now();
    auto bytes = read_local_file(file);
    if (!bytes) die(bytes.error());
    auto key = random_secret(attachment_key_length);
    auto nonce_bytes = random_secret(attachment_nonce_length);
    if (!key || !nonce_bytes) die("no random source");
    Nonce nonce{};
    std::copy(nonce_bytes->span().begin(), nonce_bytes->span().end(), nonce.begin());
    const auto ad = std::span(reinterpret_cast<const std::uint8_t*>(attachment_associated_data.data()),
                              attachment_associated_data.size());
    auto sealed = profile_seal(attachment_profile_index, key->span(), nonce, ad, *bytes);
    if (!sealed) die("sealing failed");
    report("seal", start);
    return sealed->size() == bytes->size() + 16 ? 0 : 1;
}

int setup(const std::string& url, const std::string& invite1, const std::string& invite2, const fs::path& dir) {
    const std::pair<std::string_view, const std::string*> users[] = {{"sender", &invite1}, {"receiver", &invite2}};
    for (const auto& [user, invite] : users) {
        auto client = new_client(url, 0);
        if (!client) die(client.error());
        if (auto r = client->register_account(*invite, user, password); !r) die(r.error());
        if (auto r = client->login_and_enroll(user, password, "BENCH"); !r) die(r.error());
        save(*client, dir, user);
    }
    return 0;
}

int send(const std::string& url, const fs::path& dir, const fs::path& file) {
    ApiClient client = load(url, dir, "sender");
    const auto start = Clock::now();
    auto sent = client.send_file("receiver", file);
    if (!sent) die(sent.error());
    report("send", start);
    save(client, dir, "sender");
    return 0;
}

int download(const std::string& url, const fs::path& dir, const fs::path& file) {
    const auto expected = hash_of_file(file);
    ApiClient client = load(url, dir, "receiver");
    const auto start = Clock::now();
    auto received = client.fetch_inbox();
    if (!received) die(received.error());
    const ReceivedMessage* message = nullptr;
    for (const auto& m : *received)
        if (m.attachment) message = &m;
    if (message == nullptr) die("no file message arrived");
    auto bytes = client.download_attachment(*message->attachment);
    if (!bytes) die(bytes.error());
    report("download", start);
    save(client, dir, "receiver");
    if (hash256(*bytes) != expected) die("the downloaded file differs from the one sent");
    return 0;
}

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    using nimbra::die;
    if (args.size() == 2 && args[0] == "seal") return nimbra::seal(args[1]);
    if (args.size() == 5 && args[0] == "setup") return nimbra::setup(args[1], args[2], args[3], args[4]);
    if (args.size() == 4 && args[0] == "send") return nimbra::send(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "download") return nimbra::download(args[1], args[2], args[3]);
    die("usage: attachments_bench seal FILE | setup URL INVITE1 INVITE2 DIR | send URL DIR FILE | "
        "download URL DIR FILE");
}
