// What an idle frame costs with a long history: every heap allocation of the process is counted
// while a frame runs, so a message copied by the frame shows as its texts' bytes. A program of
// its own, since it replaces the global operator new.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "app/bubble.hpp"
#include "app/contact_list.hpp"
#include "app/frame_update.hpp"
#include "app/support/scripted_worker.hpp"
#include "platform/support/temp_dir.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) counted_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// GCC sees the library's inlined new and delete pairs end in free() and takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nimbra {
namespace {

using nimbra::testing::fresh_app;
using nimbra::testing::ScopedEnv;
using nimbra::testing::TempDir;

constexpr std::size_t kTextBytes = 64 * 1024;

ChatMessage received(IncomingStage stage, std::string text) {
    IncomingBody body;
    body.tifinagh = std::string(kTextBytes, 't');
    body.ciphertext = std::string(kTextBytes, 'c');
    body.text = std::move(text);
    body.stage = stage;
    return ChatMessage{.time = "10:00", .body = std::move(body), .attachment = std::nullopt, .show_ciphertext = false};
}

std::size_t bytes_allocated_by_frame(MessengerApp& app) {
    counted_bytes = 0;
    counting = true;
    (void)advance_frame(app, 0.016f);
    counting = false;
    return counted_bytes.load();
}

// Received messages of 192 KiB each, all still but one that reveals its text: neither the
// frame that first finds them nor the frames after copy any of them, and only the one that
// moves is stepped.
TEST(FrameCost, AFrameCopiesNoReceivedMessageWhateverTheHistory) {
    TempDir root;
    ScopedEnv appdata{"APPDATA", root.path().c_str()};
    for (const std::size_t history : {std::size_t{1}, std::size_t{200}}) {
        MessengerApp app = fresh_app();
        auto& chat = app.chats["bob"];
        for (std::size_t i = 0; i < history; ++i) chat.push_back(received(IncomingStage::Plain, std::string(kTextBytes, 'p')));
        chat.push_back(received(IncomingStage::Reveal, "odsłaniam"));

        EXPECT_LT(bytes_allocated_by_frame(app), kTextBytes) << history << " messages, first frame";
        EXPECT_LT(bytes_allocated_by_frame(app), kTextBytes) << history << " messages, next frame";
        EXPECT_EQ(app.moving.entries.size(), 1u) << history;
        const auto& moving = std::get<IncomingBody>(chat.back().body);
        EXPECT_FLOAT_EQ(moving.stage_timer, 0.032f);
        EXPECT_FLOAT_EQ(std::get<IncomingBody>(chat.front().body).stage_timer, 0.0f);
    }
}

// What the views derive from the last message of a conversation in every frame: the bubble of a
// received message and the preview of its conversation's row take what they show, not the
// message's texts whole.
TEST(FrameCost, TheBubbleAndTheRowOfALongMessageCopyOnlyWhatTheyShow) {
    TempDir root;
    ScopedEnv appdata{"APPDATA", root.path().c_str()};
    MessengerApp app = fresh_app();
    app.chats["bob"].push_back(received(IncomingStage::Plain, std::string(kTextBytes, 'p')));
    const ChatMessage& message = app.chats["bob"].back();

    counted_bytes = 0;
    counting = true;
    const BubbleView view = bubble_view(message, app.images.held());
    const ContactRowSummary row = contact_row_summary(app, "bob");
    counting = false;
    EXPECT_LT(counted_bytes.load(), std::size_t{4096});
    EXPECT_EQ(view.tifinagh.size(), kTextBytes);
    EXPECT_EQ(row.preview, std::string(34, 'p') + "…");
}

}  // namespace
}  // namespace nimbra
