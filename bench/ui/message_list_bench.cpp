// The GUI-thread cost of one frame of the message list in the headless harness (NewFrame, the
// view, Render): an open conversation with no messages, 20 messages, and 10,000 messages scrolled
// to the bottom and to the middle. The long list should cost about what a screenful costs,
// since only the visible bubbles are laid out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/messenger_app.hpp"
#include "imgui_internal.h"
#include "ui/message_list.hpp"
#include "ui/support/ui_harness.hpp"

namespace nimbra::ui {
namespace {

constexpr const char* kChat = "bench";

ChatMessage message(std::size_t i) {
    std::string text = "wiadomosc " + std::to_string(i);
    if (i % 5 == 0) text += " z dluzszym tekstem, ktory zawija sie w drugiej linii dymka https://example.com/" +
                            std::to_string(i);
    if (i % 2 == 0) {
        IncomingBody body;
        body.tifinagh = "\u2D30\u2D31\u2D32\u2D33";
        body.ciphertext = "AA BB CC";
        body.text = std::move(text);
        body.animation_mode = 2;
        body.stage = IncomingStage::Plain;
        return ChatMessage{"10:00", body, std::nullopt, i % 11 == 0};
    }
    OutgoingBody body;
    body.text = std::move(text);
    body.preview = SealPreview{"CC DD", "\u2D34\u2D35\u2D36", {}, 1};
    body.confirmed = true;
    body.animation_mode = 2;
    body.stage = OutgoingStage::Delivered;
    return ChatMessage{"10:01", body, std::nullopt, false};
}

enum class Position { Bottom, Middle };

void frame_of(benchmark::State& state, std::size_t count, Position position) {
    test::UiHarness ui;
    MessengerApp app = *make_messenger_app(std::nullopt);
    auto& messages = app.chats[kChat];
    for (std::size_t i = 0; i < count; ++i) messages.push_back(message(i));
    MessageListCache cache;
    ui.set_view([&] { message_list_scroll(app, kChat, cache); });
    ui.frames(3);
    if (position == Position::Middle) {
        ImGuiWindow* window = ImGui::FindWindowByID(cache.rows(kChat).window_id);
        ImGui::SetScrollY(window, window->ScrollMax.y / 2);
        ui.frames(3);
    }
    // Settle the heights of the rows in view, then measure steady frames.
    ui.frames(3);
    for (auto _ : state) {
        ui.frame();
    }
    state.counters["drawn_rows"] = static_cast<double>(cache.drawn_count);
}

void BM_Frame_Empty(benchmark::State& state) { frame_of(state, 0, Position::Bottom); }
void BM_Frame_20(benchmark::State& state) { frame_of(state, 20, Position::Bottom); }
void BM_Frame_10000_Bottom(benchmark::State& state) { frame_of(state, 10000, Position::Bottom); }
void BM_Frame_10000_Middle(benchmark::State& state) { frame_of(state, 10000, Position::Middle); }

BENCHMARK(BM_Frame_Empty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_10000_Bottom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_10000_Middle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbra::ui

BENCHMARK_MAIN();
