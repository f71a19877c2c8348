// The message path of the client on a real message server in this process (loopback, in-memory
// database), against the bare envelope seal and open it is built on.
//
//   BM_SendFanOut/N      one send_text of a 100-character text to a user with N devices: the
//                        contact refresh, the own device list, N seals and the POST
//   BM_FetchInbox/1000   one fetch_inbox of 1 000 queued envelopes: the GET, 1 000 opens and the
//                        acknowledgement (queuing them is not timed)
//   BM_BareSeal, BM_BareOpen   seal_envelope and open_envelope of the same payload alone
//
// Each reports "per_envelope" (wall seconds per envelope, server included); the CPU column of
// the client benchmarks is the client's own thread, so CPU / envelopes is the client's share.
// Compare both with the bare per-envelope figures.
//
//   bench_client_messages --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "olm_pair.hpp"
#include "server/cli.hpp"
#include "server/http_server.hpp"
#include "server/sqlite_store.hpp"

namespace nimbra {
namespace {

constexpr std::string_view password = "bench password";
const std::string text(100, 'a');
const std::string payload = text_message_json(text);

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_client_messages: %s\n", why.c_str());
    std::exit(1);
}

// One server for the whole run, with the users and devices the benchmarks need.
class World {
  public:
    static World& get() {
        static World world;
        return world;
    }

    ApiClient& sender() { return *sender_; }
    ApiClient& device_of(const std::string& user, std::size_t i) {
        return *devices_.at(user).at(i);
    }

    // A recipient named "fanout-N" with N devices, to which the sender already has sessions.
    std::string fan_out_user(std::size_t n) {
        const std::string name = "fanout-" + std::to_string(n);
        if (devices_.contains(name)) return name;
        for (std::size_t i = 0; i < n; ++i) devices_[name].push_back(enroll(name, i == 0));
        if (auto sent = sender_->send_text(name, "warm-up"); !sent) die(sent.error());
        return name;
    }

    // POSTs `count` envelopes from the sender to `to`, sealed directly, in one request.
    void queue(ApiClient& to, std::size_t count) {
        const std::string to_id = to.state().device_id->to_string();
        auto& counter = sender_->state().counters[to_id];
        OutgoingEnvelopes body;
        body.envelopes.reserve(count);
        const auto plaintext =
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        for (std::size_t i = 0; i < count; ++i) {
            auto sealed = seal_envelope(sender_->sessions(), sender_->profile_index(),
                                        EnvelopeKind::Text, {}, *sender_->state().device_id,
                                        *to.state().device_id, ++counter, 1700000000000, plaintext);
            if (!sealed) die(core_error_display(sealed.error()));
            body.envelopes.push_back(OutgoingEnvelope{
                *to.state().device_id, base64_encode(sealed->bytes, Padding::Padded)});
        }
        auto post = sender_->request(HttpMethod::Post, "/v1/messages", ApiClient::Auth::Bearer);
        post.json_body(json::to_compact(body));
        if (auto r = sender_->send(post); !r) die(ApiClient::http_error_text(std::move(r.error())));
    }

  private:
    World() {
        auto store = server::open_sqlite_store(":memory:");
        if (!store) die(store.error());
        server::ServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.password_cost = PasswordCost::Minimal;
        o.login_limit = server::RatePolicy{0, 0};
        o.register_limit = server::RatePolicy{0, 0};
        o.queue_page = 5000;
        o.json_limit = 16 * server::kMiB;
        o.threads = 8;
        o.log = [](std::string_view) {};
        auto started = server::MessageServer::start(std::move(*store), o);
        if (!started) die(started.error());
        server_ = std::move(*started);
        url_ = server_->base_url();

        sender_ = enroll("sender", true);
        // The inbox benchmark's receiver; one exchange each way, so that what follows are
        // normal Olm messages on running chains, as in a conversation.
        devices_["inbox"].push_back(enroll("inbox", true));
        ApiClient& receiver = *devices_["inbox"][0];
        if (auto sent = sender_->send_text("inbox", "hello"); !sent) die(sent.error());
        if (auto got = receiver.fetch_inbox(); !got || got->size() != 1)
            die("warm-up message not received");
        if (auto sent = receiver.send_text("sender", "hello back"); !sent) die(sent.error());
        if (auto got = sender_->fetch_inbox(); !got || got->size() != 1)
            die("warm-up reply not received");
    }

    std::unique_ptr<ApiClient> enroll(const std::string& user, bool register_first) {
        auto client = new_client(url_, 0);
        if (!client) die(client.error());
        if (register_first) {
            auto invite = server::create_invitation(server_->store(), 1, 0);
            if (!invite) die(invite.error());
            if (auto r = client->register_account(*invite, user, password); !r) die(r.error());
        }
        if (auto r = client->login_and_enroll(user, password, "BENCH"); !r) die(r.error());
        return std::make_unique<ApiClient>(std::move(*client));
    }

    std::unique_ptr<server::MessageServer> server_;
    std::string url_;
    std::unique_ptr<ApiClient> sender_;
    std::map<std::string, std::vector<std::unique_ptr<ApiClient>>> devices_;
};

void per_envelope(benchmark::State& state, std::size_t envelopes) {
    state.counters["per_envelope"] = benchmark::Counter(
        static_cast<double>(envelopes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SendFanOut(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    World& world = World::get();
    const std::string to = world.fan_out_user(n);
    for (auto _ : state) {
        auto sent = world.sender().send_text(to, text);
        if (!sent) state.SkipWithError(sent.error().c_str());
    }
    per_envelope(state, n);
}

void BM_FetchInbox(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    World& world = World::get();
    ApiClient& receiver = world.device_of("inbox", 0);
    for (auto _ : state) {
        state.PauseTiming();
        world.queue(receiver, n);
        state.ResumeTiming();
        auto got = receiver.fetch_inbox();
        if (!got || got->size() != n) state.SkipWithError("not every envelope was opened");
    }
    per_envelope(state, n);
}

// The bare library calls on the same payload: seal on an outbound session that has not heard
// back (pre-key messages, as in the fan-out), open on a running conversation (as in the inbox).
void BM_BareSeal(benchmark::State& state) {
    auto alice = test_support::make_device();
    auto bob = test_support::make_device();
    if (!test_support::connect(alice, bob)) die("no session");
    const auto plaintext =
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto sealed = seal_envelope(alice.sessions, 0, EnvelopeKind::Text, {}, alice.id, bob.id,
                                    ++counter, 1700000000000, plaintext);
        benchmark::DoNotOptimize(sealed);
    }
    per_envelope(state, 1);
}

void BM_BareOpen(benchmark::State& state) {
    auto alice = test_support::make_device();
    auto bob = test_support::make_device();
    if (!test_support::connect(alice, bob)) die("no session");
    const auto plaintext =
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const std::string curve = alice.curve25519();
    auto seal = [&](test_support::Device& from, test_support::Device& to) {
        auto sealed = seal_envelope(from.sessions, 0, EnvelopeKind::Text, {}, from.id, to.id, 1,
                                    1700000000000, plaintext);
        if (!sealed) die("seal failed");
        return std::move(sealed->bytes);
    };
    // One exchange each way first, so that alice's envelopes carry normal Olm messages.
    if (!open_envelope(bob.account, bob.sessions, curve, seal(alice, bob))) die("open failed");
    if (!open_envelope(alice.account, alice.sessions, bob.curve25519(), seal(bob, alice)))
        die("open failed");
    constexpr std::size_t batch = 1000;
    std::vector<std::vector<std::uint8_t>> pending;
    std::size_t next = batch;
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            pending.clear();
            for (std::size_t i = 0; i < batch; ++i) pending.push_back(seal(alice, bob));
            next = 0;
            state.ResumeTiming();
        }
        auto opened = open_envelope(bob.account, bob.sessions, curve, pending[next++]);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    per_envelope(state, 1);
}

BENCHMARK(BM_BareSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpen)->Unit(benchmark::kMicrosecond);
// Wall time: the server's share runs on its own threads. The CPU column is the client's thread.
BENCHMARK(BM_SendFanOut)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchInbox)->Arg(1000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbra

BENCHMARK_MAIN();
