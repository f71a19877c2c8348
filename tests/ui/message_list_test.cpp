/*
 * Drives the message list in a headless ImGui harness and checks what it draws and what clicks
 * queue. The fixture gives the app in-process channels and keeps the receiving end of worker
 * commands, so queued() can drain whatever a click sent. It also sends link opening into a vector.
 * Each frame the view calls message_list_scroll for the open chat with the fixture's cache.
 * Assertions then read the last frame's items, text, glyphs and raw vertices of the list window,
 * which is found through the cache's window id. Image tests install loaders with a counting
 * uploader and uninstall them at the end, since the installed pointer refers to a local.
 */
#include "ui/message_list.hpp"

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imgui_internal.h"
#include "ui/images.hpp"
#include "ui/support/ui_harness.hpp"

namespace nimbra::ui {
namespace {

using nlohmann::json;

constexpr const char* kChat = "ala";

ChatMessage incoming(std::string text, std::string time = "10:00") {
    IncomingBody body;
    body.tifinagh = "\u2D30\u2D31\u2D32";
    body.ciphertext = "AA BB";
    body.text = std::move(text);
    body.animation_mode = 2;
    body.stage = IncomingStage::Plain;
    return ChatMessage{std::move(time), body, std::nullopt, false};
}

ChatMessage own(std::string text, OutgoingStage stage = OutgoingStage::Sent, std::string time = "10:01") {
    OutgoingBody body;
    body.text = std::move(text);
    body.preview = SealPreview{"CC DD", "\u2D33\u2D34\u2D35", {}, 1};
    body.confirmed = true;
    body.animation_mode = 2;
    body.stage = stage;
    return ChatMessage{std::move(time), body, std::nullopt, false};
}

class MessageListTest : public ::testing::Test {
protected:
    // The app gets the command sender and the event receiver; the fixture keeps the opposite ends,
    // so commands the list queues land in commands_ and nothing is sent unless a test does it
    // through events_.
    MessageListTest() : app_(*make_messenger_app(std::nullopt)) {
        auto [commands_tx, commands_rx] = make_channel<WorkerCommand>();
        auto [events_tx, events_rx] = make_channel<WorkerEvent>();
        app_.worker_link = WorkerLink{std::move(commands_tx), std::move(events_rx), {}};
        commands_ = std::move(commands_rx);
        events_ = std::move(events_tx);
        app_.open_chat = kChat;
        // Links clicked in bubbles are recorded here instead of being opened, so a test can
        // compare the exact URL strings.
        cache_.open_url = [this](std::string_view url) { opened_urls_.emplace_back(url); };
        // Set in the constructor, so every test draws the open chat through the fixture's cache
        // unless it replaces the view, as ContextKeepsItsOwnCache does.
        ui_.set_view([this] { message_list_scroll(app_, *app_.open_chat, cache_); });
    }

    // Drains every command queued so far; the loop stops at the first try_recv result that holds
    // no WorkerCommand. A second call right after returns an empty vector.
    std::vector<WorkerCommand> queued() {
        std::vector<WorkerCommand> out;
        for (;;) {
            auto next = commands_.try_recv();
            if (!std::holds_alternative<WorkerCommand>(next)) return out;
            out.push_back(std::move(std::get<WorkerCommand>(next)));
        }
    }

    // operator[] creates an empty entry when the chat has none, which is itself the state the
    // first test checks.
    std::vector<ChatMessage>& chat() { return app_.chats[kChat]; }

    // The items of the last frame whose label starts with `text`.
    std::vector<test::ItemRecord> items_labelled(std::string_view text) const {
        std::vector<test::ItemRecord> out;
        for (const auto& item : ui_.items()) {
            if (item.label.starts_with(text)) out.push_back(item);
        }
        // Sorting by top edge makes index 0 the topmost item, so toggles[1] or buttons[1] is the
        // second row on screen, whatever order the items were submitted in.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rect.Min.y < b.rect.Min.y; });
        return out;
    }

    // Bounding box of the vertices the list's own window drew in exactly `color` between the
    // screen x `from` and `to` in the last frame.
    std::optional<ImRect> filled_box(ImU32 color, float from = 0.0f, float to = FLT_MAX) const {
        std::optional<ImRect> box;
        for (const ImDrawVert& v : window()->DrawList->VtxBuffer) {
            {
                // Only vertices of exactly this colour inside [from, to] count; with the defaults
                // every x matches, so any other shape in the same colour widens the box.
                if (v.col != color || v.pos.x < from || v.pos.x > to) continue;
                if (!box) box = ImRect(v.pos, v.pos);
                box->Add(v.pos);
            }
        }
        return box;
    }

    // Unlike filled_box, this scans every draw list of the frame, not just the list window; a
    // match needs both coordinates within tolerance, e.g. 1 px by default.
    bool vertex_near(ImU32 color, ImVec2 at, float tolerance = 1.0f) const {
        const ImDrawData* data = ui_.draw_data();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
                if (v.col == color && std::abs(v.pos.x - at.x) <= tolerance && std::abs(v.pos.y - at.y) <= tolerance)
                    return true;
            }
        }
        return false;
    }

    float scroll_y() const { return window()->Scroll.y; }
    float scroll_max_y() const { return window()->ScrollMax.y; }
    // The window is looked up by the id the cache recorded for this chat, so the helpers below
    // read the list's own child window and not the harness's outer one.
    ImGuiWindow* window() const { return ImGui::FindWindowByID(cache_.rows(kChat).window_id); }

    test::UiHarness ui_;
    MessengerApp app_;
    mutable MessageListCache cache_;
    Receiver<WorkerCommand> commands_;
    Sender<WorkerEvent> events_;
    std::vector<std::string> opened_urls_;
};

constexpr ImU32 kOwnFill = IM_COL32(0xD9, 0xFD, 0xD3, 255);
constexpr ImU32 kIncomingFill = IM_COL32(0xFF, 0xFF, 0xFF, 255);

// With no map entry for the chat, only the notice and its yellow fill appear and nothing is
// queued; an entry with an empty vector draws neither, so the notice depends on the entry's
// absence, not on it having no messages.
TEST_F(MessageListTest, NoticeOnlyForAConversationWithoutEntry) {
    ui_.frames(2);
    EXPECT_TRUE(ui_.drawn_text_contains("🔒 Wiadomości są szyfrowane end-to-end. Napisz coś!"));
    EXPECT_TRUE(ui_.filled_with(IM_COL32(0xFF, 0xF8, 0xC6, 255)));
    EXPECT_TRUE(queued().empty());

    chat();  // an entry with an empty list
    ui_.frames(2);
    EXPECT_EQ(test::without_blanks(ui_.drawn_text()), "");
    EXPECT_FALSE(ui_.filled_with(IM_COL32(0xFF, 0xF8, 0xC6, 255)));
}

TEST_F(MessageListTest, ToggleShowsTheEncryptedFormFromTheNextFrame) {
    chat() = {incoming("pierwsza"), own("druga")};
    ui_.frames(2);
    EXPECT_FALSE(ui_.drawn_text_contains("SZYFROGRAM"));
    const auto toggles = items_labelled("🔒##");
    ASSERT_EQ(toggles.size(), 2u);

    // The click sets the flag during the click's own frame, but the encrypted block shows only in
    // the frame after, hence the extra frame() before checking the text.
    ui_.click_at(toggles[1].rect.GetCenter());
    EXPECT_FALSE(chat()[0].show_ciphertext);
    EXPECT_TRUE(chat()[1].show_ciphertext);
    ui_.frame();
    EXPECT_TRUE(ui_.drawn_text_contains("SZYFROGRAM (to widzi serwer):"));
    EXPECT_TRUE(ui_.drawn_text_contains("\u2D33\u2D34\u2D35"));   // own preview's Tifinagh text
    EXPECT_FALSE(ui_.drawn_text_contains("\u2D30\u2D31\u2D32"));  // the other bubble stays closed
    // The opened bubble's lock toggle is replaced by the hide button, so one of the two lock
    // toggles remains.
    EXPECT_EQ(items_labelled("🔒##").size(), 1u);
    ASSERT_EQ(items_labelled("ukryj szyfrogram##").size(), 1u);

    ui_.click("ukryj szyfrogram");
    ui_.frame();
    EXPECT_FALSE(chat()[1].show_ciphertext);
    EXPECT_FALSE(ui_.drawn_text_contains("SZYFROGRAM"));
    EXPECT_TRUE(queued().empty());
}

TEST_F(MessageListTest, OpenButtonsQueueTheWholeAttachmentInRowOrder) {
    // The first attachment carries extra keys; the queued command must equal the whole JSON, key
    // and nonce included, not a subset.
    const json first{{"t", "file"}, {"name", "umowa.pdf"}, {"mime", "application/pdf"}, {"size", 2048u},
                     {"blob_id", "b1"}, {"key", "k"}, {"nonce", "n"}};
    const json second{{"name", "zdjecie.PNG"}, {"mime", "IMAGE/PNG"}, {"size", 1048576u}, {"blob_id", "b2"}};
    chat() = {incoming("x"), incoming("y"), own("z")};
    chat()[0].attachment = first;
    chat()[1].attachment = second;
    ui_.frames(2);
    // Sizes are formatted by magnitude: 2048 bytes gives "2 KB" with no decimal, 1048576 gives
    // "1.0 MB" with one.
    EXPECT_TRUE(ui_.drawn_text_contains("umowa.pdf · 2 KB"));
    EXPECT_TRUE(ui_.drawn_text_contains("zdjecie.PNG · 1.0 MB"));  // upper-case MIME: a file row
    EXPECT_TRUE(ui_.filled_with(IM_COL32(0xF0, 0xF2, 0xF5, 255)));
    const auto buttons = items_labelled("⬇ otwórz##");
    ASSERT_EQ(buttons.size(), 2u);

    // Clicks go bottom row first, then the top row twice; the three commands come out in click
    // order, and the repeated click is queued again, not merged.
    ui_.click_at(buttons[1].rect.GetCenter());
    ui_.click_at(buttons[0].rect.GetCenter());
    ui_.click_at(buttons[0].rect.GetCenter());
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], WorkerCommand(cmd::OpenAttachment{second}));
    EXPECT_EQ(commands[1], WorkerCommand(cmd::OpenAttachment{first}));
    EXPECT_EQ(commands[2], WorkerCommand(cmd::OpenAttachment{first}));
    // The status line is set by the open click itself, with no worker event sent back.
    EXPECT_EQ(app_.status_text, "pobieram i otwieram plik…");
}

TEST_F(MessageListTest, FirstThreeLinksAreShownAndOpened) {
    // Five URLs in text order: a, b, c, e, d. Only the first three get link buttons, and
    // "a.example/x" is cut before the closing ")." that follows it.
    chat() = {incoming("zob: https://a.example/x). http://b.example https://c.example (https://e.example "
                       "https://d.example")};
    ui_.frames(2);
    const auto links = items_labelled("🔗 ");
    ASSERT_EQ(links.size(), 3u);
    EXPECT_THAT(links[0].label, ::testing::StartsWith("🔗 https://a.example/x##"));
    EXPECT_THAT(links[2].label, ::testing::StartsWith("🔗 https://c.example##"));
    EXPECT_FALSE(ui_.drawn_text_contains("🔗https://d.example"));

    // links[1] is the middle button by vertical order, so the opened URL is the second one found,
    // http scheme kept.
    ui_.click_at(links[1].rect.GetCenter());
    EXPECT_EQ(opened_urls_, std::vector<std::string>{"http://b.example"});
}

TEST_F(MessageListTest, CaptionHidesTheTimeAndMarksFollowTheStage) {
    // While transmitting, the caption takes the place of the time, so "11:11" must be absent.
    chat() = {own("a", OutgoingStage::Transmitting, "11:11")};
    ui_.frames(2);
    EXPECT_TRUE(ui_.drawn_text_contains("TRANSMITTING…"));
    EXPECT_FALSE(ui_.drawn_text_contains("11:11"));

    std::get<OutgoingBody>(chat()[0].body).stage = OutgoingStage::Delivered;
    ui_.frame();
    EXPECT_TRUE(ui_.drawn_text_contains("11:11"));
    EXPECT_TRUE(ui_.drawn_text_contains("✓✓"));
    // Every check-mark glyph drawn in the frame, not only the first, must use the delivered blue.
    for (const auto& glyph : ui_.drawn_glyphs()) {
        if (glyph.codepoint == U'\u2713') {
            EXPECT_EQ(glyph.color, IM_COL32(0x53, 0xBD, 0xEB, 255));
        }
    }

    // The reveal's caption is empty: the time shows.
    auto revealing = incoming("czesc", "12:12");
    std::get<IncomingBody>(revealing.body).stage = IncomingStage::Reveal;
    chat() = {revealing};
    ui_.frame();
    EXPECT_TRUE(ui_.drawn_text_contains("12:12"));
}

TEST_F(MessageListTest, OwnBubbleRightWithSharpTopRightIncomingLeft) {
    chat() = {incoming("od niej"), own("ode mnie")};
    ui_.frames(2);
    const float width = ImGui::GetIO().DisplaySize.x;
    const auto mine = filled_box(kOwnFill);
    // White is also the toggle buttons' fill; the incoming bubble is the white at the left.
    const auto theirs = filled_box(kIncomingFill, 0.0f, width / 2);
    ASSERT_TRUE(mine && theirs);
    EXPECT_GT(mine->Min.x, width - 300);
    EXPECT_GT(mine->Max.x, width - 40);
    EXPECT_LT(theirs->Min.x, 40);
    EXPECT_LT(theirs->Max.x, 300);
    // Radius 2 at the own bubble's top right, 10 at its top left; mirrored for incoming.
    EXPECT_TRUE(vertex_near(kOwnFill, ImVec2(mine->Max.x, mine->Min.y + 2.0f)));
    EXPECT_FALSE(vertex_near(kOwnFill, ImVec2(mine->Min.x, mine->Min.y + 2.0f)));
    EXPECT_TRUE(vertex_near(kOwnFill, ImVec2(mine->Min.x, mine->Min.y + 10.0f)));
    EXPECT_TRUE(vertex_near(kIncomingFill, ImVec2(theirs->Min.x, theirs->Min.y + 2.0f)));
    EXPECT_FALSE(vertex_near(kIncomingFill, ImVec2(theirs->Max.x, theirs->Min.y + 2.0f)));
}

TEST_F(MessageListTest, ImageWithoutItsBytesShowsTheLoadingRow) {
    // The blob id "kot" has no bytes in the image store, so the bubble waits; the open button must
    // not appear while it does.
    chat() = {incoming("")};
    chat()[0].attachment = json{{"name", "kot.png"}, {"mime", "image/png"}, {"size", 10u}, {"blob_id", "kot"}};
    ui_.frames(2);
    EXPECT_TRUE(ui_.drawn_text_contains("🖼 pobieranie zdjęcia…"));
    EXPECT_FALSE(ui_.drawn_text_contains("⬇otwórz"));
}

// The spinner of a loading row turns in steps, so that most frames while it is on screen draw
// what the frame before drew and the window need not present them.
TEST_F(MessageListTest, TheLoadingSpinnerTurnsInStepsNotEveryFrame) {
    chat() = {incoming("")};
    chat()[0].attachment = json{{"name", "kot.png"}, {"mime", "image/png"}, {"size", 10u}, {"blob_id", "kot"}};
    // Spinner vertices are those in the spinner grey with UVs on the font atlas's white pixel,
    // which leaves out text glyphs drawn in the same grey.
    const auto arc = [&] {
        std::vector<float> out;
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        for (const ImDrawVert& v : window()->DrawList->VtxBuffer) {
            if (v.col == IM_COL32(0x66, 0x77, 0x81, 255) && v.uv.x == white.x && v.uv.y == white.y) {
                out.push_back(v.pos.x);
                out.push_back(v.pos.y);
            }
        }
        return out;
    };
    ui_.frames(2);
    int changes = 0;
    std::vector<float> last = arc();
    ASSERT_FALSE(last.empty());
    // Each step advances the clock by 1/60 s; a frame counts as a change when the spinner's vertex
    // positions differ from the previous frame.
    for (int i = 0; i < 60; ++i) {  // one second at 60 frames a second
        ui_.frame(1.0f / 60.0f);
        const std::vector<float> now = arc();
        if (now != last) ++changes;
        last = now;
    }
    // 4 to 10 changes over 60 frames means each position is held for roughly 6 to 15 frames.
    EXPECT_GE(changes, 4);
    EXPECT_LE(changes, 10);
}

// A BMP of `width` x `height` grey pixels, 24 bits, bottom-up.
std::vector<std::uint8_t> bmp(std::uint32_t width, std::uint32_t height) {
    // Rows are padded to a multiple of 4 bytes: width 400 gives 1200, width 5 gives 15 rounded up
    // to 16.
    const std::uint32_t row = (width * 3 + 3) & ~3u;
    const std::uint32_t size = 54 + row * height;
    // Filling with 0x80 makes every pixel grey; the header bytes are overwritten below.
    std::vector<std::uint8_t> out(size, 0x80);
    // Writes v little-endian over `bytes` bytes, the byte order of BMP header fields.
    const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, size, 4);
    put(6, 0, 4);
    // Pixel data starts after the 14-byte file header and the 40-byte info header, so at offset
    // 54.
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, width, 4);
    put(22, height, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(30, 0, 4);
    put(34, row * height, 4);
    put(38, 2835, 4);
    put(42, 2835, 4);
    put(46, 0, 4);
    put(50, 0, 4);
    return out;
}

// Counts texture creations through the pointer and hands back the fixed id 42, so the test can
// find the draw commands that use the texture; destroy does nothing.
class CountingUploader : public TextureUploader {
public:
    explicit CountingUploader(int* created) : created_(created) {}
    ImTextureID create(const DecodedImage&) override {
        ++*created_;
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(42));
    }
    void destroy(ImTextureID) override {}

private:
    int* created_;
};

TEST_F(MessageListTest, FetchedImageIsDrawnFittedOnceDecodedAndLabelled) {
    int created = 0;
    ImageLoaders loaders(std::make_unique<CountingUploader>(&created));
    install_image_loaders(&loaders);
    chat() = {incoming("")};
    chat()[0].attachment = json{{"name", "kot.bmp"}, {"mime", "image/bmp"}, {"size", 2048u}, {"blob_id", "kot"}};
    ui_.frames(2);
    EXPECT_TRUE(ui_.drawn_text_contains("🖼 pobieranie zdjęcia…"));

    (void)app_.images.put("kot", bmp(400, 200));
    ui_.frames(1);  // queues the decode, still loading
    EXPECT_TRUE(ui_.drawn_text_contains("🖼 pobieranie zdjęcia…"));
    // Decoding runs off the frame, so the test waits for it before the frames that upload and draw
    // the image.
    loaders.wait_for_decodes();
    ui_.frames(3);
    EXPECT_FALSE(ui_.drawn_text_contains("pobieranie"));
    EXPECT_TRUE(ui_.drawn_text_contains("kot.bmp · 2 KB"));
    // One upload across the three frames after decoding: the texture is created once and reused,
    // not once per frame.
    EXPECT_EQ(created, 1);
    std::optional<ImRect> image;
    const ImDrawList* list = window()->DrawList;
    unsigned int index = 0;
    for (const ImDrawCmd& command : list->CmdBuffer) {
        if (command.TextureId == reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(42))) {
            for (unsigned int k = 0; k < command.ElemCount; ++k) {
                // Vertices of a command are reached through the index buffer; `index` is the
                // running offset of this command's indices, and VtxOffset shifts them into the
                // shared vertex buffer.
                const ImVec2 p = list->VtxBuffer[list->IdxBuffer[static_cast<int>(index + k)] + command.VtxOffset].pos;
                if (!image) image = ImRect(p, p);
                image->Add(p);
            }
        }
        index += command.ElemCount;
    }
    ASSERT_TRUE(image);
    // Scale is min(260/400, 320/200) = 0.65, so 400 x 200 becomes 260 x 130.
    EXPECT_NEAR(image->GetWidth(), 260.0f, 1.5f);  // 400 x 200 fitted into 260 x 320, plus the
    // anti-aliased fringe of the rounded corners
    EXPECT_NEAR(image->GetHeight(), 130.0f, 1.5f);
    install_image_loaders(nullptr);
}

// A fetch that failed gives no bytes; bytes that are no image: either way the bubble stops
// waiting and offers the file to open.
TEST_F(MessageListTest, AnImageThatCannotBeFetchedOrDecodedShowsTheFileRow) {
    for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o'}}) {
        int created = 0;
        ImageLoaders loaders(std::make_unique<CountingUploader>(&created));
        install_image_loaders(&loaders);
        // The store, loaders and chat are rebuilt each round, so the second case does not see the
        // first case's bytes or decode result.
        app_.images = ImageStore();
        chat() = {incoming("")};
        chat()[0].attachment = json{{"name", "kot.png"}, {"mime", "image/png"}, {"size", 10u}, {"blob_id", "kot"}};
        (void)app_.images.put("kot", bytes);
        ui_.frames(1);
        loaders.wait_for_decodes();
        ui_.frames(2);
        EXPECT_FALSE(ui_.drawn_text_contains("pobieranie")) << bytes.size();
        EXPECT_TRUE(ui_.drawn_text_contains("kot.png · 10 B")) << bytes.size();
        EXPECT_TRUE(ui_.drawn_text_contains("otwórz")) << bytes.size();
        // No texture is created for either empty or non-image bytes.
        EXPECT_EQ(created, 0);
        install_image_loaders(nullptr);
    }
}

TEST_F(MessageListTest, OwnImageWhoseFileIsGoneShowsTheLoadingRow) {
    auto sent = own("📎 zdjecie.png");
    sent.attachment = json{{"name", "zdjecie.png"}, {"mime", "image/png"}, {"size", 5u},
                           {"path", "/nonexistent/nimbra/zdjecie.png"}};
    chat() = {sent};
    ui_.frames(2);
    EXPECT_TRUE(ui_.drawn_text_contains("🖼 pobieranie zdjęcia…"));
}

std::vector<ChatMessage> long_conversation(std::size_t count) {
    std::vector<ChatMessage> messages;
    messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "wiadomosc-" + std::to_string(i);
        // Every seventh message is long and wraps over several lines, so row heights differ and
        // the list cannot assume one height.
        if (i % 7 == 0) text += " z dluzszym tekstem, ktory zawija sie w drugiej i trzeciej linii dymka " + text;
        // Even indices are incoming and odd ones own, so the sides alternate.
        messages.push_back(i % 2 == 0 ? incoming(std::move(text)) : own(std::move(text)));
    }
    return messages;
}

TEST_F(MessageListTest, LongConversationDrawsOnlyVisibleRowsAndSticksToTheBottom) {
    chat() = long_conversation(10000);
    ui_.frames(3);
    // Only a small window of rows is laid out out of 10000, and it ends at the last message
    // because the view opens at the bottom.
    EXPECT_LT(cache_.drawn_count, 40u);
    EXPECT_GT(cache_.drawn_count, 3u);
    EXPECT_EQ(cache_.drawn_first + cache_.drawn_count, 10000u);
    EXPECT_TRUE(ui_.drawn_text_contains("wiadomosc-9999"));
    // "wiadomosc-0" appears only in message 0's text, since no other index starts with 0.
    EXPECT_FALSE(ui_.drawn_text_contains("wiadomosc-0"));
    EXPECT_FLOAT_EQ(scroll_y(), scroll_max_y());

    chat().push_back(own("nowa na dole"));
    ui_.frame();
    EXPECT_TRUE(ui_.drawn_text_contains("nowa na dole"));
    EXPECT_EQ(cache_.drawn_first + cache_.drawn_count, 10001u);
    EXPECT_FLOAT_EQ(scroll_y(), scroll_max_y());
}

TEST_F(MessageListTest, ScrolledUpTheViewStaysWhenMessagesArrive) {
    chat() = long_conversation(2000);
    ui_.frames(2);
    // Halfway up is far from both ends, so the drawn range is strictly inside the conversation.
    ImGui::SetScrollY(window(), scroll_max_y() / 2);
    ui_.frames(2);
    const std::size_t first = cache_.drawn_first;
    const float scroll = scroll_y();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first + cache_.drawn_count, 2000u);
    EXPECT_TRUE(ui_.drawn_text_contains("wiadomosc-" + std::to_string(first + 1)));

    chat().push_back(incoming("nowa"));
    ui_.frames(2);
    // The new message at the end must not move the first drawn row or the scroll offset while the
    // view is scrolled up.
    EXPECT_EQ(cache_.drawn_first, first);
    EXPECT_FLOAT_EQ(scroll_y(), scroll);
    EXPECT_FALSE(ui_.drawn_text_contains("nowa"));

    // Back at the bottom, it follows again.
    ImGui::SetScrollY(window(), scroll_max_y() + 1000.0f);
    ui_.frames(2);
    chat().push_back(incoming("jeszcze"));
    ui_.frames(1);
    EXPECT_TRUE(ui_.drawn_text_contains("jeszcze"));
    EXPECT_FLOAT_EQ(scroll_y(), scroll_max_y());
}

TEST_F(MessageListTest, ContextKeepsItsOwnCache) {
    chat() = long_conversation(500);
    // This overload gets no cache from the fixture, so drawing the tail correctly shows it keeps
    // one of its own between frames.
    ui_.set_view([this] { message_list_scroll(app_, *app_.open_chat); });
    ui_.frames(3);
    EXPECT_TRUE(ui_.drawn_text_contains("wiadomosc-499"));
    EXPECT_FALSE(ui_.drawn_text_contains("wiadomosc-0"));
}

}  // namespace
}  // namespace nimbra::ui
