// The window's frame in a headless ImGui context: the panels' places, sizes and fills, and the
// repaint request that the frame hands back to the shell.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/support/scripted_worker.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "ui/frame.hpp"
#include "ui/support/ui_harness.hpp"

namespace nimbra::ui {
namespace {

using test::HarnessOptions;
using test::UiHarness;

constexpr ImU32 kChatFill = IM_COL32(0xEF, 0xEA, 0xE2, 255);

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.emplace(testing::fresh_app());
        ui_.set_view([this] { out_ = update(*app_, FrameInput{frame_time_}); });
    }
    static ImRect window_rect(const char* name) {
        const ImGuiWindow* w = ImGui::FindWindowByName(name);
        if (!w || !w->WasActive) return ImRect();
        return ImRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
    }
    static bool shown(const char* name) {
        const ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->WasActive;
    }

    std::optional<MessengerApp> app_;
    UiHarness ui_{HarnessOptions{.full_window = false}};
    FrameOutput out_;
    float frame_time_ = 1.0f / 60.0f;
};

TEST_F(Frame, SidePanelAndPlaceholderWithoutAnOpenConversation) {
    ui_.frames(3);
    const ImRect side = window_rect("##side_panel");
    EXPECT_EQ(side.Min.x, 0.0f);
    EXPECT_EQ(side.GetWidth(), 330.0f);
    EXPECT_EQ(side.GetHeight(), 780.0f);
    const ImRect central = window_rect("##placeholder");
    EXPECT_EQ(central.Min.x, 330.0f);
    EXPECT_EQ(central.GetWidth(), 850.0f);
    EXPECT_FALSE(shown("##chat_header"));
    EXPECT_FALSE(shown("##send_row"));
    EXPECT_FALSE(shown("##message_list"));
    EXPECT_FALSE(ui_.filled_with(kChatFill));
    // Nothing moves and no worker: the window waits for input.
    EXPECT_FALSE(out_.repaint_after.has_value());
}

TEST_F(Frame, OpenConversationStacksHeaderListAndSendRow) {
    app_->open_chat = "bob";
    ui_.frames(3);
    const ImRect top = window_rect("##chat_header");
    const ImRect list = window_rect("##message_list");
    const ImRect bottom = window_rect("##send_row");
    EXPECT_EQ(window_rect("##side_panel").GetWidth(), 330.0f);
    for (const ImRect& r : {top, list, bottom}) {
        EXPECT_EQ(r.Min.x, 330.0f);
        EXPECT_EQ(r.GetWidth(), 850.0f);
    }
    EXPECT_EQ(top.Min.y, 0.0f);
    EXPECT_GT(top.GetHeight(), 0.0f);
    EXPECT_EQ(list.Min.y, top.Max.y);
    EXPECT_EQ(list.Max.y, bottom.Min.y);
    EXPECT_EQ(bottom.Max.y, 780.0f);
    EXPECT_TRUE(ui_.filled_with(kChatFill));
    EXPECT_FALSE(shown("##placeholder"));
    EXPECT_TRUE(ui_.item("##compose").has_value());
}

TEST_F(Frame, RepaintEveryThirtyThreeMillisecondsOnceTheWorkerExists) {
    const testing::ScriptedWorker worker(*app_);
    ui_.frame();
    ASSERT_TRUE(out_.repaint_after.has_value());
    EXPECT_FLOAT_EQ(*out_.repaint_after, 0.033f);
}

TEST_F(Frame, NotANumberFrameTimeCountsAsATenth) {
    frame_time_ = NAN;
    ui_.frame();
    EXPECT_FLOAT_EQ(app_->clock, 0.1f);
}

TEST_F(Frame, DemoSendFromAnotherConversationShowsBothCopiesInTheLoopback) {
    app_->network_mode = NetworkMode::Demo;
    app_->animation_mode = AnimationMode::None;
    app_->open_chat = "bob";
    ui_.frames(3);
    ASSERT_TRUE(ui_.click("##compose"));
    ui_.type("pętla");
    ui_.tap(ImGuiKey_Enter);
    EXPECT_EQ(app_->open_chat, std::string(kDemoChat));
    ASSERT_TRUE(out_.repaint_after.has_value());  // the delivery is pending
    while (!app_->loopback_deliveries.empty()) ui_.frame(0.05f);
    // Read in the frame of the delivery itself: at "brak" the received text shows at once.
    ASSERT_EQ(app_->chats[std::string(kDemoChat)].size(), 2u);
    EXPECT_TRUE(ui_.drawn_text_contains("LOOPBACK (demo)"));
    // Sent copy and received copy: the text shows twice.
    const std::string drawn = ui_.drawn_text();
    const auto first = drawn.find("pętla");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(drawn.find("pętla", first + 1), std::string::npos);
    EXPECT_FALSE(out_.repaint_after.has_value());  // nothing moves any more
}

}  // namespace
}  // namespace nimbra::ui
