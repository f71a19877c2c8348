/*
 * Checks the pure functions that turn a chat message and its attachment JSON into what a bubble
 * shows: size texts and attachment labels, the rule that picks an image source, link collection
 * from body text, stage captions and marks, and the assembled bubble_view. Most tests are tables
 * of cases fed to one function, with the case name streamed into each failure so a broken row can
 * be found. BubbleImageTest gives the image tests their own temporary folder holding a real file,
 * plus a map of already fetched blob bytes keyed by blob id. The last group checks that
 * bubble_view combines body text, label, image and loading flag from one ChatMessage.
 */
#include "app/bubble.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using nlohmann::json;

// ---- size texts -----------------------------------------------------------------------------

TEST(SizeText, UnitsAndRounding) {
    struct Case {
        std::uint64_t size;
        const char* text;
    };
    // Below 1024 the size prints as whole bytes, and below 1048576 as whole KB rounded half to
    // even: 1536 / 1024 = 1.5 gives 2 and 2560 / 1024 = 2.5 also gives 2. Because of this, 1048575
    // reads "1024 KB" rather than moving up to MB. From 1048576 up, MB carries one decimal and
    // there is no larger unit, so 1073741824 reads "1024.0 MB".
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "2 KB"},   // 1.5: tie to the even neighbour
        {2560, "2 KB"},   // 2.5: tie to the even neighbour
        {3584, "4 KB"},   // 3.5
        {1535, "1 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1310720, "1.2 MB"},   // exactly 1.25: tie to even
        {1415578, "1.4 MB"},   // 1.35000038...: just above 1.35
        {1415577, "1.3 MB"},   // 1.34999942...: just below
        {1101005, "1.1 MB"},   // 1.05000019...
        {1073741824, "1024.0 MB"},
    };
    // The size is streamed into the failure so the failing row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(size_text(c.size), c.text) << c.size;
    }
}

TEST(AttachmentLabel, NameAndSizeFallbacks) {
    struct Case {
        const char* name;
        json attachment;
        const char* label;
    };
    // Only a JSON integer of zero or more counts as a size; either signedness is accepted. A
    // negative value, any floating value (even 2048.0 or 2e3, which the parser stores as floating)
    // or a string falls back to 0 B. The name must be a JSON string, and an empty one is kept as
    // it is. A missing or non-string name becomes "plik". An array or null still gets a label
    // built from both fallbacks.
    const Case cases[] = {
        {"plain", json{{"name", "a.pdf"}, {"size", 1024u}}, "a.pdf \u00B7 1 KB"},
        {"signed integer", json{{"name", "a"}, {"size", 5}}, "a \u00B7 5 B"},
        {"parsed", json::parse(R"({"name":"r.zip","size":1048576})"), "r.zip \u00B7 1.0 MB"},
        {"missing size", json{{"name", "a"}}, "a \u00B7 0 B"},
        {"negative size", json::parse(R"({"name":"a","size":-5})"), "a \u00B7 0 B"},
        {"fractional size", json::parse(R"({"name":"a","size":2048.5})"), "a \u00B7 0 B"},
        {"integral float", json::parse(R"({"name":"a","size":2048.0})"), "a \u00B7 0 B"},
        {"exponent", json::parse(R"({"name":"a","size":2e3})"), "a \u00B7 0 B"},
        {"string size", json{{"name", "a"}, {"size", "2048"}}, "a \u00B7 0 B"},
        {"missing name", json{{"size", 1u}}, "plik \u00B7 1 B"},
        {"name not a string", json{{"name", 7}, {"size", 1u}}, "plik \u00B7 1 B"},
        {"empty name kept", json{{"name", ""}, {"size", 1u}}, " \u00B7 1 B"},
        {"not an object", json::array({1, 2}), "plik \u00B7 0 B"},
        {"null", json(nullptr), "plik \u00B7 0 B"},
    };
    for (const auto& c : cases) {
        // The label is compared as an optional so that a present-but-wrong label and a missing
        // label fail differently.
        EXPECT_EQ(attachment_label(c.attachment), std::optional<std::string>(c.label)) << c.name;
    }
    // Only the absence of an attachment yields no label; a JSON null still yields the fallback
    // label above.
    EXPECT_EQ(attachment_label(std::nullopt), std::nullopt);
}

// ---- image rule -----------------------------------------------------------------------------

class BubbleImageTest : public ::testing::Test {
protected:
    // The folder name joins the run's random seed and the test's name, so concurrent runs and
    // separate tests never share a folder.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("nimbra-bubble-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        photo_ = (folder_ / "photo.png").string();
        // Only a regular file has to exist at this path; its three bytes are not a real image and
        // are never checked.
        std::ofstream(photo_) << "png";
        // These are bytes already fetched for blob "blob-1". The entry under the empty key lets
        // RuleTable show that an empty blob_id is still looked up rather than rejected.
        images_["blob-1"] = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
        images_[""] = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{4});
    }
    // remove_all also clears anything a test left behind, such as the photo it deleted.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::string photo_;
    // Blob bytes are held through shared pointers, so BlobBytesAreSharedNotCopied can compare
    // addresses.
    std::unordered_map<std::string, ImageBytes> images_;
};

TEST_F(BubbleImageTest, OwnExistingFileIsReadFromItsPath) {
    const json sent{{"name", "photo.png"}, {"mime", "image/png"}, {"size", 3u}, {"path", photo_}};
    const auto state = bubble_image(sent, AttachmentOrigin::Own, images_);
    EXPECT_EQ(state, (BubbleImageState{FileImage{"file://" + photo_}, false}));
}

// Once the file is gone and there is no blob_id to fall back on, the bubble stays in loading with
// no image.
TEST_F(BubbleImageTest, OwnFileDeletedShowsLoadingForGood) {
    const json sent{{"name", "photo.png"}, {"mime", "image/png"}, {"path", photo_}};
    std::filesystem::remove(photo_);
    EXPECT_EQ(bubble_image(sent, AttachmentOrigin::Own, images_), (BubbleImageState{NoImage{}, true}));
}

// For a received attachment the path is skipped entirely. With a known blob the bytes are shown;
// without one the result is the same no-image, loading state as a missing file.
TEST_F(BubbleImageTest, ReceivedPathIsNeverRead) {
    // The sender names a file that exists on this machine; the bubble must not load it.
    const json received{{"mime", "image/png"}, {"path", photo_}, {"blob_id", "blob-1"}};
    // Only the variant kind is asserted here; the exact uri is covered by
    // BlobBytesAreSharedNotCopied.
    const auto state = bubble_image(received, AttachmentOrigin::Received, images_);
    ASSERT_TRUE(std::holds_alternative<BytesImage>(state.image));
    const json received_no_blob{{"mime", "image/png"}, {"path", photo_}};
    EXPECT_EQ(bubble_image(received_no_blob, AttachmentOrigin::Received, images_), (BubbleImageState{NoImage{}, true}));
}

// /dev/zero and a directory both fail the regular-file check and fall through to the blob step.
// With no blob_id there, the result is no image and loading.
TEST_F(BubbleImageTest, NonRegularPathFallsThrough) {
    const json sent{{"mime", "image/png"}, {"path", "/dev/zero"}};
    EXPECT_EQ(bubble_image(sent, AttachmentOrigin::Own, images_), (BubbleImageState{NoImage{}, true}));
    const json folder{{"mime", "image/png"}, {"path", folder_.string()}};
    EXPECT_EQ(bubble_image(folder, AttachmentOrigin::Own, images_), (BubbleImageState{NoImage{}, true}));
}

TEST_F(BubbleImageTest, BlobBytesAreSharedNotCopied) {
    const json received{{"mime", "image/jpeg"}, {"blob_id", "blob-1"}};
    const auto state = bubble_image(received, AttachmentOrigin::Received, images_);
    const auto* bytes = std::get_if<BytesImage>(&state.image);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->uri, "bytes://nimbra/blob-1");
    EXPECT_EQ(bytes->bytes.get(), images_["blob-1"].get());
    EXPECT_FALSE(state.loading);
}

// An attachment is an image only when its mime is a string that starts with lowercase "image/",
// and a bare "image/" counts. Anything else gives no image and loading false, whatever blob it
// names. For images, an own attachment with a usable string path to a regular file wins. Failing
// that, a string blob_id found in the map gives bytes. Otherwise the result is no image with
// loading true.
TEST_F(BubbleImageTest, RuleTable) {
    struct Case {
        const char* name;
        json attachment;
        AttachmentOrigin origin;
        // An empty uri in a case stands for an expected NoImage.
        std::string uri;  // empty: NoImage
        bool loading;
    };
    const Case cases[] = {
        {"empty path tries the blob", {{"mime", "image/png"}, {"path", ""}, {"blob_id", "blob-1"}},
         AttachmentOrigin::Own, "bytes://nimbra/blob-1", false},
        {"empty blob id is looked up", {{"mime", "image/gif"}, {"blob_id", ""}}, AttachmentOrigin::Received,
         "bytes://nimbra/", false},
        {"blob not fetched yet", {{"mime", "image/png"}, {"blob_id", "blob-2"}}, AttachmentOrigin::Received, "",
         true},
        {"blob id not a string", {{"mime", "image/png"}, {"blob_id", 1}}, AttachmentOrigin::Received, "", true},
        {"path not a string", {{"mime", "image/png"}, {"path", 1}, {"blob_id", "blob-1"}}, AttachmentOrigin::Own,
         "bytes://nimbra/blob-1", false},
        {"upper-case mime is a file", {{"mime", "IMAGE/PNG"}, {"blob_id", "blob-1"}}, AttachmentOrigin::Received,
         "", false},
        {"bare image/ prefix", {{"mime", "image/"}, {"blob_id", "blob-1"}}, AttachmentOrigin::Received,
         "bytes://nimbra/blob-1", false},
        {"short mime", {{"mime", "image"}, {"blob_id", "blob-1"}}, AttachmentOrigin::Received, "", false},
        {"mime not a string", {{"mime", 3}, {"blob_id", "blob-1"}}, AttachmentOrigin::Received, "", false},
        {"no mime", {{"blob_id", "blob-1"}}, AttachmentOrigin::Received, "", false},
        {"pdf", {{"mime", "application/pdf"}, {"blob_id", "blob-1"}}, AttachmentOrigin::Received, "", false},
        {"not an object", json::array({"image/png"}), AttachmentOrigin::Received, "", false},
    };
    for (const auto& c : cases) {
        const auto state = bubble_image(c.attachment, c.origin, images_);
        EXPECT_EQ(state.loading, c.loading) << c.name;
        if (c.uri.empty()) {
            EXPECT_TRUE(std::holds_alternative<NoImage>(state.image)) << c.name;
        } else {
            const auto* bytes = std::get_if<BytesImage>(&state.image);
            // This is an ASSERT because dereferencing a null bytes pointer on the next line would
            // crash the run.
            ASSERT_NE(bytes, nullptr) << c.name;
            EXPECT_EQ(bytes->uri, c.uri) << c.name;
        }
    }
    // A missing attachment yields a default-constructed state, unlike the JSON array case above.
    EXPECT_EQ(bubble_image(std::nullopt, AttachmentOrigin::Own, images_), BubbleImageState{});
}

// ---- links ----------------------------------------------------------------------------------

TEST(CollectLinks, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        {"closing parenthesis and full stop trimmed", "zobacz https://example.com/a).", {"https://example.com/a"}},
        {"every trailing mark trimmed", "https://example.com/x]>;,.)", {"https://example.com/x"}},
        {"11 bytes is a link", "http://a.bc", {"http://a.bc"}},
        {"10 bytes is not", "http://a.b", {}},
        {"10 bytes after trimming is not", "http://a.b)", {}},
        {"leading parenthesis", "(https://example.com)", {}},
        {"upper-case scheme", "HTTPS://EXAMPLE.COM", {}},
        {"other schemes", "ftp://example.com/file mailto:someone@example.com", {}},
        {"bare schemes", "https:// http://", {}},
        {"text order, several white spaces",
         "a\thttps://one.example\n\nhttp://two.example\r\nhttps://three.example",
         {"https://one.example", "http://two.example", "https://three.example"}},
        {"no-break and ideographic spaces split",
         "https://one.example\u00A0https://two.example\u3000https://three.example\u2028x",
         {"https://one.example", "https://two.example", "https://three.example"}},
        {"next line and narrow no-break space split", "https://one.example\u0085https://two.example\u202F",
         {"https://one.example", "https://two.example"}},
        {"zero-width space does not split", "https://one.example\u200Bhttps://two.example",
         {"https://one.example\u200Bhttps://two.example"}},
        {"cut body keeps its ellipsis", "x https://example.com/very-long\u2026", {"https://example.com/very-long\u2026"}},
        {"malformed UTF-8 stays in its piece", std::string("https://bad.example/\xC3") + " x",
         {std::string("https://bad.example/\xC3")}},
        {"only white space", " \t\u3000 ", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_links(c.text), c.links) << c.name;
    }
}

// Collection itself has no cap; the limit applies only when the bubble shows the links.
TEST(CollectLinks, FourLinksAllCollected) {
    const auto links = collect_links("https://a.example https://b.example https://c.example https://d.example");
    ASSERT_EQ(links.size(), 4u);  // the bubble itself shows the first kShownLinks of them
    EXPECT_EQ(links[3], "https://d.example");
    EXPECT_EQ(kShownLinks, 3u);
}

// ---- caption and mark -----------------------------------------------------------------------

OutgoingBody own_in(OutgoingStage stage) {
    // Every test using this body sees text "hej" and a preview with ciphertext "AA BB", two
    // Tifinagh letters, an empty message id and size 3.
    OutgoingBody body;
    body.text = "hej";
    body.preview = SealPreview{"AA BB", "\u2D30\u2D31", {}, 3};
    body.stage = stage;
    return body;
}

IncomingBody incoming_in(IncomingStage stage) {
    // The incoming body carries Tifinagh, ciphertext and text at once, so each stage can show a
    // different one of them.
    IncomingBody body;
    body.tifinagh = "\u2D32\u2D33";
    body.ciphertext = "CC DD";
    body.text = "czesc";
    body.stage = stage;
    return body;
}

TEST(BubbleCaption, PerStage) {
    struct Case {
        ChatMessageBody body;
        std::optional<BubbleCaption> caption;
        BubbleMark mark;
    };
    // Own stages before Sent carry a Brand caption and no mark, and Encrypting and Morphing share
    // one caption. Sent and Delivered drop the caption for a ✓ (Muted) or ✓✓ (Delivered) mark.
    // Incoming bodies never get a mark. Reveal keeps an empty caption, which is not the same as
    // Plain's missing one.
    const Case cases[] = {
        {own_in(OutgoingStage::Encrypting), BubbleCaption{"🔒 ENCRYPTING", StageTone::Brand}, {}},
        {own_in(OutgoingStage::Morphing), BubbleCaption{"🔒 ENCRYPTING", StageTone::Brand}, {}},
        {own_in(OutgoingStage::Ciphertext), BubbleCaption{"CIPHERTEXT", StageTone::Brand}, {}},
        {own_in(OutgoingStage::Tifinagh), BubbleCaption{"TIFINAGH", StageTone::Brand}, {}},
        {own_in(OutgoingStage::Transmitting), BubbleCaption{"TRANSMITTING…", StageTone::Brand}, {}},
        {own_in(OutgoingStage::Sent), std::nullopt, {"✓", MarkTone::Muted}},
        {own_in(OutgoingStage::Delivered), std::nullopt, {"✓✓", MarkTone::Delivered}},
        {incoming_in(IncomingStage::Incoming), BubbleCaption{"← incoming", StageTone::Brand}, {}},
        {incoming_in(IncomingStage::Tifinagh), BubbleCaption{"TIFINAGH", StageTone::Brand}, {}},
        {incoming_in(IncomingStage::Ciphertext), BubbleCaption{"CIPHERTEXT", StageTone::Brand}, {}},
        {incoming_in(IncomingStage::Authenticated), BubbleCaption{"AUTHENTICATED ✓", StageTone::Accent}, {}},
        {incoming_in(IncomingStage::Reveal), BubbleCaption{"", StageTone::Accent}, {}},
        {incoming_in(IncomingStage::Plain), std::nullopt, {}},
        {incoming_in(IncomingStage::Failed),
         BubbleCaption{"⚠ MESSAGE COULD NOT BE AUTHENTICATED", StageTone::Alarm}, {}},
    };
    for (const auto& c : cases) {
        // The stage is turned into an int only for the failure message, and the variant index
        // there tells which body alternative failed.
        const auto stage = std::visit([](const auto& b) { return static_cast<int>(b.stage); }, c.body);
        EXPECT_EQ(bubble_caption(c.body), c.caption) << "own " << c.body.index() << " stage " << stage;
        EXPECT_EQ(bubble_mark(c.body), c.mark) << "own " << c.body.index() << " stage " << stage;
    }
}

// ---- the whole bubble -----------------------------------------------------------------------

TEST(BubbleView, OwnAndIncomingValues) {
    // With an empty image map, no bubble in this test can resolve a blob.
    const std::unordered_map<std::string, ImageBytes> images;

    // The pdf attachment is not an image, so loading stays false; the trailing true is passed
    // through as show_ciphertext.
    ChatMessage own{"12:34", own_in(OutgoingStage::Sent), json{{"name", "a.pdf"}, {"size", 10u}}, true};
    auto view = bubble_view(own, images);
    EXPECT_TRUE(view.own);
    EXPECT_FALSE(view.sync);
    EXPECT_EQ(view.body_text, "hej");
    EXPECT_EQ(view.time, "12:34");
    EXPECT_EQ(view.tifinagh, "\u2D30\u2D31");
    EXPECT_TRUE(view.show_ciphertext);
    EXPECT_EQ(view.attachment_label, "a.pdf \u00B7 10 B");
    EXPECT_FALSE(view.loading);

    // A view reads its texts from its message, which outlives it.
    auto no_preview = own_in(OutgoingStage::Sent);
    // Without a preview there are no Tifinagh letters, so the view shows an empty string.
    no_preview.preview.reset();
    const ChatMessage unsealed{"", no_preview, std::nullopt, false};
    EXPECT_EQ(bubble_view(unsealed, images).tifinagh, "");

    auto copy = incoming_in(IncomingStage::Plain);
    // The sync flag comes from the incoming body and ends up on the view.
    copy.sync = true;
    const ChatMessage synced{"09:00", copy, std::nullopt, false};
    view = bubble_view(synced, images);
    EXPECT_FALSE(view.own);
    EXPECT_TRUE(view.sync);
    EXPECT_EQ(view.body_text, "czesc");
    EXPECT_EQ(view.tifinagh, "\u2D32\u2D33");
    EXPECT_EQ(view.attachment_label, std::nullopt);
}

TEST(BubbleView, LongBodyIsCutAndItsLinkKeepsTheEllipsis) {
    auto body = incoming_in(IncomingStage::Plain);
    // The body is 7 + 20 + 200 = 227 characters, so the view cuts it to 120 and appends "…".
    body.text = "zobacz https://example.com/" + std::string(200, 'a');
    const ChatMessage message{"", body, std::nullopt, false};
    const auto view = bubble_view(message, {});
    // Links are collected from the cut text, which is why the trailing ellipsis ends up inside the
    // link.
    const auto links = collect_links(view.body_text);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].ends_with("\u2026")) << links[0];
    EXPECT_EQ(links[0].size(), 120 - 7 + 3);  // 113 ASCII characters after "zobacz ", then "…"
}

TEST(BubbleView, ReceivedImageWithLocalPathWaitsForItsBlob) {
    const auto path = std::filesystem::temp_directory_path().string();
    // Blob "b" is not in the empty map, and the local path is never used for a received
    // attachment.
    ChatMessage received{"", incoming_in(IncomingStage::Plain),
                         json{{"mime", "image/png"}, {"path", path + "/x.png"}, {"blob_id", "b"}}, false};
    const auto view = bubble_view(received, {});
    EXPECT_TRUE(view.loading);
    EXPECT_TRUE(std::holds_alternative<NoImage>(view.image));
}

}  // namespace
}  // namespace nimbra
