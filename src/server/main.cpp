// nimbra-server: the message server, or one of its admin subcommands.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <pthread.h>

#include "server/cli.hpp"
#include "server/http_server.hpp"
#include "server/sqlite_store.hpp"

namespace {

using namespace nimbra::server;

// How long requests under way at a stop signal have to be finished and answered.
constexpr std::chrono::milliseconds kShutdownGrace{5'000};

int serve(const CliCommand& cmd) {
    // The signals are taken by sigwait below; blocking them before any thread starts keeps every
    // server thread from being interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto store = open_data_folder(cmd.data_dir);
    if (!store) {
        std::cerr << "nimbra-server: " << store.error() << "\n";
        return 1;
    }
    auto server = MessageServer::start(std::move(*store), cmd.options);
    if (!server) {
        std::cerr << "nimbra-server: " << server.error() << "\n";
        return 1;
    }
    std::cerr << "nimbra-server: serving on " << (*server)->base_url() << " with data in "
              << cmd.data_dir << " (schema " << kSchemaVersion << ")\n"
              << "nimbra-server: create an invitation with: nimbra-server invite --data "
              << cmd.data_dir << "\n";

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cerr << "nimbra-server: " << (received == SIGINT ? "SIGINT" : "SIGTERM")
              << ", shutting down\n";
    // A post whose commit is made is answered: a client that saw no reply would send again.
    (*server)->stop(kShutdownGrace);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // glibc gives each of the many serving threads an arena of its own and raises its mmap
    // threshold as large blocks are freed, so that a burst of requests with large bodies left
    // each arena holding its peak (measured: 300 sign-ins of 1 MiB, 30 at once, left +123 MiB
    // resident; with these two settings +4 MiB). Four arenas keep allocation from contending.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto cmd = parse_cli(args);
    if (!cmd) {
        std::cerr << "nimbra-server: " << cmd.error() << "\n" << cli_usage();
        return 2;
    }
    switch (cmd->kind) {
        case CliCommand::Kind::Help: std::cout << cli_usage(); return 0;
        case CliCommand::Kind::Invite: return run_invite(*cmd, std::cout, std::cerr);
        case CliCommand::Kind::Revoke: return run_revoke(*cmd, std::cout, std::cerr);
        case CliCommand::Kind::Serve: break;
    }
    return serve(*cmd);
}
