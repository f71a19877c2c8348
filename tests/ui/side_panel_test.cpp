// The side panel, the login card, the settings and the chat header driven through the headless
// harness as a person would: clicks on the drawn items, typed text, and what the frame drew.
#include <cstdlib>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/channel.hpp"
#include "app/contact_list.hpp"
#include "imgui.h"
#include "ui/chat_header.hpp"
#include "ui/login_card.hpp"
#include "ui/side_panel.hpp"
#include "ui/support/ui_harness.hpp"
#include "ui/theme.hpp"

namespace nimbra::ui {
namespace {

using test::HarnessOptions;
using test::UiHarness;

// Passes std::nullopt to make_messenger_app and aborts the whole test binary if that fails, so
// every test starts from a freshly built app and never from a half-made one.
MessengerApp fresh_app() {
    auto app = make_messenger_app(std::nullopt);
    if (!app) std::abort();
    return std::move(*app);
}

// A worker link whose command end the test reads, so no worker thread starts.
struct FakeWorker {
    Receiver<WorkerCommand> commands;
    Sender<WorkerEvent> events;
};
// Makes two channels and gives the app the command sender and the event receiver, while the test
// keeps the command receiver and the event sender. Commands the UI sends then wait in `commands`
// for try_recv, and the third WorkerLink field keeps its default.
FakeWorker attach_fake_worker(MessengerApp& app) {
    auto [command_tx, command_rx] = make_channel<WorkerCommand>();
    auto [event_tx, event_rx] = make_channel<WorkerEvent>();
    app.worker_link = WorkerLink{std::move(command_tx), std::move(event_rx), {}};
    return FakeWorker{std::move(command_rx), std::move(event_tx)};
}

// A borderless window without padding at `pos`, `size`, filled with `fill`.
template <typename F>
void in_window(const char* name, ImVec2 pos, ImVec2 size, Color fill, F&& draw) {
    // Position and size are set before Begin so that they apply to this window. The style var and
    // the colour are pushed before Begin and popped after End in reverse order, which keeps
    // ImGui's style stacks balanced across frames.
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// The side panel as the window lays it out: 330 wide, full height.
void side_panel_window(MessengerApp& app, float height = 780) {
    // The x range 325 to 331 in row_fill_between and the left edge at 0 in
    // top_of_fill_at_left_edge depend on this window starting at the origin and being 330 wide.
    in_window("side", ImVec2(0, 0), ImVec2(330, height), kWhite, [&] { contacts_panel(app); });
}

// Top of the last glyph drawn for `c`, or NaN.
float last_glyph_top(const UiHarness& ui, char32_t c) {
    // Keeps overwriting `top` on each match, so the result belongs to the last glyph for `c` in
    // draw order. NaN makes every comparison false, so a missing glyph fails the assertion that
    // uses it.
    float top = std::nanf("");
    for (const auto& g : ui.drawn_glyphs())
        if (g.codepoint == c) top = g.pos.y;
    return top;
}
// Unlike last_glyph_top, this returns the first match; (-1, -1) means the glyph is absent, which
// callers detect with a check such as q.y > 0.
ImVec2 glyph_pos(const UiHarness& ui, char32_t c) {
    for (const auto& g : ui.drawn_glyphs())
        if (g.codepoint == c) return g.pos;
    return ImVec2(-1, -1);
}

// The untextured vertices of `color` whose x lies in [x0, x1].
std::vector<ImVec2> fill_vertices(const UiHarness& ui, Color color, float x0, float x1) {
    // Solid fills sample the atlas's white pixel and glyphs sample other UVs, so matching that UV
    // keeps only fills and drops text of the same colour. The exact float compare works because
    // the vertices carry TexUvWhitePixel unchanged.
    std::vector<ImVec2> out;
    const ImDrawData* data = ui.draw_data();
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == color.u32() && v.uv.x == white.x && v.uv.y == white.y && v.pos.x >= x0 && v.pos.x <= x1)
                out.push_back(v.pos);
    return out;
}

// Whether a fill of `color` has a corner at the side panel's right edge between y0 and y1: the
// rows span the whole list width, the search field stops 10 points short of it.
bool row_fill_between(const UiHarness& ui, Color color, float y0, float y1) {
    // Only vertices with x between 325 and 331 count, which means they sit at the panel's right
    // edge. The y bounds are strict, so a vertex exactly at y0 or y1 does not count.
    for (const ImVec2 p : fill_vertices(ui, color, 325, 331))
        if (p.y > y0 && p.y < y1) return true;
    return false;
}

// The topmost vertex of a `color` fill that starts at the window's left edge, or NaN.
float top_of_fill_at_left_edge(const UiHarness& ui, Color color) {
    float top = std::nanf("");
    // While `top` is NaN, `!(p.y >= top)` is true, so the first vertex seeds it; after that, only
    // a smaller y replaces it. The range from -0.5 to 0.5 catches vertices lying exactly at x = 0.
    for (const ImVec2 p : fill_vertices(ui, color, -0.5f, 0.5f))
        if (!(p.y >= top)) top = p.y;
    return top;
}

// ---- login card --------------------------------------------------------------------------------

TEST(LoginCard, TypedTextReachesTheFormAndThePasswordIsDrawnMasked) {
    auto app = fresh_app();
    UiHarness ui;
    ui.set_view([&] { login_card(app); });
    ui.frame();
    // Each field is clicked to make it active before typing. Their labels start with "##", so
    // item() finds them by the full label, and type() adds the characters and then runs one frame.
    ASSERT_TRUE(ui.click("##Nazwa użytkownika"));
    ui.type("żaneta");
    ASSERT_TRUE(ui.click("##Hasło"));
    ui.type("tajne");
    ASSERT_TRUE(ui.click("##Zaproszenie (nowe konto)"));
    ui.type("INV-1");
    ASSERT_TRUE(ui.click("##Urządzenie"));
    // The device field already holds text, and typed characters are appended to it, so the
    // expected value ends in "-2".
    ui.type("-2");
    ui.frame();

    EXPECT_EQ(app.form_username, "żaneta");
    EXPECT_EQ(app.form_password, "tajne");
    EXPECT_EQ(app.form_invite, "INV-1");
    EXPECT_EQ(app.form_device_name, "WINDOWS-PC-2");
    // The server field is never touched, so it keeps its initial value.
    EXPECT_EQ(app.form_server, "http://127.0.0.1:8080");
    EXPECT_TRUE(ui.drawn_text_contains("żaneta"));
    // Drawn text is compared without blanks. The five characters of "tajne" must never be drawn,
    // while five asterisks, one per character, must be.
    EXPECT_FALSE(ui.drawn_text_contains("tajne"));
    EXPECT_TRUE(ui.drawn_text_contains("*****"));
    EXPECT_TRUE(ui.drawn_text_contains("Połącz z serwerem"));
    EXPECT_TRUE(ui.drawn_text_contains("niepołączony"));
}

TEST(LoginButtons, WithAnEmptyUserNameNothingHappens) {
    // Each button runs on a fresh app that has a password but an empty user name. No fake worker
    // is attached, so an empty worker_link shows that nothing was started.
    for (const char* button : {"DOŁĄCZ (rejestracja)", "Istniejące konto"}) {
        auto app = fresh_app();
        app.form_password = "x";
        UiHarness ui;
        ui.set_view([&] { login_card(app); });
        ui.frame();
        ASSERT_TRUE(ui.click(button)) << button;
        EXPECT_FALSE(app.worker_link.has_value()) << button;  // no worker started
        EXPECT_EQ(app.status_text, "niepołączony") << button;
    }
}

TEST(LoginButtons, QueueTheCommandWithCopiesOfTheForm) {
    struct Case {
        const char* button;
        WorkerCommand expected;
        const char* status;
    };
    // The expected commands carry an empty password; the visit below fills in the typed one before
    // the comparison.
    const Case cases[] = {
        {"DOŁĄCZ (rejestracja)", cmd::Register{"KOD", "ala", "", "PC"}, "rejestruję…"},
        {"Istniejące konto", cmd::Login{"ala", "", "PC"}, "loguję urządzenie…"},
    };
    for (const auto& c : cases) {
        auto app = fresh_app();
        auto worker = attach_fake_worker(app);
        app.form_username = "ala";
        app.form_invite = "KOD";
        app.form_device_name = "PC";
        UiHarness ui;
        ui.set_view([&] { login_card(app); });
        ui.frame();
        ASSERT_TRUE(ui.click("##Hasło"));
        // The password contains a blank, which checks that it is sent exactly as typed.
        ui.type("pa ss");
        ASSERT_TRUE(ui.click(c.button)) << c.button;

        // try_recv yields a variant that holds the WorkerCommand when one is queued and a
        // RecvStatus otherwise.
        auto got = worker.commands.try_recv();
        ASSERT_TRUE(std::holds_alternative<WorkerCommand>(got)) << c.button;
        WorkerCommand expected = c.expected;
        // The requires-expression inside if constexpr sets password only on command types that
        // have that member, so the same lambda compiles for every WorkerCommand alternative.
        std::visit([](auto& command) {
            if constexpr (requires { command.password; }) command.password = "pa ss";
        }, expected);
        EXPECT_EQ(std::get<WorkerCommand>(got), expected) << c.button;
        // A second try_recv must yield a status rather than a command, which proves that the click
        // queued exactly one command.
        EXPECT_TRUE(std::holds_alternative<RecvStatus>(worker.commands.try_recv())) << "one command only";
        EXPECT_EQ(app.status_text, c.status);
        EXPECT_EQ(app.form_password, "pa ss");  // the field keeps its text
        ui.frame();
        // "pass" is "pa ss" with its blank removed, and drawn text is compared the same way, so
        // this catches the password drawn with its space.
        EXPECT_FALSE(ui.drawn_text_contains("pass")) << "the password shows nowhere";
    }
}

// ---- settings ------------------------------------------------------------------------------------

TEST(Settings, HeaderStaysAtTheBottomAndTheBodyGrowsUpwards) {
    auto app = fresh_app();
    // The status is drawn on the login card and again in the settings body. "ZZZ" gives a glyph
    // that is easy to find, and last_glyph_top takes the one drawn last.
    app.status_text = "ZZZ";
    // With full_window false, the view's own window from side_panel_window sits directly on the
    // display and is not nested inside the harness window.
    UiHarness ui(HarnessOptions{.full_window = false});
    ui.set_view([&] { side_panel_window(app); });
    ui.frame();
    const auto closed = ui.item("⚙ Ustawienia");
    ASSERT_TRUE(closed.has_value());
    // Closed, the header's bottom sits 8 points above the bottom of the 780-high window.
    EXPECT_NEAR(closed->rect.Max.y, 780 - 8, 1.0f);
    EXPECT_FALSE(ui.item("SIEĆ").has_value());

    ASSERT_TRUE(ui.click("⚙ Ustawienia"));
    ui.frame();
    const auto open = ui.item("⚙ Ustawienia");
    ASSERT_TRUE(open.has_value());
    // Opening the body leaves the header's top where it was, so the body has to appear above it.
    EXPECT_FLOAT_EQ(open->rect.Min.y, closed->rect.Min.y);
    const auto network = ui.item("SIEĆ");
    const auto animation = ui.item("pełna");
    const auto cipher = ui.item("STANDARD");
    ASSERT_TRUE(network && animation && cipher);
    const float status_top = last_glyph_top(ui, U'Z');  // the card shows the status too, above
    // Bottom to top in the order added: network, animation, cipher rows, then the status line.
    // (A selectable's rectangle reaches half the item spacing beyond its text, so neighbours touch.)
    EXPECT_LE(network->rect.Max.y, open->rect.Min.y);
    EXPECT_LE(animation->rect.Max.y, network->rect.Min.y);
    EXPECT_LE(cipher->rect.Max.y, animation->rect.Min.y);
    EXPECT_LT(status_top, cipher->rect.Min.y);
    // The status line is the topmost item of the body: nothing of the block is above it.
    EXPECT_NEAR(top_of_fill_at_left_edge(ui, kLightFill), status_top - ImGui::GetStyle().ItemSpacing.y - 8, 3.0f);
}

TEST(Settings, RowsChangeTheModesAndTheCipherWarningFollowsAtOnce) {
    auto app = fresh_app();
    app.logged_in = true;  // the list state: the rows work the same there
    UiHarness ui(HarnessOptions{.full_window = false});
    ui.set_view([&] { side_panel_window(app); });
    ui.frame();
    ASSERT_TRUE(ui.click("⚙ Ustawienia"));
    ui.frame();

    // click() runs hover, press and release frames, so the frame read right after already shows
    // the warning for the new mode.
    ASSERT_TRUE(ui.click("NIMBRA ⚠"));
    EXPECT_EQ(app.cipher_mode, CipherMode::Nimbra);
    EXPECT_TRUE(ui.drawn_text_contains("⚠ Nimbra = szyfr eksperymentalny (tylko badania)"));
    ASSERT_TRUE(ui.click("STANDARD"));
    EXPECT_EQ(app.cipher_mode, CipherMode::Standard);
    // After STANDARD is clicked, the last frame no longer draws the warning.
    EXPECT_FALSE(ui.drawn_text_contains("szyfr eksperymentalny"));

    ASSERT_TRUE(ui.click("brak"));
    EXPECT_EQ(app.animation_mode, AnimationMode::None);
    ASSERT_TRUE(ui.click("prosta"));
    EXPECT_EQ(app.animation_mode, AnimationMode::Simple);
    ASSERT_TRUE(ui.click("pełna"));
    EXPECT_EQ(app.animation_mode, AnimationMode::Full);

    ASSERT_TRUE(ui.click("DEMO"));
    EXPECT_EQ(app.network_mode, NetworkMode::Demo);
    ASSERT_TRUE(ui.click("SIEĆ"));
    EXPECT_EQ(app.network_mode, NetworkMode::Network);
}

TEST(SidePanel, DemoHidesTheLoginCardAndNetworkBringsItBackWithTheFields) {
    auto app = fresh_app();
    app.form_username = "ala";
    // "bob" is a listed user; in demo mode that name must not be drawn.
    app.users_list = {"bob"};
    UiHarness ui(HarnessOptions{.full_window = false});
    ui.set_view([&] { side_panel_window(app); });
    ui.frame();
    // "##Serwer" is the login card's server field, so its presence means the card is drawn.
    EXPECT_TRUE(ui.item("##Serwer").has_value());
    EXPECT_TRUE(ui.drawn_text_contains("○ offline"));
    ASSERT_TRUE(ui.click("⚙ Ustawienia"));
    ui.frame();
    ASSERT_TRUE(ui.click("DEMO"));
    ui.frame();
    EXPECT_FALSE(ui.item("##Serwer").has_value());
    EXPECT_TRUE(ui.drawn_text_contains("LOOPBACK (demo)"));
    EXPECT_FALSE(ui.drawn_text_contains("bob"));
    EXPECT_TRUE(ui.drawn_text_contains("demo"));
    ASSERT_TRUE(ui.click("SIEĆ"));
    ui.frame();
    EXPECT_TRUE(ui.item("##Serwer").has_value());
    // The form text survives the trip through demo mode, and the field draws it again.
    EXPECT_EQ(app.form_username, "ala");
    EXPECT_TRUE(ui.drawn_text_contains("ala"));
}

// ---- conversation list -------------------------------------------------------------------------

TEST(SidePanel, SearchFiltersTheList) {
    auto app = fresh_app();
    app.logged_in = true;
    // Only "Kasia Nowak" contains a blank, so a one-space query must match it alone.
    app.users_list = {"Alicja", "Jędrek", "Kasia Nowak"};
    UiHarness ui(HarnessOptions{.full_window = false});
    ui.set_view([&] { side_panel_window(app); });
    ui.frame();
    EXPECT_TRUE(ui.drawn_text_contains("● online"));
    ASSERT_TRUE(ui.click("##search"));

    struct Step {
        const char* typed;
        bool alicja, jedrek, kasia, hint;
    };
    const Step steps[] = {
        {"ALI", true, false, false, false},  // upper-case query, lower-case match
        {"", true, true, true, false},       // cleared again
        {" ", false, false, true, false},    // one blank: only names holding one
        {"qq", false, false, false, true},   // no match: the hint
    };
    for (const auto& s : steps) {
        while (!app.search_text.empty()) ui.tap(ImGuiKey_Backspace);
        // The cleared step types nothing and only runs the frame that follows.
        if (*s.typed != '\0') ui.type(s.typed);
        ui.frame();
        EXPECT_EQ(app.search_text, s.typed);
        EXPECT_EQ(ui.drawn_text_contains("Alicja"), s.alicja) << '"' << s.typed << '"';
        EXPECT_EQ(ui.drawn_text_contains("Jędrek"), s.jedrek) << '"' << s.typed << '"';
        // The name is written without its blank because drawn text holds no blanks.
        EXPECT_EQ(ui.drawn_text_contains("KasiaNowak"), s.kasia) << '"' << s.typed << '"';
        EXPECT_EQ(ui.drawn_text_contains("brak rozmów — wyślij komuś zaproszenie"), s.hint) << '"' << s.typed << '"';
    }
    // The search field is still active when Enter is pressed, and no conversation may open.
    ui.tap(ImGuiKey_Enter);  // Enter does nothing of its own
    EXPECT_FALSE(app.open_chat.has_value());
}

// A count of four digits stays inside its badge, which grows into a pill, and a name too long
// for its row ends in "…" before the time label instead of running under it.
TEST(SidePanel, ALargeUnreadCountFitsItsBadgeAndALongNameStopsBeforeTheTime) {
    auto app = fresh_app();
    app.logged_in = true;
    // The name is long enough to overflow its row, which forces the truncation this test checks.
    const std::string name = "Wojciech Grzegorz Brzęczyszczykiewicz-Chrząszczyżewoszycki";
    IncomingBody hello;
    hello.text = "hej";
    // The single message gives the row its time label and its only entry, since this name is not
    // in users_list.
    app.chats[name].push_back(ChatMessage{.time = "23:59", .body = hello, .attachment = std::nullopt});
    // 7 needs one digit and 2000 needs four. The count is set before each harness is built, so the
    // second pass overwrites the first.
    for (const std::uint32_t unread : {7u, 2000u}) {
        app.unread_counts[name] = unread;
        UiHarness ui(HarnessOptions{.full_window = false});
        ui.set_view([&] { side_panel_window(app); });
        ui.frames(2);
        // The badge is the green fill to the right of x = 200; its smallest and largest x bound
        // the digits.
        const auto badge = fill_vertices(ui, kUnreadGreen, 200, 330);
        ASSERT_FALSE(badge.empty()) << unread;
        float left = 1e9f, right = -1e9f;
        for (const ImVec2 p : badge) {
            left = std::min(left, p.x);
            right = std::max(right, p.x);
        }
        float time_left = 1e9f, name_right = -1e9f;
        int digits = 0;
        for (const auto& g : ui.drawn_glyphs()) {
            // White glyphs to the right of x = 200 are taken as badge digits. Each one, from its
            // pen x to its pen x plus its advance, must lie inside the badge.
            if (g.color == kWhite.u32() && g.pos.x > 200) {
                ++digits;
                EXPECT_GE(g.pos.x, left) << unread;
                EXPECT_LE(g.pos.x + g.font->FindGlyph(g.codepoint)->AdvanceX, right) << unread;
            }
            // Green glyphs to the right of 200 are the time label, and the leftmost of them marks
            // where the time begins.
            if (g.color == kUnreadGreen.u32() && g.pos.x > 200) time_left = std::min(time_left, g.pos.x);
        }
        EXPECT_EQ(digits, unread == 7u ? 1 : 4) << unread;
        for (const auto& g : ui.drawn_glyphs()) {
            // Glyphs in the name colour 0x111B21 belong to the name. Their largest right end,
            // which is pen x plus advance, must stay left of the time.
            if (g.font == nullptr || g.color != rgb(0x111B21).u32()) continue;
            name_right = std::max(name_right, g.pos.x + g.font->FindGlyph(g.codepoint)->AdvanceX);
        }
        EXPECT_LT(name_right, time_left) << unread;
        EXPECT_TRUE(ui.drawn_text_contains("Wojciech")) << unread;
        EXPECT_TRUE(ui.drawn_text_contains("…")) << unread;
        EXPECT_FALSE(ui.drawn_text_contains("Chrząszczyżewoszycki")) << unread;
    }
}

TEST(SidePanel, ClickOnARowOpensItAndClearsItsUnreadCountAndBackClearsTheHighlight) {
    auto app = fresh_app();
    app.logged_in = true;
    app.users_list = {"Xawery", "Quentin"};
    IncomingBody hello;
    hello.text = "hej";
    app.chats["Quentin"].push_back(ChatMessage{.time = "09:41", .body = hello, .attachment = std::nullopt});
    // Quentin is given a recency value, which the test expects to place its row above Xawery's
    // even though Quentin is listed second.
    app.recency["Quentin"] = 1;
    app.unread_counts["Quentin"] = 7;
    app.unread_counts["Xawery"] = 2;
    UiHarness ui(HarnessOptions{.full_window = false});
    ui.set_view([&] {
        side_panel_window(app);
        if (app.open_chat) {
            const std::string name = *app.open_chat;
            // The header is drawn to the right of the panel only while a chat is open, so the "←"
            // button exists to be clicked.
            in_window("header", ImVec2(330, 0), ImVec2(850, 60), kLightFill,
                      [&] { chat_header_layout(app.open_chat, name); });
        }
    });
    ui.frame();
    // Newest first: Quentin's row is above Xawery's; its badge and green time are drawn.
    const ImVec2 q = glyph_pos(ui, U'Q');
    const ImVec2 x = glyph_pos(ui, U'X');
    // glyph_pos returns -1 for a missing glyph, so a positive y confirms that "Q" was drawn.
    ASSERT_GT(q.y, 0);
    EXPECT_LT(q.y, x.y);
    EXPECT_TRUE(ui.drawn_text_contains("7"));
    EXPECT_TRUE(ui.drawn_text_contains("09:41"));
    EXPECT_TRUE(ui.filled_with(kUnreadGreen.u32()));
    // A highlight is a light fill with a vertex at the panel's right edge, between 30 points above
    // and 60 points below the name's top.
    EXPECT_FALSE(row_fill_between(ui, kLightFill, q.y - 30, q.y + 60)) << "no row is highlighted yet";

    // The point lies a few points inside the "Q" glyph, which is inside Quentin's row.
    ui.click_at(ImVec2(q.x + 3, q.y + 6));
    ui.frame();
    ASSERT_EQ(app.open_chat, std::optional<std::string>("Quentin"));
    // Opening removes the key entirely rather than setting it to zero, and Xawery's count stays as
    // it was.
    EXPECT_FALSE(app.unread_counts.contains("Quentin"));
    EXPECT_EQ(app.unread_counts.at("Xawery"), 2u);
    // Neither the name nor "09:41" contains a "7", so its absence shows that the badge is gone.
    EXPECT_FALSE(ui.drawn_text_contains("7"));
    EXPECT_TRUE(row_fill_between(ui, kLightFill, q.y - 30, q.y + 60)) << "the open row is highlighted";
    EXPECT_TRUE(ui.drawn_text_contains("🔒 szyfrowanie end-to-end"));

    // Clicking the open row again keeps it open.
    ui.click_at(ImVec2(q.x + 3, q.y + 6));
    // click_at runs its own frames, so the state can be checked without calling frame() again.
    EXPECT_EQ(app.open_chat, std::optional<std::string>("Quentin"));

    ASSERT_TRUE(ui.click("←"));
    ui.frame();
    EXPECT_FALSE(app.open_chat.has_value());
    EXPECT_FALSE(row_fill_between(ui, kLightFill, q.y - 30, q.y + 60)) << "the highlight goes with it";
}

// A name the server lists twice shows two rows, and a click on any row opens its conversation.
TEST(SidePanel, EveryRowOfANameListedTwiceOpensTheConversation) {
    struct Case {
        std::vector<std::string> users;
        std::vector<std::string> rows;  // the names of the rows, top to bottom
    };
    const Case cases[] = {
        {{"bob", "bob"}, {"bob", "bob"}},
        {{"bob", "ala", "bob"}, {"bob", "ala", "bob"}},
        {{"ala", "bob", "ala", "ala"}, {"ala", "bob", "ala", "ala"}},
    };
    for (const Case& c : cases) {
        for (std::size_t row = 0; row < c.rows.size(); ++row) {
            auto app = fresh_app();
            app.logged_in = true;
            app.users_list = c.users;
            // The unread count is keyed by name, so every duplicate row of that name shares it,
            // and opening any of those rows must erase it.
            app.unread_counts[c.rows[row]] = 3;
            UiHarness ui(HarnessOptions{.full_window = false});
            ui.set_view([&] { side_panel_window(app); });
            ui.frame();
            std::vector<ImRect> rects;
            // Each row is recorded as an item labelled "row". Duplicates must give one rectangle
            // each, in draw order from top to bottom.
            for (const auto& item : ui.items())
                if (item.label == "row") rects.push_back(item.rect);
            ASSERT_EQ(rects.size(), c.rows.size());
            // Clicks the centre of the rectangle at index `row`, so that index points into c.rows.
            ui.click_at(rects[row].GetCenter());
            EXPECT_EQ(app.open_chat, std::optional<std::string>(c.rows[row])) << "row " << row;
            EXPECT_FALSE(app.unread_counts.contains(c.rows[row])) << "row " << row;
        }
    }
}

// ---- chat header and placeholder ---------------------------------------------------------------

TEST(ChatHeader, ShowsTheNameUnchangedWithItsAvatar) {
    std::optional<std::string> open_chat = "LOOPBACK (demo)";
    UiHarness ui;
    ui.set_view([&] { chat_header_layout(open_chat, "LOOPBACK (demo)"); });
    ui.frame();
    EXPECT_TRUE(ui.drawn_text_contains("LOOPBACK (demo)"));
    EXPECT_TRUE(ui.drawn_text_contains("L"));
    // The avatar's colour is looked up in kAvatarPalette by avatar_palette_index of the name, and
    // a fill in that colour shows that the avatar was drawn.
    EXPECT_TRUE(ui.filled_with(rgb(kAvatarPalette[avatar_palette_index("LOOPBACK (demo)")]).u32()));
}

TEST(Placeholder, IconTopSitsAt028OfTheAvailableHeight) {
    for (const float height : {620.0f, 780.0f, 1100.0f}) {
        // The display height matches the window height, so the placeholder gets the whole height
        // being tested.
        UiHarness ui(HarnessOptions{.display_size = ImVec2(1180, height), .full_window = false});
        ui.set_view([&] {
            in_window("placeholder", ImVec2(330, 0), ImVec2(850, height), kLightFill, [] { empty_chat_placeholder(); });
        });
        ui.frame();
        float top = std::nanf("");
        // The topmost white fill vertex is taken as the icon's top; the NaN check seeds it as
        // above. For 780 the expected top is 0.28 × 780 = 218.4, within 1 point.
        for (const ImVec2 p : fill_vertices(ui, kWhite, 0, 1180))
            if (!(p.y >= top)) top = p.y;
        EXPECT_NEAR(top, 0.28f * height, 1.0f) << height;
        EXPECT_TRUE(ui.drawn_text_contains("Nimbra Messenger"));
        EXPECT_TRUE(ui.drawn_text_contains("Wybierz rozmowę z listy po lewej albo zaproś kogoś na serwer."));
        EXPECT_TRUE(ui.drawn_text_contains("🔒 Twoje wiadomości są szyfrowane end-to-end"));
    }
}

}  // namespace
}  // namespace nimbra::ui
