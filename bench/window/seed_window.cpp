// Makes the account of a window and the peers that write to it, for looking at the window under
// load by hand: "alice" (whose state file and last-user file go to this process's data folder, so
// that a window started with the same environment resumes as her), a peer with a long name who
// sends her the given image files, and "ola" who sends her COUNT texts.
//
//   seed_window URL INVITE_ALICE INVITE_PEER INVITE_OLA COUNT IMAGE...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/local_files.hpp"
#include "app/net_worker.hpp"
#include "platform/user_secrets.hpp"

namespace {

using namespace nimbra;

constexpr const char* kPassword = "haslo-do-ogladania";
constexpr const char* kLongName = "Wojciech Grzegorz Brzęczyszczykiewicz-Chrząszczyżewoszycki";

ApiClient account(const std::string& url, const char* invite, const std::string& name) {
    auto client = new_client(url, 0);
    if (!client) std::exit((std::fprintf(stderr, "client: %s\n", client.error().c_str()), 1));
    if (auto r = client->register_account(invite, name, kPassword); !r) {
        std::exit((std::fprintf(stderr, "register %s: %s\n", name.c_str(), r.error().c_str()), 1));
    }
    if (auto r = client->login_and_enroll(name, kPassword, "SEED-PC"); !r) {
        std::exit((std::fprintf(stderr, "enroll %s: %s\n", name.c_str(), r.error().c_str()), 1));
    }
    return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return (std::fprintf(stderr, "usage: seed_window URL INVITE INVITE INVITE COUNT IMAGE...\n"), 2);
    const std::string url = argv[1];
    ApiClient alice = account(url, argv[2], "alice");
    auto key = installation_pickle_key();
    if (!key) return (std::fprintf(stderr, "no pickle key\n"), 1);
    if (auto saved = save_client_state(alice, state_file_path("alice"), key->span().first<user_secret_size>()); !saved)
        return (std::fprintf(stderr, "state not saved: %s\n", saved.error().c_str()), 1);
    save_last_user("alice");

    ApiClient peer = account(url, argv[3], kLongName);
    for (int i = 6; i < argc; ++i) {
        if (auto r = peer.send_file("alice", argv[i]); !r) std::fprintf(stderr, "send %s: %s\n", argv[i], r.error().c_str());
    }
    (void)peer.send_text("alice", "Zdjęcia z wyprawy, w pełnej rozdzielczości");

    ApiClient ola = account(url, argv[4], "ola");
    const int count = std::atoi(argv[5]);
    for (int i = 0; i < count; ++i) (void)ola.send_text("alice", "wiadomość " + std::to_string(i + 1));
    std::printf("seeded: alice, %s, ola (%d texts)\n", kLongName, count);
    return 0;
}
