// The frame logic against a scripted worker: the test holds the worker's ends of both channels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_update.hpp"
#include "app/history.hpp"
#include "app/local_files.hpp"
#include "app/support/scripted_worker.hpp"
#include "app/support/unopenable_seal.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::fresh_app;
using nimbra::testing::ScopedEnv;
using nimbra::testing::ScriptedWorker;
using nimbra::testing::TempDir;

// A step that sums exactly in binary floating point: 32 of them make 2.0 s.
constexpr float kExactStep = 0.0625f;

// Each test gets a fresh app with APPDATA in its own temporary folder. The worker is added only by
// tests that call attach_worker. worker_ is declared after app_, so it is destroyed before the app
// it was built on.
class FrameUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.emplace(fresh_app());
        // Tests that rerun SetUp in a loop start each case with no worker, so they must attach a
        // new one to the new app.
        worker_.reset();
    }
    MessengerApp& app() { return *app_; }
    // The scripted worker is built on the app and keeps the worker's ends of both channels, so the
    // test can post events and read commands.
    void attach_worker() { worker_.emplace(app()); }
    void post(WorkerEvent e) { worker_->post(std::move(e)); }
    // As the tests use it, each call returns the commands sent since the previous call. Calling it
    // and discarding the result clears what has piled up.
    std::vector<WorkerCommand> commands() { return worker_->commands(); }
    // std::get fails the test if any message in the conversation is an incoming one.
    std::vector<std::string> own_texts(const std::string& chat) {
        std::vector<std::string> texts;
        for (const auto& m : app().chats[chat]) texts.push_back(std::get<OutgoingBody>(m.body).text);
        return texts;
    }

    TempDir root_;
    ScopedEnv appdata_{"APPDATA", root_.path().c_str()};
    std::optional<MessengerApp> app_;
    std::optional<ScriptedWorker> worker_;
};

// The tag goes into the ciphertext field, so each bubble's preview can be told apart from the
// others.
SealPreview preview_of(const std::string& tag) { return SealPreview{.ciphertext = tag, .tifinagh = "ⴰ", .message_id = {}, .size = 1}; }

ChatMessage message_of(ChatMessageBody body) {
    ChatMessage m;
    m.body = std::move(body);
    return m;
}
ChatMessage own_message(OutgoingStage stage, std::string text = "x") {
    OutgoingBody b;
    b.text = std::move(text);
    b.preview = preview_of("00");
    b.stage = stage;
    return message_of(std::move(b));
}
ChatMessage incoming_message(IncomingStage stage, std::optional<std::string> text = std::nullopt) {
    IncomingBody b;
    b.text = std::move(text);
    b.stage = stage;
    return message_of(std::move(b));
}
// The tifinagh and ciphertext are fixed. Callers pass an empty text when the event only carries an
// attachment.
ev::Incoming incoming_event(std::string from, std::string text, std::optional<nlohmann::json> attachment = std::nullopt) {
    ev::Incoming e;
    e.from = std::move(from);
    e.tifinagh = "ⴰ";
    e.ciphertext = "0A";
    e.text = std::move(text);
    e.attachment = std::move(attachment);
    return e;
}

TEST(TimeStep, CappedAtATenthNaNCountsAsATenthAndNothingRunsBackwards) {
    struct Case {
        float frame_time, dt;
    };
    // 2.0 and infinity are capped to 0.1 and NaN counts as 0.1. Negative time gives 0, so the
    // clock never runs backwards.
    for (const Case c : {Case{0.016f, 0.016f}, Case{0.1f, 0.1f}, Case{2.0f, 0.1f}, Case{INFINITY, 0.1f},
                         Case{NAN, 0.1f}, Case{-1.0f, 0.0f}, Case{0.0f, 0.0f}}) {
        // An exact compare works here, since the function either returns its input unchanged or
        // one of these constants.
        EXPECT_EQ(capped_time_step(c.frame_time), c.dt) << c.frame_time;
    }
}

TEST_F(FrameUpdate, ABlockedTwoSecondFrameAdvancesEverythingByATenth) {
    attach_worker();
    app().logged_in = true;
    app().chats["bob"].push_back(own_message(OutgoingStage::Encrypting));
    (void)advance_frame(app(), 2.0f);
    EXPECT_FLOAT_EQ(app().clock, 0.1f);
    EXPECT_FLOAT_EQ(app().poll_timer, 0.1f);
    EXPECT_FLOAT_EQ(app().users_timer, 0.1f);
    const auto& own = std::get<OutgoingBody>(app().chats["bob"][0].body);
    EXPECT_FLOAT_EQ(own.stage_timer, 0.1f);
    EXPECT_EQ(own.stage, OutgoingStage::Encrypting);
    // 0.1 s is below the two-second poll interval, so the frame sends no command, even with an
    // Encrypting message pending.
    EXPECT_TRUE(commands().empty());
}

TEST_F(FrameUpdate, PollEveryTwoSecondsAndUsersEveryTenWhileSignedIn) {
    attach_worker();
    app().logged_in = true;
    std::size_t polls = 0, lists = 0;
    // 160 frames of 0.0625 s are exactly 10 s, so the timers cross their intervals on exact
    // frames.
    for (int frame = 1; frame <= 160; ++frame) {  // 10 s
        (void)advance_frame(app(), kExactStep);
        for (const auto& c : commands()) {
            if (std::holds_alternative<cmd::Poll>(c)) {
                ++polls;
            } else if (std::holds_alternative<cmd::ListUsers>(c)) {
                ++lists;
            } else {
                ADD_FAILURE() << "unexpected command " << c.index();
            }
        }
        // Frame 31 is 1.9375 s and sends no poll. Frame 32 is exactly 2.0 s and sends the first
        // poll.
        if (frame == 31) {
            EXPECT_EQ(polls, 0u);
        }
        if (frame == 32) {
            EXPECT_EQ(polls, 1u);
        }
    }
    // A poll every 2 s over 10 s gives 5 polls. A user list every 10 s gives 1.
    EXPECT_EQ(polls, 5u);
    EXPECT_EQ(lists, 1u);
}

TEST_F(FrameUpdate, NoPeriodicCommandsSignedOutOrInDemoAndTimersPauseInDemo) {
    attach_worker();
    for (int i = 0; i < 40; ++i) (void)advance_frame(app(), kExactStep);  // signed out
    // While signed out, the timers do not advance at all.
    EXPECT_EQ(app().poll_timer, 0.0f);
    app().logged_in = true;
    for (int i = 0; i < 24; ++i) (void)advance_frame(app(), kExactStep);  // 1.5 s
    app().network_mode = NetworkMode::Demo;
    for (int i = 0; i < 320; ++i) (void)advance_frame(app(), kExactStep);  // 20 s
    EXPECT_TRUE(commands().empty());
    // The 20 s in demo mode left both timers at the 1.5 s reached before the switch.
    EXPECT_EQ(app().poll_timer, 1.5f);
    EXPECT_EQ(app().users_timer, 1.5f);
    app().network_mode = NetworkMode::Network;
    // 1.5 + 7 × 0.0625 = 1.9375 s, which is still short of a poll.
    for (int i = 0; i < 7; ++i) (void)advance_frame(app(), kExactStep);
    EXPECT_TRUE(commands().empty());
    (void)advance_frame(app(), kExactStep);  // 2.0 s of signed-in server mode in all
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cmd::Poll>(sent[0]));
}

TEST_F(FrameUpdate, ResumeOnTheFirstFrameOnly) {
    attach_worker();
    app().form_username = "ala";
    // The first frame consumes the flag, so a second frame does not resume again.
    app().resume_pending = true;
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(app().status_text, "wznawiam sesję ala…");
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cmd::Resume>(sent[0]));
    (void)advance_frame(app(), 0.016f);
    EXPECT_TRUE(commands().empty());
}

TEST_F(FrameUpdate, EventsAppliedInArrivalOrderAllInOneFrame) {
    attach_worker();
    // All four events are applied in one frame, in the order they were posted. Later ones
    // overwrite the status and replace the users list.
    post(ev::StatusText{"pierwszy"});
    post(ev::Users{{"a", "b"}});
    post(ev::ErrorText{"zły"});
    post(ev::Users{{"c"}});
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(app().status_text, "błąd: zły");
    EXPECT_EQ(app().users_list, std::vector<std::string>{"c"});
    // A failed send sets only the status and creates no conversation.
    post(ev::SendFailed{"brak sieci"});
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(app().status_text, "nie wysłano: brak sieci");
    EXPECT_TRUE(app().chats.empty());
}

TEST_F(FrameUpdate, IncomingCountsUnreadOnlyWhenItsConversationIsNotOpen) {
    attach_worker();
    // With "A" open, its message is not counted as unread; the two messages from "B" are counted.
    app().open_chat = "A";
    post(incoming_event("A", "od A"));
    post(incoming_event("B", "od B"));
    post(incoming_event("B", "znowu B"));
    (void)advance_frame(app(), 0.016f);
    EXPECT_FALSE(app().unread_counts.contains("A"));
    EXPECT_EQ(app().unread_counts["B"], 2u);
    EXPECT_EQ(app().chats["A"].size(), 1u);
    EXPECT_EQ(app().chats["B"].size(), 2u);
    // Once "A" is closed, its next message counts as unread.
    app().open_chat.reset();
    post(incoming_event("A", "zamknięta"));
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(app().unread_counts["A"], 1u);
}

TEST_F(FrameUpdate, IncomingImageIsFetchedOnceOtherFilesAreNot) {
    attach_worker();
    const nlohmann::json image = {{"t", "file"}, {"mime", "image/png"}, {"blob_id", "b1"}, {"name", "a.png"}};
    const nlohmann::json pdf = {{"t", "file"}, {"mime", "application/pdf"}, {"blob_id", "b2"}, {"name", "a.pdf"}};
    // The same image arrives twice and a PDF once. Only one FetchImage is sent, for the image; the
    // PDF only stays on its message.
    post(incoming_event("A", "", image));
    post(incoming_event("A", "", pdf));
    post(incoming_event("A", "", image));
    (void)advance_frame(app(), 0.016f);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<cmd::FetchImage>(sent[0]).attachment, image);
    EXPECT_EQ(app().chats["A"][1].attachment, pdf);
}

TEST_F(FrameUpdate, LoggedInStatusShowsAtMostEightCharactersOfTheDeviceId) {
    struct Case {
        std::string device_id, status;
    };
    // The device id is cut to at most 8 characters, followed by an ellipsis. An empty id shows the
    // ellipsis alone.
    for (const Case& c : {Case{"", "połączono jako ala · …"}, Case{"abc", "połączono jako ala · abc…"},
                          Case{"0f3c2a9e-1111-4222-8333-444455556666", "połączono jako ala · 0f3c2a9e…"}}) {
        // SetUp drops the previous worker, so each case attaches a new one.
        SetUp();
        attach_worker();
        post(ev::LoggedIn{.username = "ala", .device_id = c.device_id});
        (void)advance_frame(app(), 0.016f);
        EXPECT_EQ(app().status_text, c.status);
        EXPECT_TRUE(app().logged_in);
        EXPECT_EQ(app().form_username, "ala");
        // Sign-in also saves the last user name and asks for the users list once.
        EXPECT_EQ(load_last_user(), "ala");
        auto sent = commands();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<cmd::ListUsers>(sent[0]));
    }
}

TEST_F(FrameUpdate, RestoreAtSignInReplacesOnlyStoredNames) {
    // The file for "ala" holds two messages from "bob" and an unread count of 2 for "bob".
    StoredHistory stored;
    StoredMsg m;
    m.mine = false;
    m.text = "z pliku";
    m.time = "10:00";
    stored.conversations["bob"] = {m, m};
    stored.unread["bob"] = 2;
    write_history_file("ala", stored);

    attach_worker();
    // "bob" is also in memory, with a different message, next to a demo conversation and an unread
    // count for "carol".
    app().chats["bob"].push_back(incoming_message(IncomingStage::Plain, "w pamięci"));
    app().chats[std::string(kDemoChat)].push_back(own_message(OutgoingStage::Sent, "demo"));
    app().unread_counts["carol"] = 5;
    post(ev::LoggedIn{.username = "ala", .device_id = "d"});
    (void)advance_frame(app(), 0.016f);
    // The stored conversation replaces the in-memory one under the same name, and the demo
    // conversation is kept as it was.
    ASSERT_EQ(app().chats["bob"].size(), 2u);
    EXPECT_EQ(std::get<IncomingBody>(app().chats["bob"][0].body).text, "z pliku");
    ASSERT_EQ(app().chats[std::string(kDemoChat)].size(), 1u);
    // The unread counts are replaced as a whole by the stored ones, so "carol" is gone.
    EXPECT_EQ(app().unread_counts, (std::unordered_map<std::string, std::uint32_t>{{"bob", 2}}));
}

// A history sealed under a key that is not here: the sign-in says so, and neither the next
// message nor the exit writes over it.
TEST_F(FrameUpdate, HistoryThatDoesNotOpenIsReportedAndKept) {
    // Skips the test on platforms where an altered seal is not refused.
    SKIP_UNLESS_ALTERED_SEALS_ARE_REFUSED();
    const std::string text = write_stored_history(StoredHistory{});
    ASSERT_TRUE(replace_file(history_file_path("ala"),
                             testing::sealed_that_does_not_open(
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
    // Kept to show that the file's bytes are unchanged at the end.
    const auto before = read_whole_file(history_file_path("ala"));

    attach_worker();
    post(ev::LoggedIn{.username = "ala", .device_id = "d"});
    // A message that arrives in the same frame as the sign-in lands in a conversation with nothing
    // restored from the file.
    post(ev::Incoming{.from = "bob", .tifinagh = "", .ciphertext = "", .text = "nowa", .attachment = std::nullopt, .sync = false});
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(app().status_text, "błąd: historia (history-ala.bin) nie otwiera się tym kluczem; plik zostaje nietknięty");
    EXPECT_EQ(app().chats["bob"].size(), 1u);
    on_exit(app());
    // Exit does not save over a history that did not open.
    EXPECT_EQ(read_whole_file(history_file_path("ala")), before);
}

// For the same blob id, later bytes replace earlier ones. An empty blob id is not stored.
TEST_F(FrameUpdate, ImageDataKeepsTheLatestBytesAndDropsAnEmptyBlobId) {
    attach_worker();
    post(ev::ImageData{.blob_id = "b", .bytes = {1, 2}});
    post(ev::ImageData{.blob_id = "b", .bytes = {3}});
    post(ev::ImageData{.blob_id = "", .bytes = {9}});
    (void)advance_frame(app(), 0.016f);
    ASSERT_EQ(app().images.held().size(), 1u);
    EXPECT_EQ(*app().images.held().at("b"), std::vector<std::uint8_t>{3});
}

// Bytes the image store let go are fetched again when a bubble asks for them; those still held
// are not.
TEST_F(FrameUpdate, ImagesReleasedPastTheBudgetAreFetchedAgain) {
    attach_worker();
    // A budget of 100 bytes. The two 60-byte images do not fit together, so the older one, "b1",
    // is released when "b2" arrives.
    app().images = ImageStore(100);
    const auto image = [](const char* id) {
        return nlohmann::json{{"blob_id", id}, {"mime", "image/png"}, {"name", "a.png"}, {"size", 60}};
    };
    // Both images are requested first, as a bubble would request them.
    app().request_attachment_once(image("b1"));
    app().request_attachment_once(image("b2"));
    post(ev::ImageData{.blob_id = "b1", .bytes = std::vector<std::uint8_t>(60)});
    post(ev::ImageData{.blob_id = "b2", .bytes = std::vector<std::uint8_t>(60)});
    (void)advance_frame(app(), 0.016f);
    EXPECT_FALSE(app().images.contains("b1"));
    EXPECT_TRUE(app().images.contains("b2"));
    (void)commands();
    app().request_attachment_once(image("b1"));
    app().request_attachment_once(image("b2"));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<cmd::FetchImage>(sent[0]).attachment, image("b1"));
}

// Several sends in flight before the first answer: each bubble shows what was sent with it.
TEST_F(FrameUpdate, EachSentBubbleShowsTheTextThatWentOutWithIt) {
    attach_worker();
    // Each queue call sends its command at once, without waiting for a frame, so four commands are
    // out before any answer.
    queue_text_send(app(), "bob", "pierwszy");
    queue_file_send(app(), "bob", "/tmp/x.png");
    queue_text_send(app(), "bob", "drugi");
    queue_text_send(app(), "bob", "trzeci");
    // last_sent_text holds only the last text. The expected bubble texts show that each bubble
    // takes the text queued with its own send instead.
    app().last_sent_text = "trzeci";
    auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::get<cmd::SendText>(sent[0]), (cmd::SendText{"bob", "pierwszy"}));
    EXPECT_EQ(std::get<cmd::SendFile>(sent[1]), (cmd::SendFile{"bob", "/tmp/x.png"}));

    post(ev::Sent{.to = "bob", .preview = preview_of("01")});
    post(ev::FileSent{.to = "bob", .name = "x.png", .mime = "image/png", .path = "/tmp/x.png", .preview = preview_of("02"), .size = 3});
    // The answer for "drugi" is a failure, so no bubble is made for it.
    post(ev::SendFailed{"odrzucony"});
    post(ev::Sent{.to = "bob", .preview = preview_of("04")});
    (void)advance_frame(app(), 0.016f);
    EXPECT_EQ(own_texts("bob"), (std::vector<std::string>{"pierwszy", "📎 x.png", "trzeci"}));
    // The status comes from the last answer, a successful send that arrived after the failure.
    EXPECT_EQ(app().status_text, "wiadomość wysłana");
    EXPECT_TRUE(app().unanswered_sends.empty());
    // The file bubble's attachment is built from the FileSent event's name, mime, size and path.
    EXPECT_EQ(app().chats["bob"][1].attachment,
              (nlohmann::json{{"name", "x.png"}, {"mime", "image/png"}, {"size", 3}, {"path", "/tmp/x.png"}}));
}

TEST_F(FrameUpdate, RepaintWhileSomethingMovesOrTheWorkerExists) {
    EXPECT_FALSE(advance_frame(app(), 0.016f).repaint_soon);
    app().chats["a"].push_back(incoming_message(IncomingStage::Plain));
    app().chats["a"].push_back(incoming_message(IncomingStage::Failed));
    app().chats["a"].push_back(own_message(OutgoingStage::Sent));
    // Still messages (Plain, Failed and Sent) ask for no repaint; a Transmitting one does.
    EXPECT_FALSE(advance_frame(app(), 0.016f).repaint_soon);
    app().chats["b"].push_back(own_message(OutgoingStage::Transmitting));
    EXPECT_TRUE(advance_frame(app(), 0.016f).repaint_soon);
    app().chats.erase("b");
    LoopbackDelivery pending;
    // Due far in the future, so it never arrives. Only its presence in the queue keeps repaints
    // going.
    pending.due = 1e9f;
    app().loopback_deliveries.push_back(pending);
    EXPECT_TRUE(advance_frame(app(), 0.016f).repaint_soon);
    app().loopback_deliveries.clear();
    attach_worker();
    // An attached worker alone is enough to keep the frame asking for repaints.
    EXPECT_TRUE(advance_frame(app(), 0.016f).repaint_soon);
}

TEST_F(FrameUpdate, ExitSavesTheHistoryOnlyWhenSignedIn) {
    app().form_username = "ala";
    app().unread_counts["bob"] = 1;
    // Nothing is saved while signed out, even with an unread count set.
    on_exit(app());
    EXPECT_FALSE(load_history("ala"));
    app().logged_in = true;
    on_exit(app());
    auto history = load_history("ala");
    ASSERT_TRUE(history);
    // Once signed in, exit saves the unread counts along with the conversations.
    EXPECT_EQ(history->unread.at("bob"), 1u);
}

}  // namespace
}  // namespace nimbra
