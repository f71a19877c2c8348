// Reading and writing a large account state with the strict record reader, against nlohmann/json
// parsing and dumping the very same text. Run with --benchmark_repetitions to judge the spread.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "client/persisted_state.hpp"

namespace nimbra {
namespace {

// 1 000 contacts with two devices each, 5 000 seen message ids, 200 session pickles.
const PersistedState& big_state() {
    static const PersistedState state = [] {
        std::mt19937_64 rng(7);
        auto uuid = [&] {
            Uuid u;
            for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
            return u;
        };
        auto b64 = [&](std::size_t n) {
            static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string s(n, 'A');
            for (auto& c : s) c = alphabet[rng() % 64];
            return s;
        };
        PersistedState s;
        s.username = "benchmark.user";
        s.user_id = uuid();
        s.device_id = uuid();
        s.device_token = b64(43);
        s.account_pickle = b64(2400);
        for (int i = 0; i < 200; ++i) {
            const std::string device = uuid().to_string();
            s.session_pickles[device] = b64(1200);
            s.counters[device] = rng() % 100000;
        }
        for (int i = 0; i < 5000; ++i) s.seen_message_ids.insert(uuid().to_string());
        for (int i = 0; i < 1000; ++i) {
            ContactInfo c{uuid(), {}, i % 3 == 0};
            for (int d = 0; d < 2; ++d) {
                const std::string device = uuid().to_string();
                c.devices[device] = ContactDevice{"Urządzenie " + std::to_string(d), b64(43), b64(43)};
                s.peer_curve_keys[device] = c.devices[device].curve25519;
            }
            s.contacts["user" + std::to_string(i)] = std::move(c);
        }
        return s;
    }();
    return state;
}

const std::string& text_of(bool pretty) {
    static const std::string compact = write_persisted_state_compact(big_state());
    static const std::string indented = write_persisted_state_pretty(big_state(), "  ");
    return pretty ? indented : compact;
}

void label(benchmark::State& st, bool pretty) {
    st.SetLabel(pretty ? "pretty" : "compact");
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text_of(pretty).size()));
}

void BM_StrictParse(benchmark::State& st) {
    const bool pretty = st.range(0) != 0;
    const std::string& text = text_of(pretty);
    for (auto _ : st) {
        auto r = parse_persisted_state(std::string_view(text));
        if (!r) st.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    label(st, pretty);
}

void BM_NlohmannParse(benchmark::State& st) {
    const bool pretty = st.range(0) != 0;
    const std::string& text = text_of(pretty);
    for (auto _ : st) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    label(st, pretty);
}

void BM_StrictWrite(benchmark::State& st) {
    const bool pretty = st.range(0) != 0;
    const PersistedState& s = big_state();
    for (auto _ : st) {
        std::string out = pretty ? write_persisted_state_pretty(s, "  ") : write_persisted_state_compact(s);
        benchmark::DoNotOptimize(out);
    }
    label(st, pretty);
}

void BM_NlohmannDump(benchmark::State& st) {
    const bool pretty = st.range(0) != 0;
    const nlohmann::json v = nlohmann::json::parse(text_of(pretty));
    for (auto _ : st) {
        std::string out = v.dump(pretty ? 2 : -1);
        benchmark::DoNotOptimize(out);
    }
    label(st, pretty);
}

BENCHMARK(BM_StrictParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbra

BENCHMARK_MAIN();
