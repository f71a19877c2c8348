// A probe of the worker's memory against files and replies that do not fit: run it under an
// address-space limit and a resident-memory meter, for example
//
//   (ulimit -v 2000000; /usr/bin/time -f "%M KiB peak, status %x" probe_worker_memory send /dev/zero)
//   (ulimit -v 2000000; /usr/bin/time -f "%M KiB peak, status %x" probe_worker_memory flood)
//
//   send PATH...  sends each file to nobody (no server: reading comes first) and prints the answer
//   flood         a loopback server answers the user list, the inbox and a 100-byte attachment
//                 with a body of 1 GiB; prints each answer
//
// Each answer is printed as it arrives; the program ends with status 0 once all have come.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/net_worker.hpp"
#include "platform/support/temp_dir.hpp"
#include "support/scripted_server.hpp"

namespace {

using namespace nimbra;

std::string text_of(const WorkerEvent& event) {
    if (const auto* e = std::get_if<ev::SendFailed>(&event)) return "SendFailed: " + e->text;
    if (const auto* e = std::get_if<ev::ErrorText>(&event)) return "ErrorText: " + e->text;
    if (const auto* e = std::get_if<ev::StatusText>(&event)) return "StatusText: " + e->text;
    if (const auto* e = std::get_if<ev::FileSent>(&event)) return "FileSent: " + e->name;
    return "another event";
}

// Runs `commands` through a fresh worker at `url`, printing one answer per command.
int run(const std::string& url, std::vector<WorkerCommand> commands) {
    testing::TempDir dir;
    WorkerLink link = spawn_net_worker(url, 1, (dir.path() / "state-probe.json").string());
    const std::size_t count = commands.size();
    for (auto& c : commands) send_command(link, std::move(c));
    for (std::size_t answered = 0; answered < count;) {
        auto event = link.events.recv();
        if (!event) {
            std::puts("the worker ended");
            return 1;
        }
        std::puts(text_of(*event).c_str());
        ++answered;
    }
    // The worker ends with its command channel; its event channel closes after it.
    link.commands = Sender<WorkerCommand>{};
    while (link.events.recv()) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc > 2) {
        std::vector<WorkerCommand> commands;
        for (int i = 2; i < argc; ++i) commands.emplace_back(cmd::SendFile{"nobody", argv[i]});
        return run("http://127.0.0.1:1", std::move(commands));
    }
    if (mode == "flood") {
        using test_support::Delivery;
        using test_support::ScriptedReply;
        test_support::ScriptedServer server;
        const ScriptedReply flood = ScriptedReply::json(200, "").with_delivery(Delivery::Flood);
        for (const char* path : {"/v1/users", "/v1/messages", "/v1/attachments/*"}) server.on("GET", path, flood);
        const nlohmann::json file = {{"blob_id", "b1"}, {"key", std::string(43, 'A') + "="},
                                     {"nonce", std::string(32, 'A')}, {"size", 100}, {"t", "file"}};
        std::vector<WorkerCommand> commands;
        commands.emplace_back(cmd::ListUsers{});
        commands.emplace_back(cmd::Poll{});
        commands.emplace_back(cmd::OpenAttachment{file});
        const int status = run(server.base_url(), std::move(commands));
        std::printf("flood bytes sent: %llu\n", static_cast<unsigned long long>(server.flood_bytes_sent()));
        return status;
    }
    std::fputs("usage: probe_worker_memory send PATH... | flood\n", stderr);
    return 64;
}
