/*
 * Tests the chat message model. It covers cutting text by Unicode scalar values, the caption and
 * body text for each outgoing and incoming stage, and the morph and reveal animations as their
 * stage timer grows. It also covers the step functions that advance each stage machine by a
 * frame's time, and the bodies built from events for each animation level. The builders own and
 * incoming make Full-level bodies with both texts filled. run_stages drives step_message with a
 * fixed tick and records how many frames each stage lasts.
 */
#include "app/chat_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

// Bodies store the animation level as a uint8_t, so the levels are cast once here.
constexpr auto kFull = static_cast<std::uint8_t>(AnimationMode::Full);
constexpr auto kSimple = static_cast<std::uint8_t>(AnimationMode::Simple);
constexpr auto kNone = static_cast<std::uint8_t>(AnimationMode::None);

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

SealPreview preview(std::string ciphertext, std::string tifinagh) {
    // The message id and size are left empty because none of these tests reads them.
    return SealPreview{.ciphertext = std::move(ciphertext), .tifinagh = std::move(tifinagh), .message_id = {}, .size = 0};
}

// The body is confirmed and at Full level by default; tests clear confirmed or change the level
// where the rule depends on them.
OutgoingBody own(OutgoingStage stage, std::string text = "hej", std::optional<SealPreview> p = preview("0A 1B", "ⴰⴱ")) {
    OutgoingBody b;
    b.text = std::move(text);
    b.preview = std::move(p);
    b.confirmed = true;
    b.animation_mode = kFull;
    b.stage = stage;
    return b;
}

// The ciphertext "FF 00" has five characters, so stage texts differ in length from the text.
IncomingBody incoming(IncomingStage stage, std::optional<std::string> text = "czesc") {
    IncomingBody b;
    b.tifinagh = "ⴳⴷ";
    b.ciphertext = "FF 00";
    b.text = std::move(text);
    b.animation_mode = kFull;
    b.stage = stage;
    return b;
}

// ---- truncation ---------------------------------------------------------------------------

TEST(TruncateChars, CountsUnicodeScalarValues) {
    const std::string e_acute = "e\u0301";  // two scalar values drawn as one letter
    struct Case {
        const char* name;
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const Case cases[] = {
        {"120 ascii whole", repeat("a", 120), 120, repeat("a", 120)},
        {"121 ascii cut", repeat("a", 121), 120, repeat("a", 120) + "…"},
        {"120 emoji whole", repeat("😀", 120), 120, repeat("😀", 120)},
        {"121 emoji cut", repeat("😀", 121), 120, repeat("😀", 120) + "…"},
        {"combining marks count apart", repeat(e_acute, 61), 120, repeat(e_acute, 60) + "…"},
        {"combining mark cut after the base", repeat(e_acute, 60) + e_acute, 121, repeat(e_acute, 60) + "e…"},
        {"two-byte letters", "zażółć gęślą", 6, "zażółć…"},
        {"empty", "", 0, ""},
        {"zero limit", "x", 0, "…"},
        {"stray byte is one character", "a\xff" "bc", 2, "a\xff…"},
        {"truncated sequence keeps its bytes", "ab\xe2\x82", 3, "ab\xe2…"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars_ellipsis(c.text, c.n), c.expected) << c.name;
}

// ---- captions and bodies -----------------------------------------------------------------

TEST(StageCaptions, OwnAndIncomingTables) {
    struct OwnCase {
        OutgoingStage stage;
        std::string_view text;
    };
    const OwnCase own_cases[] = {
        {OutgoingStage::Encrypting, "🔒 ENCRYPTING"}, {OutgoingStage::Morphing, "🔒 ENCRYPTING"},
        {OutgoingStage::Ciphertext, "CIPHERTEXT"},    {OutgoingStage::Tifinagh, "TIFINAGH"},
        {OutgoingStage::Transmitting, "TRANSMITTING…"},
    };
    for (const auto& c : own_cases) {
        EXPECT_EQ(outgoing_stage_caption(own(c.stage)), (StageCaption{c.text, StageTone::Brand}))
            << static_cast<int>(c.stage);
    }
    struct InCase {
        IncomingStage stage;
        std::string_view text;
        StageTone tone;
    };
    const InCase in_cases[] = {
        {IncomingStage::Incoming, "← incoming", StageTone::Brand},
        {IncomingStage::Tifinagh, "TIFINAGH", StageTone::Brand},
        {IncomingStage::Ciphertext, "CIPHERTEXT", StageTone::Brand},
        {IncomingStage::Authenticated, "AUTHENTICATED ✓", StageTone::Accent},
        {IncomingStage::Reveal, "", StageTone::Accent},
        {IncomingStage::Failed, "⚠ MESSAGE COULD NOT BE AUTHENTICATED", StageTone::Alarm},
    };
    for (const auto& c : in_cases) {
        EXPECT_EQ(incoming_stage_caption(incoming(c.stage)), (StageCaption{c.text, c.tone}))
            << static_cast<int>(c.stage);
    }
}

TEST(BodyTexts, OwnStagesWithAndWithoutPreview) {
    struct Case {
        OutgoingStage stage;
        bool with_preview;
        std::string expected;
    };
    // Before Ciphertext and after Transmitting, the own text is shown. Ciphertext shows the
    // preview's ciphertext, or the placeholder "··· ···" without a preview. Tifinagh and
    // Transmitting show the preview's letters, or nothing. At timer 0, Morphing shows the text
    // padded with blanks to the ciphertext's five characters.
    const Case cases[] = {
        {OutgoingStage::Encrypting, true, "hej"},   {OutgoingStage::Sent, true, "hej"},
        {OutgoingStage::Delivered, true, "hej"},    {OutgoingStage::Ciphertext, true, "0A 1B"},
        {OutgoingStage::Ciphertext, false, "··· ···"}, {OutgoingStage::Tifinagh, true, "ⴰⴱ"},
        {OutgoingStage::Tifinagh, false, ""},       {OutgoingStage::Transmitting, true, "ⴰⴱ"},
        {OutgoingStage::Transmitting, false, ""},   {OutgoingStage::Morphing, true, "hej  "},
    };
    for (const auto& c : cases) {
        auto b = own(c.stage, "hej", c.with_preview ? std::optional(preview("0A 1B", "ⴰⴱ")) : std::nullopt);
        EXPECT_EQ(outgoing_body_text(b, kShownChars), c.expected)
            << static_cast<int>(c.stage) << " preview " << c.with_preview;
    }
}

TEST(BodyTexts, IncomingStages) {
    struct Case {
        IncomingStage stage;
        std::optional<std::string> text;
        std::string expected;
    };
    // Incoming shows a fixed placeholder, and Tifinagh and Failed show the letters even without
    // text. Ciphertext and Authenticated show the ciphertext. At timer 0, Reveal covers each of
    // the five characters of "czesc" with a block, and shows nothing when there is no text.
    const Case cases[] = {
        {IncomingStage::Incoming, "czesc", "· · · · ←"}, {IncomingStage::Tifinagh, "czesc", "ⴳⴷ"},
        {IncomingStage::Failed, std::nullopt, "ⴳⴷ"},      {IncomingStage::Ciphertext, "czesc", "FF 00"},
        {IncomingStage::Authenticated, "czesc", "FF 00"}, {IncomingStage::Plain, "czesc", "czesc"},
        {IncomingStage::Plain, std::nullopt, ""},         {IncomingStage::Reveal, "czesc", "█████"},
        {IncomingStage::Reveal, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(incoming_body_text(incoming(c.stage, c.text), kShownChars), c.expected) << static_cast<int>(c.stage);
    }
}

TEST(BodyTexts, EveryShownTextIsCutToTheLimit) {
    // 130 two-byte letters, cut at 120 characters rather than at 120 bytes.
    const std::string long_text = repeat("ż", 130);
    const std::string cut = repeat("ż", 120) + "…";
    auto o = own(OutgoingStage::Sent, long_text, preview(long_text, long_text));
    EXPECT_EQ(outgoing_body_text(o, kShownChars), cut);
    o.stage = OutgoingStage::Ciphertext;
    EXPECT_EQ(outgoing_body_text(o, kShownChars), cut);
    o.stage = OutgoingStage::Tifinagh;
    EXPECT_EQ(outgoing_body_text(o, kShownChars), cut);
    auto in = incoming(IncomingStage::Plain, long_text);
    in.tifinagh = long_text;
    EXPECT_EQ(incoming_body_text(in, kShownChars), cut);
    in.stage = IncomingStage::Tifinagh;
    EXPECT_EQ(incoming_body_text(in, kShownChars), cut);
}

// ---- morph and reveal ---------------------------------------------------------------------

std::string morph_at(std::string text, std::optional<SealPreview> p, float timer) {
    // The timer is set directly, so one morph frame can be inspected without stepping.
    auto b = own(OutgoingStage::Morphing, std::move(text), std::move(p));
    b.stage_timer = timer;
    return outgoing_body_text(b, kShownChars);
}

TEST(Morph, FillsFromTheTargetLeftToRightOverItsSpan) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<SealPreview> p;
        float timer;
        std::string expected;
    };
    // The morph covers count = max(text length, target length) characters over 0.65 s, with k =
    // count × timer / 0.65 truncated and kept between 0 and count. The first k places take the
    // target's characters, or a blank past its end; the rest keep the text's own characters, or a
    // blank past its end. In "half", max(10, 2) = 10 and 10 × 0.325 / 0.65 = 5, giving "XY" and
    // three blanks, then "fghij".
    const Case cases[] = {
        // Text longer than its ciphertext: past the ciphertext the text's own characters stay
        // until k passes them, then blanks.
        {"start", "abcdefghij", preview("XY", ""), 0.0f, "abcdefghij"},
        {"half", "abcdefghij", preview("XY", ""), 0.325f, "XY   fghij"},
        {"full", "abcdefghij", preview("XY", ""), 0.65f, "XY        "},
        {"after its span", "abcdefghij", preview("XY", ""), 0.74f, "XY        "},
        // Text shorter than its ciphertext: blanks past the text's end until k reaches them.
        {"short text start", "ab", preview("0A 1B", ""), 0.0f, "ab   "},
        {"short text full", "ab", preview("0A 1B", ""), 0.65f, "0A 1B"},
        {"no preview", "abcdefgh", std::nullopt, 0.65f, "··· ··· "},
        {"negative timer", "abc", preview("XYZ", ""), -1.0f, "abc"},
        {"multi-byte source", "żółw", preview("0A", ""), 0.325f, "0Ałw"},
        // count 3: 3 × 0.333… truncates to 0 below a third of the span, 1 above it.
        {"truncation", "abc", preview("XYZ", ""), 0.2f, "abc"},
        {"truncation past a third", "abc", preview("XYZ", ""), 0.22f, "Xbc"},
    };
    for (const auto& c : cases) EXPECT_EQ(morph_at(c.text, c.p, c.timer), c.expected) << c.name;
}

TEST(Morph, WorksOnTheCutTexts) {
    // At timer 0 the whole source shows, and that source is already cut to 120 characters plus
    // "…".
    const std::string out = morph_at(repeat("a", 200), preview("XY", ""), 0.0f);
    EXPECT_EQ(out, repeat("a", 120) + "…");
}

TEST(Reveal, KeepsBlanksAndHidesTheRest) {
    struct Case {
        float timer;
        std::string expected;
    };
    // The reveal runs 0.9 s over all seven characters, blanks included. The first k = 7 × timer /
    // 0.9 (truncated) characters are shown, and every later non-blank becomes █. At 0.6, 7 × 0.6 /
    // 0.9 = 4.67 gives 4, which is "ab c", and the rest is covered. At 0.45 k is 3, but the third
    // character is a blank, so the text looks the same as at 0.3.
    const Case cases[] = {
        {0.0f, "██ ██ █"}, {0.3f, "ab ██ █"}, {0.45f, "ab ██ █"}, {0.6f, "ab c█ █"}, {0.7f, "ab cd █"}, {0.9f, "ab cd e"}, {5.0f, "ab cd e"},
    };
    for (const auto& c : cases) {
        auto b = incoming(IncomingStage::Reveal, "ab cd e");
        b.stage_timer = c.timer;
        EXPECT_EQ(incoming_body_text(b, kShownChars), c.expected) << c.timer;
    }
    auto multi = incoming(IncomingStage::Reveal, "żó łw");
    multi.stage_timer = 0.4f;  // 5 × 0.44 truncates to 2
    EXPECT_EQ(incoming_body_text(multi, kShownChars), "żó ██");
}

// ---- stage machines -----------------------------------------------------------------------

// Frames of 1/128 s add up exactly in 32-bit floats, so every threshold falls on a known frame.
constexpr float kTick = 1.0f / 128.0f;

template <typename Body, typename Stage>
std::vector<std::pair<int, int>> run_stages(Body body, Stage end, int max_frames = 4000) {
    // Each entry pairs a stage, as an int, with the number of frames the body spent in it.
    std::vector<std::pair<int, int>> spans;  // (stage, frames spent in it)
    int current = static_cast<int>(body.stage);
    int frames = 0;
    // max_frames bounds the loop, so a machine that never reaches end fails the comparison instead
    // of hanging.
    for (int f = 0; f < max_frames && body.stage != end; ++f) {
        // step_message works on a whole ChatMessage, so the body is wrapped afresh each frame and
        // copied back out afterwards.
        ChatMessage m{.time = "", .body = body, .attachment = std::nullopt, .show_ciphertext = false};
        step_message(m, kTick);
        body = std::get<Body>(m.body);
        ++frames;
        if (static_cast<int>(body.stage) != current) {
            // Every stage change must start the new stage's timer at zero.
            EXPECT_EQ(body.stage_timer, 0.0f);
            spans.emplace_back(current, frames);
            current = static_cast<int>(body.stage);
            frames = 0;
        }
    }
    return spans;
}

TEST(StageStep, OwnMessageAtFullLevel) {
    auto spans = run_stages(own(OutgoingStage::Encrypting), OutgoingStage::Sent);
    // 0.65, 0.75, 0.85, 0.75 and 0.5 s, each rounded up to whole frames.
    const std::vector<std::pair<int, int>> expected = {{0, 84}, {1, 96}, {2, 109}, {3, 96}, {4, 64}};
    EXPECT_EQ(spans, expected);
}

TEST(StageStep, IncomingMessageAtFullLevelNeverRestsInVerifying) {
    auto body = incoming(IncomingStage::Incoming, std::nullopt);
    body.pending_text = "czesc";
    auto spans = run_stages(body, IncomingStage::Plain);
    // 0.45, 0.75, 0.75, then stage 3 is left in the frame that enters it, 0.55, 0.9.
    const std::vector<std::pair<int, int>> expected = {{0, 58}, {1, 96}, {2, 96}, {4, 71}, {5, 116}};
    EXPECT_EQ(spans, expected);
}

// 0.74 + 0.02 crosses the 0.75 s threshold. In that same step the pending text becomes the text
// and the body lands in Authenticated, so Verifying is never seen from outside.
TEST(StageStep, EnteringVerifyingMovesThePendingTextAtOnce) {
    auto body = incoming(IncomingStage::Ciphertext, std::nullopt);
    body.pending_text = "czesc";
    body.stage_timer = 0.74f;
    ChatMessage m{.time = "", .body = body, .attachment = std::nullopt, .show_ciphertext = false};
    EXPECT_TRUE(step_message(m, 0.02f));
    const auto& after = std::get<IncomingBody>(m.body);
    EXPECT_EQ(after.stage, IncomingStage::Authenticated);
    EXPECT_EQ(after.text, "czesc");
    EXPECT_EQ(after.pending_text, std::nullopt);
    EXPECT_EQ(after.stage_timer, 0.0f);
}

TEST(StageStep, WithoutPendingTextVerifyingWaits) {
    auto body = incoming(IncomingStage::Verifying, std::nullopt);
    // Each step still reports motion while Verifying waits for its text.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(step_incoming(body, 0.1f));
    EXPECT_EQ(body.stage, IncomingStage::Verifying);
    body.pending_text = "late";
    EXPECT_TRUE(step_incoming(body, 0.1f));
    EXPECT_EQ(body.stage, IncomingStage::Authenticated);
    EXPECT_EQ(body.text, "late");
}

// A step that crosses a threshold moves one stage and drops the rest of its time. The 2.0 s step
// leaves Morphing at timer 0, so 0.74 more is still short of its 0.75 s. The incoming side shows
// the same with 0.44 + 0.1 crossing 0.45.
TEST(StageStep, AStageChangeDropsTheTimeLeftOverAndMovesOneStagePerStep) {
    auto o = own(OutgoingStage::Encrypting);
    EXPECT_TRUE(step_outgoing(o, 2.0f));  // a blocked window's step, were it not capped
    EXPECT_EQ(o.stage, OutgoingStage::Morphing);
    EXPECT_EQ(o.stage_timer, 0.0f);
    EXPECT_TRUE(step_outgoing(o, 0.74f));
    EXPECT_EQ(o.stage, OutgoingStage::Morphing);

    auto in = incoming(IncomingStage::Incoming);
    EXPECT_TRUE(step_incoming(in, 0.44f));
    EXPECT_EQ(in.stage, IncomingStage::Incoming);
    EXPECT_TRUE(step_incoming(in, 0.1f));
    EXPECT_EQ(in.stage, IncomingStage::Tifinagh);
    EXPECT_EQ(in.stage_timer, 0.0f);
}

TEST(StageStep, TheCappedStepOfABlockedFrameAdvancesOnlyByTheCap) {
    auto o = own(OutgoingStage::Encrypting);
    o.stage_timer = 0.5f;
    // 0.5 + 0.1 = 0.6 is still short of the 0.65 s of Encrypting.
    EXPECT_TRUE(step_outgoing(o, 0.1f));
    EXPECT_EQ(o.stage, OutgoingStage::Encrypting);
    EXPECT_FLOAT_EQ(o.stage_timer, 0.6f);
}

TEST(StageStep, UnconfirmedOwnMessageStaysTransmitting) {
    auto o = own(OutgoingStage::Encrypting);
    o.confirmed = false;
    // An unconfirmed message runs through its stages but never leaves Transmitting.
    for (int i = 0; i < 200; ++i) step_outgoing(o, 0.1f);
    EXPECT_EQ(o.stage, OutgoingStage::Transmitting);
    EXPECT_EQ(outgoing_stage_caption(o).text, "TRANSMITTING…");
    o.confirmed = true;
    // Confirmation moves the body to Sent on the next step, and that step returns false because
    // Sent is an end stage.
    EXPECT_FALSE(step_outgoing(o, 0.1f));  // its 0.5 s have long passed
    EXPECT_EQ(o.stage, OutgoingStage::Sent);
}

TEST(StageStep, OwnMessageWithoutPreviewStaysInTheMorph) {
    // Without a preview there is no target to finish the morph against, so Morphing never ends.
    auto o = own(OutgoingStage::Morphing, "hej", std::nullopt);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(step_outgoing(o, 0.1f));
    EXPECT_EQ(o.stage, OutgoingStage::Morphing);
}

TEST(StageStep, EndStagesStayPut) {
    for (auto stage : {OutgoingStage::Sent, OutgoingStage::Delivered}) {
        auto o = own(stage);
        // An end stage reports no motion and leaves its timer alone.
        EXPECT_FALSE(step_outgoing(o, 0.1f));
        EXPECT_EQ(o.stage, stage);
        EXPECT_EQ(o.stage_timer, 0.0f);
    }
    for (auto stage : {IncomingStage::Plain, IncomingStage::Failed}) {
        auto in = incoming(stage);
        EXPECT_FALSE(step_incoming(in, 0.1f));
        EXPECT_EQ(in.stage, stage);
    }
}

// At level None the body is built straight into Plain, and its first step moves the text into view
// without motion.
TEST(StageStep, LevelNoneShowsTheIncomingTextOnItsFirstFrame) {
    ev::Incoming event{.from = "ala", .tifinagh = "ⴰ", .ciphertext = "00", .text = "witaj", .attachment = std::nullopt,
                       .sync = false};
    ChatMessage m{.time = "", .body = incoming_from_event(event, AnimationMode::None), .attachment = std::nullopt,
                  .show_ciphertext = false};
    EXPECT_FALSE(step_message(m, 0.016f));
    const auto& b = std::get<IncomingBody>(m.body);
    EXPECT_EQ(b.stage, IncomingStage::Plain);
    EXPECT_EQ(incoming_body_text(b, kShownChars), "witaj");
    EXPECT_EQ(b.stage_timer, 0.0f);
}

TEST(StageStep, LevelNoneOwnMessageNeverRunsItsTimer) {
    auto o = own(OutgoingStage::Encrypting);
    o.animation_mode = kNone;
    // Even a 5 s step neither advances the timer nor moves the stage at level None.
    step_outgoing(o, 5.0f);
    EXPECT_EQ(o.stage, OutgoingStage::Encrypting);
    EXPECT_EQ(o.stage_timer, 0.0f);
}

TEST(StageStep, LevelSimpleGoesStraightToTheEndStages) {
    auto sent = own(OutgoingStage::Encrypting);
    sent.animation_mode = kSimple;
    // At level Simple a confirmed message skips every middle stage in a single step.
    EXPECT_FALSE(step_outgoing(sent, 0.016f));
    EXPECT_EQ(sent.stage, OutgoingStage::Sent);

    auto demo = own(OutgoingStage::Encrypting);
    demo.animation_mode = kSimple;
    demo.confirmed = false;
    // While unconfirmed, a Simple-level message holds Encrypting with its timer at zero and still
    // reports motion.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(step_outgoing(demo, 0.1f));
    EXPECT_EQ(demo.stage, OutgoingStage::Encrypting);
    EXPECT_EQ(demo.stage_timer, 0.0f);
    demo.confirmed = true;
    EXPECT_FALSE(step_outgoing(demo, 0.1f));
    EXPECT_EQ(demo.stage, OutgoingStage::Sent);

    auto in = incoming(IncomingStage::Incoming, std::nullopt);
    in.animation_mode = kSimple;
    in.pending_text = "tekst";
    // A Simple-level incoming body with pending text goes straight to Plain and shows that text.
    EXPECT_FALSE(step_incoming(in, 0.016f));
    EXPECT_EQ(in.stage, IncomingStage::Plain);
    EXPECT_EQ(incoming_body_text(in, kShownChars), "tekst");

    auto failed = incoming(IncomingStage::Failed, std::nullopt);
    failed.animation_mode = kSimple;
    EXPECT_FALSE(step_incoming(failed, 0.016f));
    EXPECT_EQ(failed.stage, IncomingStage::Failed);
}

TEST(StageStep, MovingMeansBelowTheEndStage) {
    // Moving means below the end stage; the two end stages of each kind count as not moving.
    EXPECT_TRUE(message_is_moving(own(OutgoingStage::Transmitting)));
    EXPECT_FALSE(message_is_moving(own(OutgoingStage::Sent)));
    EXPECT_FALSE(message_is_moving(own(OutgoingStage::Delivered)));
    EXPECT_TRUE(message_is_moving(incoming(IncomingStage::Reveal)));
    EXPECT_FALSE(message_is_moving(incoming(IncomingStage::Plain)));
    EXPECT_FALSE(message_is_moving(incoming(IncomingStage::Failed)));
}

// ---- messages by source -------------------------------------------------------------------

TEST(MessageSources, StartStagesByLevel) {
    const ev::Sent sent{.to = "ola", .preview = preview("AB", "ⴰ")};
    const ev::FileSent file{.to = "ola", .name = "a.png", .mime = "image/png", .path = "/tmp/a.png",
                            .preview = preview("CD", "ⴱ"), .size = 42};
    const ev::Incoming in{.from = "ola", .tifinagh = "ⴳ", .ciphertext = "EF", .text = "hi",
                          .attachment = nlohmann::json{{"blob_id", "b"}}, .sync = true};
    struct Case {
        AnimationMode level;
        OutgoingStage own_start;
        IncomingStage incoming_start;
    };
    // Full and Simple start at the first stage and None at the end stage. Every other field is
    // expected to be the same at every level.
    const Case cases[] = {{AnimationMode::Full, OutgoingStage::Encrypting, IncomingStage::Incoming},
                          {AnimationMode::Simple, OutgoingStage::Encrypting, IncomingStage::Incoming},
                          {AnimationMode::None, OutgoingStage::Sent, IncomingStage::Plain}};
    for (const auto& c : cases) {
        const auto level = static_cast<std::uint8_t>(c.level);
        const auto s = outgoing_from_sent(sent, "kept text", c.level);
        // Bodies built from events are confirmed, and a file send's text is "📎 " followed by the
        // file's name.
        EXPECT_EQ(s, (OutgoingBody{"kept text", sent.preview, 0.0f, true, level, c.own_start}));
        const auto f = outgoing_from_file_sent(file, c.level);
        EXPECT_EQ(f, (OutgoingBody{"📎 a.png", file.preview, 0.0f, true, level, c.own_start}));
        const auto i = incoming_from_event(in, c.level);
        EXPECT_EQ(i, (IncomingBody{"ⴳ", "EF", std::nullopt, "hi", 0.0f, level, c.incoming_start, true}));
        const auto d = outgoing_from_demo_send("demo", preview("01", "ⴲ"), c.level);
        // A demo send is built unconfirmed, so it will stop at Transmitting until confirmed.
        EXPECT_EQ(d, (OutgoingBody{"demo", preview("01", "ⴲ"), 0.0f, false, level, c.own_start}));
        const auto ok = incoming_from_demo_delivery("ⴴ", "02", "demo", c.level);
        EXPECT_EQ(ok, (IncomingBody{"ⴴ", "02", std::nullopt, "demo", 0.0f, level, c.incoming_start, false}));
        // A demo delivery without text starts at Failed whatever the level.
        const auto bad = incoming_from_demo_delivery("ⴴ", "02", std::nullopt, c.level);
        EXPECT_EQ(bad.stage, IncomingStage::Failed);
    }
    EXPECT_EQ(file_sent_attachment(file),
              (nlohmann::json{{"name", "a.png"}, {"mime", "image/png"}, {"size", 42}, {"path", "/tmp/a.png"}}));
    // The size must stay an unsigned JSON integer, because attachment_label reads other number
    // kinds as 0 B.
    EXPECT_TRUE(file_sent_attachment(file)["size"].is_number_unsigned());
}

}  // namespace
}  // namespace nimbra
