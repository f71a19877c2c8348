// The window's frame in a headless ImGui context: the panels' places, sizes and fills, the
// repaint request that the frame hands back to the shell, what the frames the window presents
// hold (its passes, as the shell runs them), and the colours of the views' own symbols.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/scripted_worker.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "ui/frame.hpp"
#include "ui/send_row.hpp"
#include "ui/support/ui_harness.hpp"
#include "ui/theme.hpp"

namespace nimbra::ui {
namespace {

using test::HarnessOptions;
using test::UiHarness;

constexpr ImU32 kChatFill = IM_COL32(0xEF, 0xEA, 0xE2, 255);

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.emplace(testing::fresh_app());
        // As the shell draws it: a further pass of a frame lets no time pass.
        ui_.set_frame_view([this](Pass pass) {
            out_ = update(*app_, FrameInput{pass == Pass::First ? frame_time_ : 0.0f});
            return out_.layout;
        });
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
    // Where the window `name` is in the frame just drawn (empty when it was not drawn).
    static ImRect drawn_rect(const char* name) {
        const ImGuiWindow* w = ImGui::FindWindowByName(name);
        if (!w || !w->Active || w->Hidden) return ImRect();
        return ImRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
    }
    // Whether the presented frame holds what the panel `name` drew (a hidden window draws nothing).
    bool presented(const char* name) const {
        const ImDrawData* data = ui_.draw_data();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            if (list->_OwnerName && std::strcmp(list->_OwnerName, name) == 0 && list->VtxBuffer.Size > 0) return true;
        }
        return false;
    }
    // The click-sensing rectangles of the conversation rows of the last frame, top to bottom.
    std::vector<ImRect> rows() const {
        std::vector<ImRect> out;
        for (const auto& item : ui_.items())
            if (item.label == "row") out.push_back(item.rect);
        return out;
    }
    // The drawn glyphs of `c` in `font` (any face when null).
    std::vector<test::DrawnGlyph> glyphs_of(char32_t c, const ImFont* font = nullptr) const {
        std::vector<test::DrawnGlyph> out;
        for (const auto& g : ui_.drawn_glyphs())
            if (g.codepoint == c && (font == nullptr || g.font == font)) out.push_back(g);
        return out;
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

// The first conversation opened in a run: the frame of the click already shows the header and
// the send row around the list, though ImGui measures a new panel only while it draws it.
TEST_F(Frame, FirstOpenedConversationIsPresentedWithItsHeaderAndSendRow) {
    app_->logged_in = true;
    app_->users_list = {"bob", "celina"};
    ui_.frames(2);
    ASSERT_EQ(rows().size(), 2u);
    for (const std::size_t row : {0u, 1u}) {
        ui_.click_at(rows()[row].GetCenter());
        ASSERT_TRUE(app_->open_chat.has_value()) << row;
        EXPECT_TRUE(presented("##chat_header")) << row;
        EXPECT_TRUE(presented("##send_row")) << row;
        EXPECT_TRUE(ui_.drawn_text_contains(*app_->open_chat + "🔒 szyfrowanie end-to-end")) << row;
        const ImRect top = drawn_rect("##chat_header");
        const ImRect list = drawn_rect("##message_list");
        const ImRect bottom = drawn_rect("##send_row");
        EXPECT_GT(top.GetHeight(), 30.0f) << row;
        EXPECT_GT(bottom.GetHeight(), 40.0f) << row;
        EXPECT_EQ(list.Min.y, top.Max.y) << row;
        EXPECT_EQ(list.Max.y, bottom.Min.y) << row;
        EXPECT_EQ(bottom.Max.y, 780.0f) << row;
        // Back to the placeholder for the next row.
        ASSERT_TRUE(ui_.click("←"));
    }
    // A frame whose layout holds still is drawn once.
    ui_.frame();
    EXPECT_EQ(ui_.passes().passes, 1);
}

// Messages bring characters the atlas does not hold yet (Greek, emoji, letters of other
// scripts): no frame the window presents shows one of them as the fallback box.
TEST_F(Frame, NoPresentedFrameDrawsTheFallbackForCharactersTheFontsHave) {
    const testing::ScriptedWorker worker(*app_);
    app_->logged_in = true;
    app_->animation_mode = AnimationMode::None;
    app_->open_chat = "bob";
    ui_.frames(2);
    const char* const texts[] = {
        "żółw 🦊 i ośmiornica 🐙",
        "Ωmega ∑ ẞ 🌵",
        "ⵣⵉ ✈ 🎻 🧭",
        "😺 Ψ ₿",
    };
    for (const char* text : texts) {
        worker.post(ev::Incoming{
            .from = "bob", .tifinagh = "ⵜ", .ciphertext = "x", .text = text, .attachment = {}});
        ui_.frame();
        ASSERT_TRUE(ui_.drawn_text_contains(text)) << text;
        for (const test::DrawnGlyph& g : ui_.drawn_glyphs()) {
            EXPECT_FALSE(g.fallback) << text << ": U+" << std::hex << static_cast<unsigned>(g.codepoint)
                                     << " presented as the fallback";
        }
        ui_.frame();
        EXPECT_EQ(ui_.passes().atlas_rebuilds, 0) << text;
    }
}

// The views' own symbols take the colours of the design, drawn from the symbol face whose
// outlines can be tinted; the same emoji in a message keep their colour glyphs.
TEST_F(Frame, TheViewsSymbolsTakeTheirColoursAndMessageEmojiKeepTheirs) {
    IncomingBody body;
    body.text = "💬 🔍 📎";
    body.stage = IncomingStage::Plain;
    app_->chats["bob"].push_back(ChatMessage{.time = "10:00", .body = body, .attachment = std::nullopt});
    struct Case {
        const char* what;
        bool logged_in;
        std::optional<std::string> open_chat;
        char32_t symbol;
        float size;
        Color color;
    };
    const Case cases[] = {
        {"placeholder", true, std::nullopt, 0x1F4AC, 52.0f, kBrandGreen},
        {"search row", true, std::nullopt, 0x1F50D, kBodySize, kMutedText},
        {"file button, enabled", true, "bob", 0x1F4CE, kFileGlyphSize, kFileGlyphEnabled},
        {"file button, disabled", false, "bob", 0x1F4CE, kFileGlyphSize, kFileGlyphDisabled},
    };
    for (const Case& c : cases) {
        app_->logged_in = c.logged_in;
        app_->open_chat = c.open_chat;
        ui_.frames(2);
        const std::vector<test::DrawnGlyph> drawn = glyphs_of(c.symbol, font_at_size(c.size));
        ASSERT_EQ(drawn.size(), 1u) << c.what;
        EXPECT_EQ(drawn[0].color, c.color.u32()) << c.what << ": drawn in #" << std::hex << drawn[0].color;
        EXPECT_FALSE(drawn[0].fallback) << c.what;
        if (!c.open_chat) continue;
        for (const char32_t emoji : {0x1F4AC, 0x1F50D, 0x1F4CE}) {
            const ImFont* body_font = font_at_size(14.5f);
            ASSERT_EQ(glyphs_of(emoji, body_font).size(), 1u) << c.what;
            const ImFontGlyph* glyph = body_font->FindGlyphNoFallback(static_cast<ImWchar>(emoji));
            ASSERT_NE(glyph, nullptr);
            EXPECT_TRUE(glyph->Colored) << c.what << ": U+" << std::hex << static_cast<unsigned>(emoji);
        }
    }
}

}  // namespace
}  // namespace nimbra::ui
