// The demo loopback mode on real Olm accounts and real envelopes, driven through the frame logic.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/demo.hpp"
#include "app/frame_update.hpp"
#include "app/history.hpp"
#include "app/support/scripted_worker.hpp"
#include "crypto/envelope.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::fresh_app;
using nimbra::testing::ScopedEnv;
using nimbra::testing::TempDir;

// Only the first byte is 7 and the rest are zero. The tests compare pickle sizes made under this
// same key, so any fixed key gives the same comparison.
constexpr std::array<std::uint8_t, 32> kPickleKey{7};
// The test of a cipher switch reads this byte to tell the envelope sealed before the switch from
// the one sealed after it.
constexpr std::size_t kProfileOffset = 6;  // the envelope header's profile byte
// Held as a std::string so it can key the chats map directly and compare equal to open_chat.
const std::string kDemo(kDemoChat);

// Each test gets a fresh app already in demo mode, with APPDATA pointing into its own temporary
// folder. Members are destroyed in reverse order: the app first, then the environment variable is
// restored, then the folder is removed.
class Demo : public ::testing::Test {
  protected:
    // The table test calls this again for each case. emplace destroys the previous app and builds
    // a new one in the same temporary folder.
    void SetUp() override {
        app_.emplace(fresh_app());
        app().network_mode = NetworkMode::Demo;
    }
    MessengerApp& app() { return *app_; }
    // operator[] creates an empty demo conversation if there is none yet, so this can be called
    // before the first send.
    std::vector<ChatMessage>& demo_chat() { return app().chats[kDemo]; }
    // Frames of `step` seconds until the clock reaches `until`.
    void run_until(float until, float step = 0.05f) {
        while (app().clock < until) (void)advance_frame(app(), step);
    }

    // Declared before appdata_ because appdata_ reads this path when it is constructed.
    TempDir root_;
    ScopedEnv appdata_{"APPDATA", root_.path().c_str()};
    // Optional so that SetUp can rebuild the app in place, which member assignment alone could not
    // do.
    std::optional<MessengerApp> app_;
};

// Builds a reference account holding count published one-time keys. The length of its pickle is
// what the demo receiver's pickle should measure when it holds that many keys. EXPECT is used
// rather than ASSERT because gtest's ASSERT macros only work in functions that return void.
std::size_t pickle_size_with_published_keys(std::size_t count) {
    auto account = OlmAccount::create();
    EXPECT_TRUE(account);
    EXPECT_TRUE(account->generate_one_time_keys(count));
    account->mark_keys_as_published();
    return account->pickle(kPickleKey).size();
}

// std::get throws bad_variant_access if the message is the other kind, which fails the test
// instead of reading the wrong alternative.
const IncomingBody& incoming(const ChatMessage& m) { return std::get<IncomingBody>(m.body); }
const OutgoingBody& own(const ChatMessage& m) { return std::get<OutgoingBody>(m.body); }

TEST_F(Demo, FirstSendMakesFourOneTimeKeysAndOneSessionSecondMakesNone) {
    // Before any send, the receiver's pickle must be as long as an account with no keys. This
    // rules out keys being made when the app is built.
    const std::size_t before = app().demo_receiver.pickle(kPickleKey).size();
    ASSERT_EQ(before, pickle_size_with_published_keys(0));

    demo_send(app(), "pierwsza");
    EXPECT_TRUE(app().demo_session_ready);
    // Only lengths are compared. This checks that four keys were made and published, not which
    // keys they are.
    EXPECT_EQ(app().demo_receiver.pickle(kPickleKey).size(), pickle_size_with_published_keys(4));
    ASSERT_EQ(app().demo_sender_sessions.size(), 1u);
    // The sender's sessions are keyed by the receiver's device id as text. Exactly one entry means
    // the first send opened a single session.
    const auto& [device, session] = *app().demo_sender_sessions.begin();
    EXPECT_EQ(device, app().demo_receiver_device_id.to_string());
    // Saved so the second send can be shown to reuse this session rather than open a new one.
    const std::string session_id = session.session_id();

    demo_send(app(), "druga");
    // Still the size of four keys: the second send generates no more keys.
    EXPECT_EQ(app().demo_receiver.pickle(kPickleKey).size(), pickle_size_with_published_keys(4));
    ASSERT_EQ(app().demo_sender_sessions.size(), 1u);
    EXPECT_EQ(app().demo_sender_sessions.begin()->second.session_id(), session_id);
}

TEST_F(Demo, SendWhileAnotherConversationIsOpenGoesToLoopbackAndOpensIt) {
    // Another conversation is open. The send must still go to the loopback conversation and must
    // not create "alicja".
    app().open_chat = "alicja";
    app().clock = 3.0f;
    demo_send(app(), "cześć");
    EXPECT_EQ(app().open_chat, kDemo);
    EXPECT_FALSE(app().chats.contains("alicja"));
    ASSERT_EQ(demo_chat().size(), 1u);
    EXPECT_EQ(own(demo_chat()[0]).text, "cześć");
    EXPECT_FALSE(own(demo_chat()[0]).confirmed);
    ASSERT_EQ(app().loopback_deliveries.size(), 1u);
    EXPECT_EQ(app().loopback_deliveries[0].message_index, 0u);
    // The due time is the send's clock plus the delivery delay: 3.0 + 0.9 = 3.9.
    EXPECT_FLOAT_EQ(app().loopback_deliveries[0].due, 3.9f);
    // No unread count, because the send itself opens the demo conversation.
    EXPECT_TRUE(app().unread_counts.empty());
}

TEST_F(Demo, TwoQuickSendsDeliverInOrderEachAfterItsOwnDelay) {
    constexpr float kStep = 0.05f;
    demo_send(app(), "A");
    // Read from the clock rather than assumed, because run_until with 0.05 s steps can overshoot
    // 0.4 by float error.
    const float sent_a = app().clock;
    run_until(0.4f, kStep);
    demo_send(app(), "B");
    const float sent_b = app().clock;

    std::vector<std::pair<std::string, float>> delivered;  // text, clock of the delivery frame
    std::vector<float> confirmed_at(2, -1.0f);  // own messages 0 (A) and 1 (B)
    // The 5 s bound ends the loop if a delivery never arrives, so the ASSERT below reports the
    // failure instead of the test hanging.
    while (delivered.size() < 2 && app().clock < 5.0f) {
        // Every message added during the frame after this size is a delivery, because the test
        // adds no own messages inside the loop.
        const std::size_t before = demo_chat().size();
        (void)advance_frame(app(), kStep);
        for (std::size_t i = 0; i < 2; ++i) {
            // Records the clock of the first frame in which each own message shows as confirmed.
            if (confirmed_at[i] < 0 && own(demo_chat()[i]).confirmed) confirmed_at[i] = app().clock;
        }
        for (std::size_t i = before; i < demo_chat().size(); ++i) {
            const auto& in = incoming(demo_chat()[i]);
            delivered.emplace_back(in.text ? *in.text : in.pending_text.value_or("<none>"), app().clock);
        }
    }
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].first, "A");
    EXPECT_EQ(delivered[1].first, "B");
    EXPECT_GE(delivered[0].second, sent_a + kDemoDeliveryDelay);
    // A delivery lands in the first frame at or past its due time. It may overshoot by up to one
    // step; the extra half step allows for float error.
    EXPECT_LT(delivered[0].second, sent_a + kDemoDeliveryDelay + kStep * 1.5f);
    EXPECT_GE(delivered[1].second, sent_b + kDemoDeliveryDelay);
    EXPECT_LT(delivered[1].second, sent_b + kDemoDeliveryDelay + kStep * 1.5f);
    // Confirmation comes no earlier than the confirm lead before the due time, and strictly before
    // the delivery frame.
    EXPECT_GE(confirmed_at[0], sent_a + kDemoDeliveryDelay - kDemoConfirmLead);
    EXPECT_LT(confirmed_at[0], delivered[0].second);
    // Delivered entries are removed from the queue once both have arrived.
    EXPECT_TRUE(app().loopback_deliveries.empty());
    EXPECT_EQ(own(demo_chat()[0]).stage, OutgoingStage::Delivered);
    EXPECT_EQ(own(demo_chat()[1]).stage, OutgoingStage::Delivered);
}

TEST_F(Demo, AtLevelNoneSentMarkFirstThenDeliveredAndTextAtOnce) {
    // With no animation, an own message skips the earlier stages and is already Sent right after
    // the send.
    app().animation_mode = AnimationMode::None;
    demo_send(app(), "bez animacji");
    EXPECT_EQ(own(demo_chat()[0]).stage, OutgoingStage::Sent);
    while (demo_chat().size() < 2) (void)advance_frame(app(), 0.05f);
    EXPECT_EQ(own(demo_chat()[0]).stage, OutgoingStage::Delivered);
    const auto& in = incoming(demo_chat()[1]);
    EXPECT_EQ(in.stage, IncomingStage::Plain);
    EXPECT_EQ(in.text, "bez animacji");  // in the frame of the delivery itself
    // Nothing is queued or animating any more, so the frame stops asking for repaints.
    EXPECT_FALSE(advance_frame(app(), 0.05f).repaint_soon);  // nothing moves any more
}

TEST_F(Demo, CipherSwitchedBetweenSendsSealsWithTheOtherProfileAndBothOpen) {
    demo_send(app(), "standard");
    // Only the second send is sealed under the other profile. The first envelope is already queued
    // and keeps its own profile.
    app().cipher_mode = CipherMode::Nimbra;
    demo_send(app(), "nimbra");
    ASSERT_EQ(app().loopback_deliveries.size(), 2u);
    // The envelope sealed before the switch carries profile 1; the one sealed after it carries
    // profile 2.
    EXPECT_EQ(app().loopback_deliveries[0].envelope.at(kProfileOffset), 1);
    EXPECT_EQ(app().loopback_deliveries[1].envelope.at(kProfileOffset), 2);
    // Two seconds covers both deliveries, giving two own messages and two incoming ones.
    run_until(2.0f);
    ASSERT_EQ(demo_chat().size(), 4u);
    std::vector<std::string> opened;
    for (const auto& m : demo_chat()) {
        if (const auto* in = std::get_if<IncomingBody>(&m.body)) {
            EXPECT_NE(in->stage, IncomingStage::Failed);
            // Takes the pending text if the reveal is still running, so the order of both opened
            // texts is checked either way.
            opened.push_back(in->text.value_or(in->pending_text.value_or("")));
        }
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"standard", "nimbra"}));
}

TEST_F(Demo, PreviewsComeFromTheEnvelope) {
    demo_send(app(), "zażółć");
    // A copy of the envelope, because the delivery entry is removed from the queue once it is
    // delivered.
    const std::vector<std::uint8_t> envelope = app().loopback_deliveries[0].envelope;
    const SealPreview preview = *own(demo_chat()[0]).preview;  // a copy: the list grows below
    // The size is the UTF-8 byte length: "zażółć" has 6 characters but takes 10 bytes.
    EXPECT_EQ(preview.size, std::string("zażółć").size());
    std::string tail;
    // The sender's preview is the envelope's last 16 bytes as uppercase hex pairs joined by single
    // spaces.
    for (const auto& pair : hex_bytes_upper_n(envelope, 16)) tail += (tail.empty() ? "" : " ") + pair;
    EXPECT_EQ(preview.ciphertext, tail);
    run_until(1.0f);
    std::string tail12;
    // The received bubble shows only the last 12 bytes of the same envelope.
    for (const auto& pair : hex_bytes_upper_n(envelope, 12)) tail12 += (tail12.empty() ? "" : " ") + pair;
    EXPECT_EQ(incoming(demo_chat()[1]).ciphertext, tail12);
    // Both sides show the same tifinagh text, since both are derived from one envelope.
    EXPECT_EQ(incoming(demo_chat()[1]).tifinagh, preview.tifinagh);
}

TEST_F(Demo, NothingOfTheDemoInTheHistoryAfterRestart) {
    // The history is written on exit only when signed in, so the test signs in before sending.
    app().form_username = "ala";
    app().logged_in = true;
    demo_send(app(), "tajne demo");
    run_until(1.0f);
    ASSERT_EQ(demo_chat().size(), 2u);
    ev::Incoming from_bob;
    from_bob.from = "bob";
    from_bob.text = "od boba";
    // Applied directly, without a worker, so the history has one real conversation beside the demo
    // one.
    apply_event(app(), from_bob);
    on_exit(app());

    auto history = load_history("ala");
    ASSERT_TRUE(history);
    // Only "bob" is stored; the demo conversation is left out of the history.
    ASSERT_EQ(history->conversations.size(), 1u);
    EXPECT_TRUE(history->conversations.contains("bob"));
    // Searches the serialized history as well, so the demo text cannot hide in any other field.
    EXPECT_EQ(write_stored_history(*history).find("tajne demo"), std::string::npos);

    auto restarted = std::optional<MessengerApp>(fresh_app("ala"));
    // Sign-in is what restores the stored history into chats.
    apply_event(*restarted, ev::LoggedIn{.username = "ala", .device_id = ""});
    EXPECT_FALSE(restarted->chats.contains(kDemo));
    EXPECT_TRUE(restarted->chats.contains("bob"));
}

// A user of the server may be named as the demo conversation is: what that user sends is saved
// like any other message and comes back after a restart; the demo's own messages beside it do not.
TEST_F(Demo, MessagesOfAUserNamedAsTheDemoSurviveARestartAndTheDemosOwnDoNot) {
    app().form_username = "ala";
    app().logged_in = true;
    demo_send(app(), "tajne demo");
    run_until(1.0f);
    ASSERT_EQ(demo_chat().size(), 2u);
    ev::Incoming from_server;
    // A server user whose name equals the demo conversation's name.
    from_server.from = kDemo;
    from_server.tifinagh = "ⴰ";
    from_server.ciphertext = "0A";
    from_server.text = "od użytkownika o tej nazwie";
    // The demo send opened the demo conversation. Closing it makes this message count as unread,
    // which the restart must then restore.
    app().open_chat.reset();
    apply_event(app(), from_server);
    on_exit(app());

    auto history = load_history("ala");
    ASSERT_TRUE(history);
    ASSERT_TRUE(history->conversations.contains(kDemo));
    // Only the server user's message is stored under this name; the demo's own messages beside it
    // are not.
    ASSERT_EQ(history->conversations.at(kDemo).size(), 1u);
    EXPECT_EQ(history->conversations.at(kDemo)[0].text, "od użytkownika o tej nazwie");
    EXPECT_EQ(write_stored_history(*history).find("tajne demo"), std::string::npos);

    auto restarted = std::optional<MessengerApp>(fresh_app("ala"));
    apply_event(*restarted, ev::LoggedIn{.username = "ala", .device_id = ""});
    ASSERT_EQ(restarted->chats[kDemo].size(), 1u);
    EXPECT_EQ(incoming(restarted->chats[kDemo][0]).text, "od użytkownika o tej nazwie");
    // The unread count under the same name survives the restart as well.
    EXPECT_EQ(restarted->unread_counts.at(kDemo), 1u);
}

// A delivery whose envelope does not open, or opens to no "body" text, arrives in stage 7.
TEST_F(Demo, UnreadableDemoEnvelopeGivesFailedStage) {
    // Each case either tampers with the envelope of a real send or swaps in an envelope that does
    // open but whose contents fail.
    struct Case {
        const char* name;
        std::string plaintext;  // sealed as it is; empty: a tampered envelope of a real send
        bool truncate = false;
    };
    const std::vector<Case> cases = {
        {"flipped tag byte", ""},
        {"truncated", "", true},
        {"not JSON", "nie json"},
        {"no body", R"({"t":"text"})"},
        {"body not a text", R"({"body":5,"t":"text"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app for each case, so deliveries and sessions from the previous case do not
        // carry over.
        SetUp();
        demo_send(app(), "prawdziwy");
        auto& entry = app().loopback_deliveries[0];
        if (c.plaintext.empty()) {
            // Halving the length leaves an envelope cut short. Otherwise the last byte is flipped,
            // which is the tag byte according to the case name.
            if (c.truncate) entry.envelope.resize(entry.envelope.size() / 2);
            else entry.envelope.back() ^= 0x01;
        } else {
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.plaintext.data()), c.plaintext.size());
            // Sealed with the demo's own sender sessions and device ids, so the envelope opens and
            // only its plaintext is wrong.
            auto sealed = seal_envelope(app().demo_sender_sessions, 0, EnvelopeKind::Text, ConversationId{},
                                        app().demo_sender_device_id, app().demo_receiver_device_id, 1, 0, bytes);
            ASSERT_TRUE(sealed);
            entry.envelope = sealed->bytes;
        }
        run_until(1.0f);
        ASSERT_EQ(demo_chat().size(), 2u);
        const auto& in = incoming(demo_chat()[1]);
        EXPECT_EQ(in.stage, IncomingStage::Failed);
        // A failed delivery keeps no text and no pending text to reveal.
        EXPECT_FALSE(in.text);
        EXPECT_FALSE(in.pending_text);
        EXPECT_EQ(incoming_stage_caption(in).text, "⚠ MESSAGE COULD NOT BE AUTHENTICATED");
        // The own message still reaches Delivered, because the delivery did happen even though it
        // could not be read.
        EXPECT_EQ(own(demo_chat()[0]).stage, OutgoingStage::Delivered);
    }
}

TEST_F(Demo, DeliveriesWaitWhileInNetworkModeAndFinishInTwoFramesAfter) {
    demo_send(app(), "czeka");
    app().network_mode = NetworkMode::Network;
    // Three seconds in server mode, well past the due time, yet nothing is delivered.
    for (int i = 0; i < 30; ++i) (void)advance_frame(app(), 0.1f);
    EXPECT_EQ(demo_chat().size(), 1u);
    // The waiting delivery keeps repaint requests going even while it cannot be delivered.
    EXPECT_TRUE(advance_frame(app(), 0.1f).repaint_soon);  // a pending delivery keeps it drawing
    app().network_mode = NetworkMode::Demo;
    (void)advance_frame(app(), 0.01f);
    // The first demo frame only confirms the own message; the delivery follows in the next frame.
    EXPECT_TRUE(own(demo_chat()[0]).confirmed);
    EXPECT_EQ(demo_chat().size(), 1u);
    (void)advance_frame(app(), 0.01f);
    EXPECT_EQ(demo_chat().size(), 2u);
}

TEST(DemoHelpers, PruneFlaggedKeepsOrderOfTheRest) {
    // Entries 0, 2 and 4 are flagged as delivered. Pruning them must leave 1 and then 3, in that
    // order.
    std::vector<LoopbackDelivery> d(5);
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i].message_index = i;
        d[i].delivered = (i % 2 == 0);
    }
    prune_flagged(d);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].message_index, 1u);
    EXPECT_EQ(d[1].message_index, 3u);
}

TEST(DemoHelpers, HexBytesUpper) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0a, 0xff, 0x7B};
    EXPECT_EQ(hex_bytes_upper(bytes), (std::vector<std::string>{"00", "0A", "FF", "7B"}));
    // The _n form takes the last n bytes: for n = 2 that gives FF and 7B. An n larger than the
    // input gives every byte, and 0 gives none.
    EXPECT_EQ(hex_bytes_upper_n(bytes, 2), (std::vector<std::string>{"FF", "7B"}));
    EXPECT_EQ(hex_bytes_upper_n(bytes, 9), hex_bytes_upper(bytes));
    EXPECT_TRUE(hex_bytes_upper_n(bytes, 0).empty());
}

}  // namespace
}  // namespace nimbra
