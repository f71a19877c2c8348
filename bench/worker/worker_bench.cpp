// The network worker on a real message server in this process (loopback, in-memory database),
// beside the same client calls made directly on this thread.
//
//   BM_DirectPoll / BM_WorkerPoll          batches of 50 fetch_inbox of an empty inbox and one
//                                          user list (the worker's fence); items are polls
//   BM_DirectSendText / BM_WorkerSendText  a 100-character text to a user with one device; the
//                                          worker's includes the state save that follows a send
//   BM_SaveClientState                     that save alone (export, seal, flushed replace)
//
// Worker overhead of a send = WorkerSendText - DirectSendText - SaveClientState.
//
//   bench_worker --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/net_worker.hpp"
#include "client/api_client.hpp"
#include "platform/user_secrets.hpp"
#include "server/cli.hpp"
#include "server/http_server.hpp"
#include "server/sqlite_store.hpp"

namespace nimbra {
namespace {

constexpr std::string_view password = "bench password";
const std::string text(100, 'a');

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_worker: %s\n", why.c_str());
    std::exit(1);
}

class World {
  public:
    static World& get() {
        static World world;
        return world;
    }

    ApiClient& direct() { return *direct_; }
    WorkerLink& worker() { return link_; }
    const std::filesystem::path& scratch_state() const { return scratch_state_; }

    WorkerEvent next() {
        auto e = link_.events.recv();
        if (!e) die("the worker ended");
        return std::move(*e);
    }

  private:
    World() {
        char tmpl[] = "/tmp/nimbra-bench-worker-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) die("no temporary folder");
        folder_ = tmpl;
        // The sealing and pickle keys go to a key file of this run, never to the user's own.
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-bus", 1);
        scratch_state_ = folder_ / "state-scratch.json";

        auto store = server::open_sqlite_store(":memory:");
        if (!store) die(store.error());
        server::ServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.password_cost = PasswordCost::Minimal;
        o.login_limit = server::RatePolicy{0, 0};
        o.register_limit = server::RatePolicy{0, 0};
        o.threads = 8;
        o.log = [](std::string_view) {};
        auto started = server::MessageServer::start(std::move(*store), o);
        if (!started) die(started.error());
        server_ = std::move(*started);
        const std::string url = server_->base_url();

        peer_ = enroll(url, "peer");
        direct_ = enroll(url, "direct");
        link_ = spawn_net_worker(url, 1, (folder_ / "state-worker.json").string());
        send_command(link_, cmd::Register{invite(), "worker", std::string(password), "BENCH"});
        (void)next();  // "registering …"
        if (!std::holds_alternative<ev::LoggedIn>(next())) die("the worker did not register");
        // Sessions exist before timing, for both senders.
        if (auto r = direct_->send_text("peer", "hello"); !r) die(r.error());
        send_command(link_, cmd::SendText{"peer", "hello"});
        if (!std::holds_alternative<ev::Sent>(next())) die("the worker did not send");
    }
    ~World() {
        link_ = WorkerLink{};
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    std::string invite() {
        auto code = server::create_invitation(server_->store(), 1, 0);
        if (!code) die(code.error());
        return *code;
    }

    std::unique_ptr<ApiClient> enroll(const std::string& url, const std::string& user) {
        auto client = new_client(url, 0);
        if (!client) die(client.error());
        if (auto r = client->register_account(invite(), user, password); !r) die(r.error());
        if (auto r = client->login_and_enroll(user, password, "BENCH"); !r) die(r.error());
        return std::make_unique<ApiClient>(std::move(*client));
    }

    std::filesystem::path folder_;
    std::filesystem::path scratch_state_;
    std::unique_ptr<server::MessageServer> server_;
    std::unique_ptr<ApiClient> peer_;
    std::unique_ptr<ApiClient> direct_;
    WorkerLink link_;
};

// An empty Poll answers nothing, so polls go in batches closed by one ListUsers, whose answer
// says every Poll before it has run; the direct side makes the same calls.
constexpr int poll_batch = 50;

void BM_DirectPoll(benchmark::State& state) {
    auto& w = World::get();
    for (auto _ : state) {
        for (int i = 0; i < poll_batch; ++i) {
            auto r = w.direct().fetch_inbox();
            if (!r || !r->empty()) die("direct poll");
        }
        if (!w.direct().list_other_users()) die("direct users");
    }
    state.SetItemsProcessed(state.iterations() * poll_batch);
}

void BM_WorkerPoll(benchmark::State& state) {
    auto& w = World::get();
    for (auto _ : state) {
        for (int i = 0; i < poll_batch; ++i) send_command(w.worker(), cmd::Poll{});
        send_command(w.worker(), cmd::ListUsers{});
        if (!std::holds_alternative<ev::Users>(w.next())) die("worker poll");
    }
    state.SetItemsProcessed(state.iterations() * poll_batch);
}

void BM_DirectSendText(benchmark::State& state) {
    auto& w = World::get();
    for (auto _ : state)
        if (auto r = w.direct().send_text("peer", text); !r) die(r.error());
    state.SetItemsProcessed(state.iterations());
}

void BM_WorkerSendText(benchmark::State& state) {
    auto& w = World::get();
    for (auto _ : state) {
        send_command(w.worker(), cmd::SendText{"peer", text});
        if (!std::holds_alternative<ev::Sent>(w.next())) die("worker send");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SaveClientState(benchmark::State& state) {
    auto& w = World::get();
    auto key = installation_pickle_key();
    if (!key) die("no pickle key");
    for (auto _ : state) (void)save_client_state(w.direct(), w.scratch_state(), key->span().first<user_secret_size>());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectPoll)->UseRealTime();
BENCHMARK(BM_WorkerPoll)->UseRealTime();
BENCHMARK(BM_DirectSendText)->UseRealTime();
BENCHMARK(BM_WorkerSendText)->UseRealTime();
BENCHMARK(BM_SaveClientState)->UseRealTime();

}  // namespace
}  // namespace nimbra

BENCHMARK_MAIN();
