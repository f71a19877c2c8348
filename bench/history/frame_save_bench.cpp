// The frame that adds a message to a long history, as the window runs it: a received text comes
// through the event channel, advance_frame appends it and hands the history to the saver, which
// writes it on its own thread (sealed, replacing the file) while the frames go on. Histories of
// 300 texts totalling 224 MiB and 1 MiB; after the run it prints the frame's time with the large
// history (goal: under 50 ms) and its ratio to the small one's, and the same for a frame that
// adds nothing and for the hand-over alone (save_history).
//
// Everything happens in a throw-away folder; the sealing key comes from a key file there (the
// session bus is pointed at nothing, so no keyring is touched).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/frame_update.hpp"
#include "app/history.hpp"
#include "app/messenger_app.hpp"
#include "platform/support/temp_dir.hpp"
#include "bench_support.hpp"

namespace nimbra {
namespace {

constexpr int kTexts = 300;
constexpr std::int64_t kMiB = 1024 * 1024;

// The window's application object signed in as "bench", holding a restored history of one peer
// with kTexts texts of `total` bytes together, and the worker's end of its event channel.
struct Window {
    std::unique_ptr<MessengerApp> app;
    Sender<WorkerEvent> events;
    Receiver<WorkerCommand> commands;
};

Window& window_of(std::int64_t total) {
    static std::map<std::int64_t, Window> cache;
    if (auto it = cache.find(total); it != cache.end()) return it->second;
    auto made = make_messenger_app(std::nullopt);
    if (!made) std::abort();
    Window w;
    w.app = std::make_unique<MessengerApp>(std::move(*made));
    auto [command_tx, command_rx] = make_channel<WorkerCommand>();
    auto [event_tx, event_rx] = make_channel<WorkerEvent>();
    w.app->worker_link = WorkerLink{std::move(command_tx), std::move(event_rx), {}};
    w.events = std::move(event_tx);
    w.commands = std::move(command_rx);
    w.app->form_username = "bench";
    w.app->logged_in = true;
    StoredHistory history;
    auto& texts = history.conversations["peer"];
    for (int i = 0; i < kTexts; ++i) {
        StoredMsg m;
        m.text = std::string(static_cast<std::size_t>(total / kTexts), static_cast<char>('a' + i % 26));
        m.tifinagh = "ⴰⴱⴳ";
        m.ciphertext = "0A 1B";
        m.time = "12:00";
        texts.push_back(std::move(m));
    }
    restore_history(*w.app, std::move(history));
    w.app->save_history();
    w.app->history_saver->wait_idle();
    return cache.emplace(total, std::move(w)).first->second;
}

ev::Incoming small_text() {
    ev::Incoming e;
    e.from = "peer";
    e.tifinagh = "ⴰ";
    e.ciphertext = "0A";
    e.text = "krótka";
    return e;
}

void BM_FrameAddingAMessage(benchmark::State& state) {
    Window& w = window_of(state.range(0) * kMiB);
    for (auto _ : state) {
        state.PauseTiming();
        (void)w.events.send(small_text());
        state.ResumeTiming();
        benchmark::DoNotOptimize(advance_frame(*w.app, 0.016f));
    }
    w.app->history_saver->wait_idle();
}

// The same window's frame with nothing to add: what every frame costs besides the message.
void BM_FrameWithoutMessage(benchmark::State& state) {
    Window& w = window_of(state.range(0) * kMiB);
    for (auto _ : state) benchmark::DoNotOptimize(advance_frame(*w.app, 0.016f));
}

void BM_HandOver(benchmark::State& state) {
    Window& w = window_of(state.range(0) * kMiB);
    for (auto _ : state) w.app->save_history();
    w.app->history_saver->wait_idle();
}

BENCHMARK(BM_FrameAddingAMessage)->Arg(224)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FrameWithoutMessage)->Arg(224)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_HandOver)->Arg(224)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
    const nimbra::PrivateDataFolder folder;
    benchmark::Initialize(&argc, argv);
    nimbra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_FrameAddingAMessage", "BM_FrameWithoutMessage", "BM_HandOver"}) {
        auto& t = reporter.times;
        const auto large = t.find(std::string(name) + "/224/iterations:40");
        const auto small = t.find(std::string(name) + "/1/iterations:40");
        if (large != t.end() && small != t.end())
            std::printf("%s: %.3f ms with 224 MiB (goal for the frame: under 50 ms), %.2f x the 1 MiB one\n",
                        name, large->second, large->second / small->second);
    }
    benchmark::Shutdown();
    return 0;
}
