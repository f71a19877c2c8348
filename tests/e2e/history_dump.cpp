// Prints what a window of the end-to-end run keeps of its user: the last user name and the
// sealed history, opened the way the window opens it (same data folder, same keys), as JSON on
// standard output. The run reads it to check the texts the window took in, byte for byte,
// without reading pixels for letters.
//
// Usage: e2e_history_dump USER   (run in the window's environment: HOME, XDG_*, session bus)
// Exit status: 0 with a history, 3 when there is none (missing, not unsealed or not readable).
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/history.hpp"
#include "app/local_files.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: e2e_history_dump USER\n", stderr);
        return 2;
    }
    const auto history = nimbra::load_history(argv[1]);
    if (!history) return 3;
    nlohmann::json out;
    out["last_user"] = nimbra::load_last_user().value_or("");
    out["history"] = nlohmann::json::parse(nimbra::write_stored_history(*history));
    const std::string text = out.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
