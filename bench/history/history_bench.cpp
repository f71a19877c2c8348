// The history save that runs on the GUI thread after every message (serialize, seal, write the
// file, unflushed as write_history_file does) and the load at sign-in (read, unseal, parse), for 10
// 000 and 100 000 messages, beside nlohmann/json merely dumping and parsing the same document.
// After the run it prints the ratio of a whole save to the dump; the goal at 10 000 messages is at
// most 1.5.
//
// Large buffers are kept by the allocator between iterations (no trimming, no fresh mappings),
// as in the long-running window; otherwise whichever benchmark runs first pays the page faults
// of growing the heap, and the comparison measures the order of the runs.
//
// Everything happens in a throw-away folder; the sealing key comes from a key file there (the
// session bus is pointed at nothing, so no keyring is touched).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/history.hpp"
#include "app/local_files.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"
#include "bench_support.hpp"

namespace nimbra {
namespace {

using nimbra::testing::as_bytes;

// A history shaped like a real one: 20 peers, Polish texts, 48 Tifinagh symbols and a 12-byte
// ciphertext preview per message, a file attachment on every 25th.
StoredHistory make_history(int messages) {
    static const char* texts[] = {
        "Cześć, jak się masz? Widzimy się jutro o dziesiątej.",
        "ok",
        "Przesyłam dokumenty, daj znać czy wszystko się zgadza \"na pewno\".",
        "Zażółć gęślą jaźń — test znaków spoza ASCII.",
    };
    std::string tifinagh;
    for (int i = 0; i < 48; ++i) tifinagh += "ⵣ";
    StoredHistory h;
    for (int i = 0; i < messages; ++i) {
        const std::string peer = "użytkownik" + std::to_string(i % 20);
        StoredMsg m;
        m.mine = i % 2 == 0;
        m.text = texts[i % 4];
        m.tifinagh = tifinagh;
        m.ciphertext = "0A 1B 2C 3D 4E 5F 60 71 82 93 A4 B5";
        m.time = "12:34";
        m.sync = !m.mine && i % 7 == 0;
        m.delivered = m.mine && i % 3 != 0;
        if (i % 25 == 0)
            m.attachment = nlohmann::json{{"blob_id", "9f1c2b7e-attachment-" + std::to_string(i)},
                                          {"key", "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="},
                                          {"mime", "image/png"},
                                          {"name", "zdjęcie.png"},
                                          {"nonce", "ASNFZ4mrze8BI0VniavN7wEjRWeJq83v"},
                                          {"size", 123456},
                                          {"t", "file"}};
        h.conversations[peer].push_back(std::move(m));
        ++h.unread[peer];
    }
    return h;
}

// The same document as an nlohmann tree.
nlohmann::json as_nlohmann(const StoredHistory& h) {
    nlohmann::json conversations = nlohmann::json::object();
    for (const auto& [peer, list] : h.conversations) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& m : list) {
            nlohmann::json msg = {{"mine", m.mine},          {"text", m.text},
                                  {"tifinagh", m.tifinagh},  {"ciphertext", m.ciphertext},
                                  {"time", m.time},          {"sync", m.sync},
                                  {"delivered", m.delivered}};
            if (m.attachment) msg["attachment"] = *m.attachment;
            arr.push_back(std::move(msg));
        }
        conversations[peer] = std::move(arr);
    }
    nlohmann::json unread = nlohmann::json::object();
    for (const auto& [peer, n] : h.unread) unread[peer] = n;
    return {{"conversations", std::move(conversations)}, {"unread", std::move(unread)}};
}

const StoredHistory& history_of(int n) {
    static std::map<int, StoredHistory> cache;
    auto it = cache.find(n);
    if (it == cache.end()) it = cache.emplace(n, make_history(n)).first;
    return it->second;
}

void BM_SaveHistory(benchmark::State& state) {
    const auto& h = history_of(static_cast<int>(state.range(0)));
    write_history_file("bench", h);  // untimed: the first save also creates the file and key
    for (auto _ : state) write_history_file("bench", h);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(write_stored_history(h).size()));
}

// The same save flushed to disk before the rename (as the state file is written), for comparison.
void BM_SaveHistoryFlushed(benchmark::State& state) {
    const auto& h = history_of(static_cast<int>(state.range(0)));
    const auto path = history_file_path("bench-flushed");
    auto save = [&] {
        std::string text = write_stored_history(h);
        (void)write_sealed_file(path, as_bytes(text), Durability::Flushed);
    };
    save();
    for (auto _ : state) save();
}

void BM_Serialize(benchmark::State& state) {
    const auto& h = history_of(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(write_stored_history(h));
    for (auto _ : state) benchmark::DoNotOptimize(write_stored_history(h));
}

void BM_Seal(benchmark::State& state) {
    const std::string text = write_stored_history(history_of(static_cast<int>(state.range(0))));
    benchmark::DoNotOptimize(seal_for_user(as_bytes(text)));
    for (auto _ : state) benchmark::DoNotOptimize(seal_for_user(as_bytes(text)));
}

void BM_WriteFile(benchmark::State& state) {
    const std::string text = write_stored_history(history_of(static_cast<int>(state.range(0))));
    const auto sealed = *seal_for_user(as_bytes(text));
    const auto path = history_file_path("bench-write");
    for (auto _ : state) benchmark::DoNotOptimize(replace_file(path, sealed, Durability::Cached));
}

void BM_LoadHistory(benchmark::State& state) {
    const auto& h = history_of(static_cast<int>(state.range(0)));
    write_history_file("bench-load", h);
    benchmark::DoNotOptimize(load_history("bench-load"));
    for (auto _ : state) {
        auto loaded = load_history("bench-load");
        if (!loaded) state.SkipWithError("history did not load");
        benchmark::DoNotOptimize(loaded);
    }
}

void BM_Parse(benchmark::State& state) {
    const std::string text = write_stored_history(history_of(static_cast<int>(state.range(0))));
    benchmark::DoNotOptimize(parse_stored_history(as_bytes(text)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_stored_history(as_bytes(text)));
}

void BM_NlohmannDump(benchmark::State& state) {
    const auto doc = as_nlohmann(history_of(static_cast<int>(state.range(0))));
    benchmark::DoNotOptimize(doc.dump());
    for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = as_nlohmann(history_of(static_cast<int>(state.range(0)))).dump();
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

#define NIMBRA_SIZES ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SaveHistory) NIMBRA_SIZES;
BENCHMARK(BM_SaveHistoryFlushed) NIMBRA_SIZES;
BENCHMARK(BM_Serialize) NIMBRA_SIZES;
BENCHMARK(BM_Seal) NIMBRA_SIZES;
BENCHMARK(BM_WriteFile) NIMBRA_SIZES;
BENCHMARK(BM_NlohmannDump) NIMBRA_SIZES;
BENCHMARK(BM_LoadHistory) NIMBRA_SIZES;
BENCHMARK(BM_Parse) NIMBRA_SIZES;
BENCHMARK(BM_NlohmannParse) NIMBRA_SIZES;

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const nimbra::PrivateDataFolder folder;
    benchmark::Initialize(&argc, argv);
    nimbra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* n : {"10000", "100000"}) {
        auto& t = reporter.times;
        const auto save = t.find(std::string("BM_SaveHistory/") + n);
        const auto dump = t.find(std::string("BM_NlohmannDump/") + n);
        const auto flushed = t.find(std::string("BM_SaveHistoryFlushed/") + n);
        const auto load = t.find(std::string("BM_LoadHistory/") + n);
        const auto parse = t.find(std::string("BM_NlohmannParse/") + n);
        if (save != t.end() && dump != t.end())
            std::printf("%s messages: whole save / nlohmann dump = %.2f%s\n", n,
                        save->second / dump->second,
                        std::string(n) == "10000" ? " (goal: at most 1.50)" : "");
        if (flushed != t.end() && dump != t.end())
            std::printf("%s messages: flushed save / nlohmann dump = %.2f\n", n,
                        flushed->second / dump->second);
        if (load != t.end() && parse != t.end())
            std::printf("%s messages: whole load / nlohmann parse = %.2f\n", n,
                        load->second / parse->second);
    }
    benchmark::Shutdown();
    return 0;
}
