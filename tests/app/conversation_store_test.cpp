/*
 * Tests how the messenger application object keeps conversations: its start-up values, how
 * append_message stamps, orders and saves messages, and which messages and counts reach the
 * per-user history file. It also covers how messages convert to stored records and back, how image
 * attachments are requested and cached, and how a loaded history is restored. The Store fixture
 * points APPDATA at a temporary folder so history files land there. Its helpers wait for the
 * background history saver to go idle before reading the disk, because saves are handed to that
 * saver. attach_worker replaces the worker link with channels whose command end the test drains,
 * to see exactly what the application sent.
 */
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history.hpp"
#include "app/local_files.hpp"
#include "app/messenger_app.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::ScopedEnv;
using nimbra::testing::TempDir;

// Held as a std::string so it can serve as a map key and appear in map literals.
const std::string kDemo(kDemoChat);

// Conversion to stored records keeps only the ciphertext and tifinagh texts of a preview; the id
// and size are left out of the record, and a restore gives size 0.
SealPreview preview(std::string ciphertext, std::string tifinagh) {
    return SealPreview{.ciphertext = std::move(ciphertext), .tifinagh = std::move(tifinagh), .message_id = {}, .size = 9};
}

// The middle values (0.3f and 0) differ from the 0.0f and 2 that a restore produces, so the
// round-trip tests show these values are not stored.
OutgoingBody own(OutgoingStage stage, std::string text, std::optional<SealPreview> p = preview("0A", "ⴰ")) {
    return OutgoingBody{std::move(text), std::move(p), 0.3f, true, 0, stage};
}

// The stored text is the shown text when there is one, and otherwise the pending text.
IncomingBody incoming(std::optional<std::string> text, std::optional<std::string> pending, bool sync = false) {
    return IncomingBody{"ⴳⴷ", "FF 00", std::move(text), std::move(pending), 0.2f, 0, IncomingStage::Tifinagh, sync};
}

// A stored record with every field defaulted, for short designated initializers.
struct Rec {
    bool mine = false;
    std::string text = {};
    std::string tifinagh = {};
    std::string ciphertext = {};
    std::string time = "08:00";
    bool sync = false;
    bool delivered = false;
    std::optional<nlohmann::json> attachment = std::nullopt;
    // The implicit conversion lets a Rec stand wherever a StoredMsg is expected, in vectors and
    // comparisons. Its field order must match StoredMsg's constructor.
    operator StoredMsg() const { return StoredMsg{mine, text, tifinagh, ciphertext, time, sync, delivered, attachment}; }
};

ChatMessage message(ChatMessageBody body, std::optional<nlohmann::json> attachment = std::nullopt) {
    // show_ciphertext is true here, unlike the false that append and restore give, and a stored
    // record has no such field.
    return ChatMessage{.time = "09:05", .body = std::move(body), .attachment = std::move(attachment), .show_ciphertext = true};
}

nlohmann::json image(std::string blob_id) {
    // The lower-case "image/" mime type is what image_attachment_of accepts, and blob_id is the
    // key that image requests are deduplicated on.
    return nlohmann::json{{"t", "file"}, {"name", "kot.png"}, {"mime", "image/png"}, {"size", 3}, {"blob_id", std::move(blob_id)},
                          {"key", "a2V5"}, {"nonce", "bm9uY2U="}};
}

// An application object as start-up makes it, on real Olm accounts, with the per-user files in a
// folder of this test only.
class Store : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the folder exists and APPDATA points at it before
    // the application object is made. Destruction runs in reverse: the application object goes
    // first, then the environment is restored, then the folder is removed.
    TempDir root_;
    ScopedEnv appdata_{"APPDATA", root_.path().c_str()};
    MessengerApp app_ = *make_messenger_app(std::nullopt);

    // Each of these first waits until every history handed to the saver is written.
    [[nodiscard]] bool history_written(std::string_view user) const {
        // Without this wait, a save still queued in the saver could land after the check.
        app_.history_saver->wait_idle();
        return std::filesystem::exists(history_file_path(user));
    }
    [[nodiscard]] std::optional<StoredHistory> saved_history(std::string_view user) const {
        app_.history_saver->wait_idle();
        auto loaded = load_history(user);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }
    [[nodiscard]] std::size_t files_in_data_dir() const {
        app_.history_saver->wait_idle();
        // The per-user files live in this folder under APPDATA.
        const auto dir = root_.path() / "NimbraMessenger";
        if (!std::filesystem::exists(dir)) return 0;
        // Counts every entry, so even an empty created folder would show up only as its contents,
        // and a missing folder counts as 0.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    // The GUI's end of a worker link whose other end the test reads.
    Receiver<WorkerCommand> attach_worker() {
        auto [commands_tx, commands_rx] = make_channel<WorkerCommand>();
        auto [events_tx, events_rx] = make_channel<WorkerEvent>();
        // Nothing is ever sent on events_tx; only the command end matters to these tests.
        app_.worker_link = WorkerLink{std::move(commands_tx), std::move(events_rx), {}};
        return std::move(commands_rx);
    }
};

// Collects commands in arrival order until try_recv yields anything other than a command, such as
// an empty or closed channel.
std::vector<WorkerCommand> drain(const Receiver<WorkerCommand>& rx) {
    std::vector<WorkerCommand> got;
    for (;;) {
        auto v = rx.try_recv();
        if (auto* c = std::get_if<WorkerCommand>(&v)) {
            got.push_back(std::move(*c));
        } else {
            return got;
        }
    }
}

// ---- the application object ----------------------------------------------------------------

TEST(MakeMessengerApp, InitialValuesAndFreshDemoIdentities) {
    auto made = make_messenger_app(std::nullopt);
    ASSERT_TRUE(made);
    const MessengerApp& app = *made;
    EXPECT_EQ(app.form_server, "http://127.0.0.1:8080");
    EXPECT_EQ(app.form_username, "");
    EXPECT_FALSE(app.resume_pending);
    EXPECT_EQ(app.form_device_name, "WINDOWS-PC");
    EXPECT_EQ(app.status_text, "niepołączony");
    EXPECT_FALSE(app.worker_link);
    EXPECT_FALSE(app.demo_session_ready);
    EXPECT_TRUE(app.demo_sender_sessions.empty());
    EXPECT_EQ(app.message_seq, 0u);
    EXPECT_EQ(app.clock, 0.0f);
    EXPECT_EQ(app.animation_mode, AnimationMode::Full);
    EXPECT_EQ(app.network_mode, NetworkMode::Network);
    EXPECT_EQ(app.cipher_mode, CipherMode::Standard);

    for (const Uuid& id : {app.demo_sender_device_id, app.demo_receiver_device_id}) {
        // The high nibble of byte 6 is the UUID version and the top two bits of byte 8 are the
        // variant, following the RFC 4122 layout.
        EXPECT_EQ(id.bytes[6] >> 4, 4) << id.to_string();       // version 4
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80) << id.to_string();  // RFC 4122 variant
    }
    EXPECT_NE(app.demo_sender_device_id, app.demo_receiver_device_id);
    EXPECT_NE(app.demo_sender.identity_keys().curve25519, app.demo_receiver.identity_keys().curve25519);

    // A second object gets new identities, so the demo ids and accounts are made on each call
    // rather than fixed.
    auto again = make_messenger_app(std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_NE(again->demo_sender_device_id, app.demo_sender_device_id);
}

TEST(MakeMessengerApp, LastUserFillsTheFormAndMakesAResumeDue) {
    auto made = make_messenger_app("ola");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->form_username, "ola");
    EXPECT_TRUE(made->resume_pending);
}

// ---- append and save -------------------------------------------------------------------------

TEST_F(Store, AppendStampsTheLocalTimeAndRaisesRecency) {
    app_.append_message("bob", own(OutgoingStage::Sent, "a"), std::nullopt);
    app_.append_message("ala", incoming(std::nullopt, "b"), image("x"));
    app_.append_message("bob", own(OutgoingStage::Sent, "c"), std::nullopt);
    EXPECT_EQ(app_.message_seq, 3u);
    // Each append raises message_seq by one, and the conversation's recency takes the new value.
    // "ala" got 2, while "bob" was appended at 1 and 3 and ends at 3.
    EXPECT_EQ(app_.recency.at("ala"), 2u);
    EXPECT_EQ(app_.recency.at("bob"), 3u);
    ASSERT_EQ(app_.chats.at("bob").size(), 2u);
    const ChatMessage& m = app_.chats.at("ala").front();
    // The stamp is a 24-hour HH:MM in local time.
    EXPECT_TRUE(std::regex_match(m.time, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]"))) << m.time;
    EXPECT_FALSE(m.show_ciphertext);
    EXPECT_EQ(m.attachment, image("x"));
}

TEST_F(Store, NothingIsWrittenWithoutAUserName) {
    app_.append_message("bob", own(OutgoingStage::Sent, "a"), std::nullopt);
    app_.unread_counts["bob"] = 1;
    app_.save_history();
    // The data folder is left with no entries at all when there is no user name.
    EXPECT_EQ(files_in_data_dir(), 0u);
}

TEST_F(Store, TheDemoConversationIsNeverWrittenButItsUnreadCountIs) {
    app_.form_username = "jan";
    app_.append_message(kDemo, own(OutgoingStage::Sent, "demo"), std::nullopt, MessageSource::Demo);
    // An append from the demo source in the demo conversation writes no file.
    EXPECT_FALSE(history_written("jan"));

    app_.unread_counts[kDemo] = 2;
    app_.unread_counts["bob"] = 1;
    app_.append_message("bob", incoming("hi", std::nullopt), std::nullopt);
    auto loaded = saved_history("jan");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->conversations.size(), 1u);
    EXPECT_TRUE(loaded->conversations.contains("bob"));
    // The unread map is written whole, including the demo key, while the conversations hold only
    // "bob".
    EXPECT_EQ(loaded->unread, (std::unordered_map<std::string, std::uint32_t>{{kDemo, 2}, {"bob", 1}}));
}

TEST_F(Store, InTheDemoConversationOnlyTheDemosOwnMessagesAreLeftOut) {
    app_.form_username = "jan";
    app_.append_message(kDemo, own(OutgoingStage::Sent, "z demo"), std::nullopt, MessageSource::Demo);
    app_.append_message(kDemo, incoming("od serwera", std::nullopt), std::nullopt);
    app_.append_message(kDemo, incoming(std::nullopt, "odebrane w demo"), std::nullopt, MessageSource::Demo);
    auto loaded = saved_history("jan");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->conversations.contains(kDemo));
    // Only the message from the default source survives. Both demo-source messages are dropped,
    // whether own or incoming.
    const std::vector<StoredMsg> expected{Rec{.mine = false, .text = "od serwera", .tifinagh = "ⴳⴷ",
                                              .ciphertext = "FF 00", .time = app_.chats.at(kDemo)[1].time}};
    EXPECT_EQ(loaded->conversations.at(kDemo), expected);
}

TEST_F(Store, AnEmptyApplicationWritesEmptyMaps) {
    app_.form_username = "jan";
    app_.save_history();
    auto loaded = saved_history("jan");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, StoredHistory{});
    // This is the exact file text of an empty history.
    EXPECT_EQ(write_stored_history(*loaded), R"({"conversations":{},"unread":{}})");
}

TEST_F(Store, ABatchWritesOnceAtItsEndWithEverythingInOrder) {
    app_.form_username = "jan";
    {
        HistorySaveBatch outer(app_);
        {
            HistorySaveBatch inner(app_);
            for (int i = 0; i < 3; ++i) app_.append_message("bob", incoming(std::to_string(i), std::nullopt), std::nullopt);
        }
        // An append during a batch only marks a save as due; the save happens once, when the
        // outermost batch ends.
        EXPECT_FALSE(history_written("jan"));  // only the outermost batch saves
        app_.append_message("ala", own(OutgoingStage::Sent, "3"), std::nullopt);
        EXPECT_FALSE(history_written("jan"));
    }
    auto loaded = saved_history("jan");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->conversations.at("bob").size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded->conversations.at("bob")[i].text, std::to_string(i));
    EXPECT_EQ(loaded->conversations.at("ala").at(0).text, "3");
    // After the batch, history_save_due is cleared and history_save_hold is back to 0, so later
    // appends save at once again.
    EXPECT_FALSE(app_.history_save_due);
    EXPECT_EQ(app_.history_save_hold, 0);

    // Appends outside a batch save at once again; a batch of demo messages saves nothing.
    std::filesystem::remove(history_file_path("jan"));
    {
        HistorySaveBatch batch(app_);
        app_.append_message(kDemo, own(OutgoingStage::Sent, "d"), std::nullopt, MessageSource::Demo);
    }
    // A batch whose only append comes from the demo source leaves no save due, so no file appears.
    EXPECT_FALSE(history_written("jan"));
    app_.append_message("ala", own(OutgoingStage::Sent, "4"), std::nullopt);
    EXPECT_TRUE(history_written("jan"));
}

// ---- conversions -----------------------------------------------------------------------------

TEST(StoredMsgs, OwnMessagesByStage) {
    // Covers stage values 0 through 6. Only Delivered sets the stored delivered flag; the text,
    // preview texts and attachment are kept at every stage.
    for (int s = 0; s <= 6; ++s) {
        const auto stage = static_cast<OutgoingStage>(s);
        const auto stored = to_stored_msgs({message(own(stage, "tekst"), image("b1"))});
        ASSERT_EQ(stored.size(), 1u);
        const StoredMsg expected = Rec{.mine = true, .text = "tekst", .tifinagh = "ⴰ", .ciphertext = "0A", .time = "09:05",
                                 .sync = false, .delivered = stage == OutgoingStage::Delivered, .attachment = image("b1")};
        EXPECT_EQ(stored[0], expected) << "stage " << s;
    }
}

TEST(StoredMsgs, TheTextsEachBodyStores) {
    struct Case {
        const char* name;
        ChatMessageBody body;
        Rec expected;
    };
    const Case cases[] = {
        {"own without preview", own(OutgoingStage::Tifinagh, "t", std::nullopt),
         {.mine = true, .text = "t", .tifinagh = "", .ciphertext = "", .time = "09:05"}},
        {"incoming waiting for its reveal", incoming(std::nullopt, "pending"),
         Rec{.mine = false, .text = "pending", .tifinagh = "ⴳⴷ", .ciphertext = "FF 00", .time = "09:05"}},
        {"shown text wins over a pending one", incoming("shown", "pending"),
         Rec{.mine = false, .text = "shown", .tifinagh = "ⴳⴷ", .ciphertext = "FF 00", .time = "09:05"}},
        {"failed incoming has no text", incoming(std::nullopt, std::nullopt, true),
         Rec{.mine = false, .text = "", .tifinagh = "ⴳⴷ", .ciphertext = "FF 00", .time = "09:05", .sync = true}},
    };
    for (const auto& c : cases) {
        const std::vector<ChatMessage> messages{message(c.body)};
        // The copy shows that to_stored_msgs leaves its input unchanged.
        const auto copy = messages;
        EXPECT_EQ(to_stored_msgs(messages), std::vector<StoredMsg>{StoredMsg(c.expected)}) << c.name;
        EXPECT_EQ(messages, copy) << c.name;
    }
}

TEST(StoredMsgs, RestoredInTheirEndStagesAtLevelNone) {
    std::vector<StoredMsg> stored{
        Rec{.mine = true, .text = "own", .tifinagh = "", .ciphertext = "", .time = "10:00", .delivered = false},
        Rec{.mine = true, .text = "own2", .tifinagh = "ⴰ", .ciphertext = "0A", .time = "10:01", .delivered = true,
         .attachment = nlohmann::json{{"name", "a.txt"}, {"path", "/tmp/a.txt"}}},
        Rec{.mine = false, .text = "in", .tifinagh = "ⴳ", .ciphertext = "FF", .time = "10:02", .sync = true},
    };
    std::uint64_t seq = 40;
    const auto shown = stored_to_display_msgs(stored, seq);
    // Each restored message takes the next sequence number, so three messages move seq from 40 to
    // 43.
    EXPECT_EQ(seq, 43u);
    ASSERT_EQ(shown.size(), 3u);
    const SealPreview empty_preview{.ciphertext = "", .tifinagh = "", .message_id = {}, .size = 0};
    // An own record without preview texts comes back with an all-empty preview and in stage Sent.
    // Its delivered flag picks Delivered instead, as the next message shows.
    EXPECT_EQ(shown[0], (ChatMessage{"10:00", OutgoingBody{"own", empty_preview, 0.0f, true, 2, OutgoingStage::Sent},
                                     std::nullopt, false}));
    EXPECT_EQ(shown[1].attachment, stored[1].attachment);
    EXPECT_EQ(std::get<OutgoingBody>(shown[1].body).stage, OutgoingStage::Delivered);
    // An incoming record comes back in stage Plain with its text already shown and no pending
    // text.
    EXPECT_EQ(shown[2], (ChatMessage{"10:02", IncomingBody{"ⴳ", "FF", "in", std::nullopt, 0.0f, 2, IncomingStage::Plain, true},
                                     std::nullopt, false}));
    // Stored again, the restored messages give back their records.
    EXPECT_EQ(to_stored_msgs(shown), stored);
}

TEST(ImageAttachment, OnlyReceivedImages) {
    struct Case {
        const char* name;
        ChatMessageBody body;
        std::optional<nlohmann::json> attachment;
        bool expected;
    };
    // Only an incoming message whose attachment is an object with a string "mime" starting with
    // lower-case "image/" counts. The result equals that attachment.
    const Case cases[] = {
        {"received png", incoming("x", std::nullopt), image("b"), true},
        {"own png", own(OutgoingStage::Sent, "x"), image("b"), false},
        {"received pdf", incoming("x", std::nullopt), nlohmann::json{{"mime", "application/pdf"}}, false},
        {"mime not a text", incoming("x", std::nullopt), nlohmann::json{{"mime", 5}}, false},
        {"no mime", incoming("x", std::nullopt), nlohmann::json{{"blob_id", "b"}}, false},
        {"not an object", incoming("x", std::nullopt), nlohmann::json::array({"image/png"}), false},
        {"upper-case prefix", incoming("x", std::nullopt), nlohmann::json{{"mime", "IMAGE/png"}}, false},
        {"no attachment", incoming("x", std::nullopt), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto got = image_attachment_of(message(c.body, c.attachment));
        EXPECT_EQ(got.has_value(), c.expected) << c.name;
        if (got) {
            EXPECT_EQ(*got, *c.attachment) << c.name;
        }
    }
}

// ---- image requests --------------------------------------------------------------------------

TEST_F(Store, AnImageIsRequestedOncePerBlobId) {
    const auto rx = attach_worker();
    (void)app_.images.put("cached", std::vector<std::uint8_t>(3, 1));
    app_.request_attachment_once(image("b1"));
    app_.request_attachment_once(image("b1"));
    app_.request_attachment_once(image("cached"));
    app_.request_attachment_once(nlohmann::json{{"blob_id", 7}});
    app_.request_attachment_once(nlohmann::json{{"name", "no id"}});
    app_.request_attachment_once(nlohmann::json("b2"));
    app_.request_attachment_once(image("b2"));
    const auto sent = drain(rx);
    ASSERT_EQ(sent.size(), 2u);
    // Only two commands go out. The repeated "b1", the cached id, a non-string blob_id, a missing
    // blob_id and a bare JSON string send nothing.
    EXPECT_EQ(sent[0], WorkerCommand{cmd::FetchImage{image("b1")}});
    EXPECT_EQ(sent[1], WorkerCommand{cmd::FetchImage{image("b2")}});
    // Only ids actually requested are recorded; the cached one is not.
    EXPECT_EQ(app_.requested_blobs, (std::unordered_set<std::string>{"b1", "b2"}));
}

TEST_F(Store, WithoutAWorkerTheBlobIdIsStillMarked) {
    app_.request_attachment_once(image("b1"));
    // Because the id is marked, a later call for the same blob sends nothing.
    EXPECT_TRUE(app_.requested_blobs.contains("b1"));
}

// ---- restore ---------------------------------------------------------------------------------

TEST_F(Store, RestoreReplacesOnlyTheStoredNames) {
    app_.append_message(kDemo, own(OutgoingStage::Sent, "demo"), std::nullopt, MessageSource::Demo);
    app_.append_message("bob", own(OutgoingStage::Sent, "old"), std::nullopt);
    app_.append_message("zed", own(OutgoingStage::Sent, "memory only"), std::nullopt);
    app_.unread_counts["zed"] = 4;
    StoredHistory h;
    h.conversations["bob"] = {Rec{.mine = false, .text = "new", .time = "08:00"}};
    h.unread["bob"] = 1;
    // Only names present in the history are replaced; "zed" and the demo conversation keep their
    // messages in memory. unread_counts is replaced whole, so zed's 4 is gone.
    restore_history(app_, h);
    ASSERT_EQ(app_.chats.at("bob").size(), 1u);
    EXPECT_EQ(std::get<IncomingBody>(app_.chats.at("bob")[0].body).text, "new");
    EXPECT_EQ(app_.chats.at(kDemo).size(), 1u);
    EXPECT_EQ(app_.chats.at("zed").size(), 1u);
    EXPECT_EQ(app_.unread_counts, (std::unordered_map<std::string, std::uint32_t>{{"bob", 1}}));
    // Three appends made seq 3, and bob's one restored record makes it 4. zed's recency stays at
    // 3.
    EXPECT_EQ(app_.message_seq, 4u);
    EXPECT_EQ(app_.recency.at("bob"), 4u);
    EXPECT_EQ(app_.recency.at("zed"), 3u);
}

TEST_F(Store, RecencyAfterRestoreFollowsTheNameOrder) {
    app_.message_seq = 5;
    StoredHistory h;
    const StoredMsg m = Rec{.mine = false, .text = "x", .time = "08:00"};
    h.conversations["a"] = {m, m};
    h.conversations["b"] = {};
    h.conversations["c"] = {m, m, m};
    // Names are processed in name order: "a" takes 6 and 7, "b" has no messages and keeps the
    // current 7, and "c" takes 8 to 10.
    restore_history(app_, h);
    EXPECT_EQ(app_.recency.at("a"), 7u);
    EXPECT_EQ(app_.recency.at("b"), 7u);
    EXPECT_EQ(app_.recency.at("c"), 10u);
    EXPECT_EQ(app_.message_seq, 10u);
}

// A restored history can hold any number of images: they are fetched when their bubbles are
// drawn, not all at each sign-in.
TEST_F(Store, RestoreFetchesNoImage) {
    const auto rx = attach_worker();
    StoredHistory h;
    h.conversations["a"] = {Rec{.mine = false, .text = "", .time = "08:00", .attachment = image("r1")},
                            Rec{.mine = true, .text = "", .time = "08:01", .attachment = image("own")}};
    h.conversations["b"] = {Rec{.mine = false, .text = "", .time = "08:03", .attachment = image("r2")}};
    restore_history(app_, h);
    // No command is sent and no id is marked, even for received images.
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_TRUE(app_.requested_blobs.empty());
}

// Past its budget the store lets the least recently drawn bytes go, and they may be asked for
// again; bytes too large to be drawn from are not kept at all.
TEST_F(Store, ImageBytesStayWithinTheirBudgetLeastRecentlyDrawnFirst) {
    ImageStore store(100);
    EXPECT_TRUE(store.put("a", std::vector<std::uint8_t>(40)).empty());
    EXPECT_TRUE(store.put("b", std::vector<std::uint8_t>(40)).empty());
    store.touch("a");  // drawn: "b" is now the oldest
    // With a budget of 100, a and b hold 80. Adding c makes 120, so b, drawn least recently, is
    // evicted and 80 remains.
    EXPECT_EQ(store.put("c", std::vector<std::uint8_t>(40)), std::vector<std::string>{"b"});
    EXPECT_EQ(store.held_bytes(), 80u);
    EXPECT_TRUE(store.contains("a"));
    EXPECT_FALSE(store.contains("b"));
    // One image over the whole budget is held alone until the next one comes.
    EXPECT_EQ(store.put("huge", std::vector<std::uint8_t>(500)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(store.held_bytes(), 500u);
    EXPECT_EQ(store.put("b", std::vector<std::uint8_t>(10)), std::vector<std::string>{"huge"});
    EXPECT_EQ(store.held_bytes(), 10u);

    ImageStore big;
    // Bytes over kMaxImageBytes evict nothing, and the name is kept with an empty byte vector.
    EXPECT_TRUE(big.put("x", std::vector<std::uint8_t>(kMaxImageBytes + 1)).empty());
    EXPECT_TRUE(big.held().at("x")->empty());
}

// A history written by the store through the real sealed file and read back by the history
// reader, restored into a fresh application object.
TEST_F(Store, SaveLoadRestoreRoundTrip) {
    // This user name has non-ASCII letters and a blank, which the history file path must handle.
    app_.form_username = "Łucja K.";
    app_.append_message("bob", own(OutgoingStage::Delivered, "dostarczona"), std::nullopt);
    app_.append_message("bob", own(OutgoingStage::Ciphertext, "w drodze", std::nullopt),
                        nlohmann::json{{"name", "a.png"}, {"mime", "image/png"}, {"size", 3}, {"path", "/tmp/a.png"}});
    app_.unread_counts["ala"] = 1;
    app_.append_message("ala", incoming(std::nullopt, "czeka na odsłonięcie", true), image("b9"));
    app_.append_message(kDemo, own(OutgoingStage::Sent, "demo"), std::nullopt, MessageSource::Demo);

    auto loaded = saved_history("Łucja K.");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->conversations.contains(kDemo));

    auto fresh = *make_messenger_app(std::nullopt);
    restore_history(fresh, *loaded);
    ASSERT_EQ(fresh.chats.size(), 2u);
    const auto& bob = fresh.chats.at("bob");
    ASSERT_EQ(bob.size(), 2u);
    EXPECT_EQ(std::get<OutgoingBody>(bob[0].body).stage, OutgoingStage::Delivered);
    // An own message saved at stage Ciphertext without a preview comes back as Sent with an empty
    // ciphertext.
    EXPECT_EQ(std::get<OutgoingBody>(bob[1].body).stage, OutgoingStage::Sent);
    EXPECT_EQ(std::get<OutgoingBody>(bob[1].body).preview->ciphertext, "");
    EXPECT_EQ(bob[1].attachment, app_.chats.at("bob")[1].attachment);
    const auto& ala = std::get<IncomingBody>(fresh.chats.at("ala")[0].body);
    EXPECT_EQ(ala.text, "czeka na odsłonięcie");
    EXPECT_EQ(ala.stage, IncomingStage::Plain);
    EXPECT_TRUE(ala.sync);
    EXPECT_EQ(fresh.unread_counts, app_.unread_counts);
    EXPECT_TRUE(fresh.requested_blobs.empty());  // fetched once drawn
    EXPECT_EQ(image_attachment_of(fresh.chats.at("ala")[0])->at("blob_id"), "b9");
    // The demo message is not saved, so three records restore to seq 3.
    EXPECT_EQ(fresh.message_seq, 3u);
    for (const auto& [name, messages] : fresh.chats) {
        for (const auto& m : messages) EXPECT_EQ(m.time, app_.chats.at(name).front().time);
    }

    // Saved again, the restored conversations give the same file content.
    fresh.form_username = "Łucja K.";
    fresh.save_history();
    fresh.history_saver->wait_idle();
    // Saving the restored object again gives the same stored history as the first save.
    EXPECT_EQ(saved_history("Łucja K."), loaded);
}

}  // namespace
}  // namespace nimbra
