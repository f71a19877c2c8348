// Writes a history of N messages with one peer for a user, through the application's own
// write_history_file, in the calling environment's data folder and under its sealing key (run
// it in the window's environment and keyring session). Half own, half incoming, Polish texts.
//
// Usage: bench_e2e_history_writer USER PEER N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/history.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_e2e_history_writer USER PEER N\n", stderr);
        return 2;
    }
    const long n = std::strtol(argv[3], nullptr, 10);
    if (n <= 0) return 2;
    std::string tifinagh;
    for (int i = 0; i < 48; ++i) tifinagh += "ⵣ";
    nimbra::StoredHistory history;
    auto& messages = history.conversations[argv[2]];
    messages.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        nimbra::StoredMsg m;
        m.mine = i % 2 == 0;
        m.text = "Wiadomość numer " + std::to_string(i) + ": zażółć gęślą jaźń, do zobaczenia jutro 😀";
        m.tifinagh = tifinagh;
        m.ciphertext = "0A 1B 2C 3D 4E 5F 60 71 82 93 A4 B5";
        m.time = "12:34";
        m.delivered = m.mine;
        messages.push_back(std::move(m));
    }
    nimbra::write_history_file(argv[1], history);
    if (!nimbra::load_history(argv[1])) {
        std::fputs("the written history does not read back\n", stderr);
        return 1;
    }
    return 0;
}
