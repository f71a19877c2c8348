// The send row in a headless ImGui context: typing, Enter and the buttons reach the model, the
// send rules hold, and the file button goes through the dialog double.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_update.hpp"
#include "app/support/scripted_worker.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "platform/file_dialog.hpp"
#include "ui/send_row.hpp"
#include "ui/support/ui_harness.hpp"

namespace nimbra::ui {
namespace {

using test::UiHarness;

constexpr char32_t kFileGlyph = 0x1F4CE;

class SendRow : public ::testing::Test {
  protected:
    // The app and worker are built here rather than in the constructor, and the first frame runs
    // before any test so the row's items exist when tests look them up.
    void SetUp() override {
        app_.emplace(testing::fresh_app());
        worker_.emplace(app());
        app().logged_in = true;
        app().open_chat = "bob";
        ui_.set_view([this] { connect_hint_row(app(), "bob"); });
        ui_.frame();
    }
    MessengerApp& app() { return *app_; }
    std::vector<WorkerCommand> commands() { return worker_->commands(); }
    void type_in_compose(const std::string& text) {
        // ASSERT in this void helper returns only from the helper, so the calling test continues
        // even if the click failed.
        ASSERT_TRUE(ui_.click("##compose"));
        ui_.type(text);
    }
    // The colour of the file glyph drawn in the last frame, as asked for: a colour emoji face
    // keeps only the alpha (and the disabled one fades).
    std::optional<ImU32> file_glyph_color() const {
        for (const auto& g : ui_.drawn_glyphs()) {
            if (g.codepoint == kFileGlyph) return g.color;
        }
        return std::nullopt;
    }
    // Expected colour of the file glyph. A plain glyph keeps the colour asked for. For a colour
    // emoji, OR-ing with ~IM_COL32_A_MASK sets every RGB bit, so only the alpha survives; when
    // disabled, that alpha is first replaced by the faded one.
    static ImU32 drawn(Color asked, bool enabled) {
        const ImFontGlyph* glyph = font_at_size(kFileGlyphSize)->FindGlyph(kFileGlyph);
        if (!glyph || !glyph->Colored) return asked.u32();
        return (enabled ? asked : asked.with_alpha(kColourEmojiDisabledAlpha)).u32() | ~IM_COL32_A_MASK;
    }
    bool compose_active() const {
        const auto compose = ui_.item("##compose");
        // The compose box counts as focused only while ImGui's active id is its item id; a missing
        // item counts as not focused.
        return compose && ImGui::GetCurrentContext()->ActiveId == compose->id;
    }

    // Optional members let SetUp build the worker from the app already in place; declared after
    // app_, the worker is destroyed first.
    std::optional<MessengerApp> app_;
    std::optional<testing::ScriptedWorker> worker_;
    UiHarness ui_;
};

TEST_F(SendRow, EnterSendsAndLeavesTheComposeBoxUnfocused) {
    type_in_compose("hej");
    EXPECT_TRUE(compose_active());
    EXPECT_TRUE(ui_.filled_with(kSendSendable.u32()));
    // Enter both sends and releases the text box, which the next check relies on.
    ui_.tap(ImGuiKey_Enter);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<cmd::SendText>(sent[0]), (cmd::SendText{"bob", "hej"}));
    EXPECT_EQ(app().compose_text, "");
    EXPECT_EQ(app().last_sent_text, "hej");
    EXPECT_FALSE(compose_active());
    EXPECT_EQ(app().status_text, "niepołączony");  // the worker's answer changes it, not the send
}

TEST_F(SendRow, ButtonSendsTheTextAsTypedWithItsBlanks) {
    // Leading and trailing blanks are sent unchanged; only the check for a sendable text looks
    // past them.
    type_in_compose("  dwa słowa  ");
    ASSERT_TRUE(ui_.click("##send"));
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<cmd::SendText>(sent[0]).text, "  dwa słowa  ");
    EXPECT_EQ(app().compose_text, "");
}

TEST_F(SendRow, BlanksOnlyAreNotSendableByButtonOrEnter) {
    type_in_compose("   ");
    ui_.frame();
    EXPECT_TRUE(ui_.filled_with(kSendDisabled.u32()));
    EXPECT_FALSE(ui_.filled_with(kSendSendable.u32()));
    // Both the button click and Enter are tried; neither queues a command nor clears the box.
    ASSERT_TRUE(ui_.click("##send"));
    ASSERT_TRUE(ui_.click("##compose"));
    ui_.tap(ImGuiKey_Enter);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(app().compose_text, "   ");
}

TEST_F(SendRow, SignedOutShowsTheHintAndNothingReacts) {
    app().logged_in = false;
    int dialogs = 0;
    ScopedFileDialogDouble dialog([&]() -> std::optional<std::string> {
        ++dialogs;
        return "/tmp/x.png";
    });
    type_in_compose("hej");
    ui_.frame();
    EXPECT_TRUE(ui_.drawn_text_contains("⚠ najpierw połącz się"));
    EXPECT_TRUE(ui_.filled_with(kSendDisabled.u32()));
    EXPECT_EQ(file_glyph_color(), drawn(kFileGlyphDisabled, false));
    ASSERT_TRUE(ui_.click("##send"));
    ASSERT_TRUE(ui_.click("##file"));
    // The hover lasts three frames; even so, no tip appears while signed out.
    ui_.move_mouse(ui_.item("##file")->rect.GetCenter());
    ui_.frames(3);
    EXPECT_FALSE(ui_.drawn_text_contains(kFileButtonTip));
    // The dialog double counts calls, so zero shows the file button never opened the dialog.
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(app().compose_text, "hej");
}

TEST_F(SendRow, DemoModeSendsWithoutServerAndDisablesTheFileButton) {
    app().network_mode = NetworkMode::Demo;
    ui_.frame();
    EXPECT_FALSE(ui_.drawn_text_contains("najpierw"));
    EXPECT_EQ(file_glyph_color(), drawn(kFileGlyphDisabled, false));
    type_in_compose("demo");
    ui_.tap(ImGuiKey_Enter);
    // In demo mode the text goes straight into the demo chat and that chat is opened, with no
    // command to the worker.
    EXPECT_TRUE(commands().empty());
    const auto& demo = app().chats[std::string(kDemoChat)];
    ASSERT_EQ(demo.size(), 1u);
    EXPECT_EQ(std::get<OutgoingBody>(demo[0].body).text, "demo");
    EXPECT_EQ(app().open_chat, std::string(kDemoChat));
}

TEST_F(SendRow, FileButtonHoverTextAndTheDialogCancelledOrChosen) {
    EXPECT_EQ(file_glyph_color(), drawn(kFileGlyphEnabled, true));
    ui_.move_mouse(ui_.item("##file")->rect.GetCenter());
    ui_.frames(3);
    EXPECT_TRUE(ui_.drawn_text_contains(kFileButtonTip));

    app().status_text = "bez zmian";
    {
        // Each double is active only within its block, so the cancelled one no longer answers the
        // second click.
        ScopedFileDialogDouble cancelled([] { return std::optional<std::string>(); });
        ASSERT_TRUE(ui_.click("##file"));
    }
    EXPECT_TRUE(commands().empty());
    // A cancelled dialog leaves both the queue and the status text as they were.
    EXPECT_EQ(app().status_text, "bez zmian");

    {
        ScopedFileDialogDouble chosen([] { return std::optional<std::string>("/home/ala/zdjęcie 1.png"); });
        ASSERT_TRUE(ui_.click("##file"));
    }
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    // The chosen path is passed on exactly as returned, with its space and non-ASCII letter.
    EXPECT_EQ(std::get<cmd::SendFile>(sent[0]), (cmd::SendFile{"bob", "/home/ala/zdjęcie 1.png"}));
    EXPECT_EQ(app().status_text, "szyfruję i wysyłam plik…");
}

TEST_F(SendRow, ItemSizesOfTheRow) {
    const auto file = ui_.item("##file");
    const auto send = ui_.item("##send");
    const auto compose = ui_.item("##compose");
    ASSERT_TRUE(file && send && compose);
    EXPECT_FLOAT_EQ(file->rect.GetWidth(), 40.0f);
    EXPECT_FLOAT_EQ(file->rect.GetHeight(), 44.0f);
    EXPECT_FLOAT_EQ(send->rect.GetWidth(), 44.0f);
    EXPECT_FLOAT_EQ(send->rect.GetHeight(), 44.0f);
    // Left to right, centred on one line.
    EXPECT_LT(file->rect.Max.x, compose->rect.Min.x);
    EXPECT_LT(compose->rect.Max.x, send->rect.Min.x);
    EXPECT_NEAR(file->rect.GetCenter().y, send->rect.GetCenter().y, 0.5f);
    EXPECT_NEAR(compose->rect.GetCenter().y, send->rect.GetCenter().y, 0.5f);
}

}  // namespace
}  // namespace nimbra::ui
