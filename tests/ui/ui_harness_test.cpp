// The harness itself: clicks, typing and keys reach the view as a person's would, items are
// found by label, and what is drawn can be read back.
#include <string>

#include <gtest/gtest.h>

#include "imgui.h"
#include "imgui_stdlib.h"
#include "ui/support/ui_harness.hpp"

namespace nimbra::ui::test {
namespace {

TEST(UiHarness, ClickOnLabelledButtonReachesTheView) {
    UiHarness ui(HarnessOptions{.app_fonts = false});
    int ok = 0, cancel = 0;
    ui.set_view([&] {
        if (ImGui::Button("OK")) ++ok;
        if (ImGui::Button("Anuluj##cancel")) ++cancel;
    });
    ui.frame();
    ASSERT_TRUE(ui.item("Anuluj").has_value());
    EXPECT_TRUE(ui.item("Anuluj##cancel").has_value());
    EXPECT_FALSE(ui.item("Nic").has_value());

    EXPECT_TRUE(ui.click("OK"));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cancel, 0);
    // A click beside every item hits nothing.
    ui.click_at(ImVec2(1000, 700));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cancel, 0);
}

TEST(UiHarness, ItemRectIsWhereTheWidgetWasLaidOut) {
    UiHarness ui(HarnessOptions{.app_fonts = false});
    ui.set_view([&] {
        ImGui::SetCursorScreenPos(ImVec2(300, 200));
        ImGui::Button("Tutaj", ImVec2(120, 40));
    });
    ui.frame();
    const auto r = ui.item("Tutaj");
    ASSERT_TRUE(r.has_value());
    EXPECT_FLOAT_EQ(r->rect.Min.x, 300);
    EXPECT_FLOAT_EQ(r->rect.Min.y, 200);
    EXPECT_FLOAT_EQ(r->rect.GetWidth(), 120);
    EXPECT_FLOAT_EQ(r->rect.GetHeight(), 40);
}

TEST(UiHarness, TypedTextAndKeysReachTheFocusedField) {
    UiHarness ui;
    std::string text;
    int submitted = 0;
    ui.set_view([&] {
        if (ImGui::InputText("##compose", &text, ImGuiInputTextFlags_EnterReturnsTrue)) ++submitted;
    });
    ui.frame();
    ASSERT_TRUE(ui.click("##compose"));
    ui.type("Zażółć 📎");
    EXPECT_EQ(text, "Zażółć 📎");  // exact UTF-8: the emoji is one 32-bit character
    ui.tap(ImGuiKey_Backspace);
    EXPECT_EQ(text, "Zażółć ");  // one Backspace removes the whole emoji
    ui.tap(ImGuiKey_Enter);
    EXPECT_EQ(submitted, 1);
}

TEST(UiHarness, DrawnTextAndFillsAreReadable) {
    UiHarness ui;
    ui.set_view([&] {
        ImGui::TextUnformatted("niepołączony");
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(10, 500), ImVec2(50, 540), IM_COL32(0x25, 0xD3, 0x66, 255));
    });
    ui.frame();
    EXPECT_TRUE(ui.drawn_text_contains("niepołączony"));
    EXPECT_FALSE(ui.drawn_text_contains("połączony!"));
    EXPECT_TRUE(ui.filled_with(IM_COL32(0x25, 0xD3, 0x66, 255)));
    EXPECT_FALSE(ui.filled_with(IM_COL32(0x12, 0x34, 0x56, 255)));
}

}  // namespace
}  // namespace nimbra::ui::test
