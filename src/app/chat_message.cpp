// Messages and their pipeline stages: captions, body texts (with the morph and the reveal), the
// two stage machines, and the messages each source builds.
//
// Sections: characters · captions · body texts · stage step · messages by source.
#include "app/chat_message.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace nimbra {

namespace {

// ---- characters -------------------------------------------------------------------------

bool is_continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

// Byte length of the character at `i`: the length of a well-formed UTF-8 sequence, else 1, so
// that a stray byte is one character and no byte is ever split or lost.
std::size_t char_length(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned char so the range tests below hold whether plain char is signed
    // or not.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = s.size() - i;
    if (lead < 0x80u) return 1;
    std::size_t len = 0;
    // The second byte defaults to the plain continuation range 0x80 to 0xBF; the lead bytes below
    // narrow it to refuse overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80u, hi = 0xBFu;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong two-byte forms, so they fall
    // to the one-byte branch.
    if (lead >= 0xC2u && lead <= 0xDFu) {
        len = 2;
    } else if (lead >= 0xE0u && lead <= 0xEFu) {
        len = 3;
        // After E0 a second byte below A0 would be an overlong three-byte form, so the lower bound
        // rises.
        if (lead == 0xE0u) lo = 0xA0u;
        if (lead == 0xEDu) hi = 0x9Fu;  // no surrogates
    } else if (lead >= 0xF0u && lead <= 0xF4u) {
        len = 4;
        // F0 needs at least 90 to avoid overlong four-byte forms, and F4 at most 8F to stay within
        // U+10FFFF.
        if (lead == 0xF0u) lo = 0x90u;
        if (lead == 0xF4u) hi = 0x8Fu;
    } else {
        return 1;
    }
    // A sequence cut short by the end of the text counts its lead byte alone; the bytes after it
    // then count one each.
    if (left < len) return 1;
    // For "\xE0\x80\x80" the second byte 0x80 is below A0, so the lead is one character and each
    // 0x80 is another (0x80 is no lead byte), giving three.
    if (at(i + 1) < lo || at(i + 1) > hi) return 1;
    for (std::size_t k = 2; k < len; ++k) {
        if (!is_continuation(at(i + k))) return 1;
    }
    return len;
}

// The characters of `s`, each as its bytes.
std::vector<std::string_view> split_chars(std::string_view s) {
    std::vector<std::string_view> chars;
    // Each character takes at least one byte, so the byte count bounds the number of pieces.
    chars.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = char_length(s, i);
        chars.push_back(s.substr(i, len));
        i += len;
    }
    return chars;
}

// count × clamp(timer / span, 0, 1) in 32-bit floats, truncated; a negative or NaN product
// gives 0.
std::size_t shown_count(std::size_t count, float timer, float span) {
    // For example, count 10, timer 0.325 and span 0.65 give share 0.5 and k 5, so five characters
    // have switched.
    const float share = std::clamp(timer / span, 0.0f, 1.0f);
    const float k = static_cast<float>(count) * share;
    // Written as !(k > 0) so that a NaN also returns 0 rather than reaching the integer cast.
    if (!(k > 0.0f)) return 0;
    return static_cast<std::size_t>(k);
}

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kNoCiphertext = "\u00b7\u00b7\u00b7 \u00b7\u00b7\u00b7";  // "··· ···"
constexpr std::string_view kIncomingDots = "\u00b7 \u00b7 \u00b7 \u00b7 \u2190";    // "· · · · ←"
constexpr std::string_view kHiddenChar = "\u2588";                                   // "█"
constexpr std::string_view kBlank = " ";

// Seconds of each timed stage.
constexpr float kMorphSpan = 0.65f;  // the morph completes over this, though stage 1 lasts 0.75
constexpr float kRevealSpan = 0.9f;
// Indexed by the stage number; step_outgoing only indexes it below Sent, so entries 0 to 4 are all
// it reads.
constexpr float kOwnStageSeconds[] = {0.65f, 0.75f, 0.85f, 0.75f, 0.5f};  // stages 0..4
// Entry 3 is never read: the step's switch does not time Verifying, which waits for the text
// instead.
constexpr float kIncomingStageSeconds[] = {0.45f, 0.75f, 0.75f, 0.0f, 0.55f, 0.9f};  // 0..5, 3 untimed

std::string morph(const OutgoingBody& body, std::size_t limit) {
    // Both sides are cut to `limit` first, so the morph never runs past the truncated length plus
    // its ellipsis.
    const std::string source_text = truncate_chars_ellipsis(body.text, limit);
    const std::string target_text =
        truncate_chars_ellipsis(body.preview ? std::string_view(body.preview->ciphertext) : kNoCiphertext, limit);
    const auto source = split_chars(source_text);
    const auto target = split_chars(target_text);
    // The first k positions take the target and the rest the source, and the shorter side is
    // padded with spaces; source "hi", target "xyz" and k 1 give "xi ".
    const std::size_t count = std::max(source.size(), target.size());
    const std::size_t k = shown_count(count, body.stage_timer, kMorphSpan);
    std::string out;
    out.reserve(std::max(source_text.size(), target_text.size()) + count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& from = i < k ? target : source;
        out += i < from.size() ? from[i] : kBlank;
    }
    return out;
}

std::string reveal(const IncomingBody& body, std::size_t limit) {
    // A message whose text has not moved into place reveals an empty string.
    const std::string text = truncate_chars_ellipsis(body.text ? std::string_view(*body.text) : "", limit);
    const auto chars = split_chars(text);
    const std::size_t c = shown_count(chars.size(), body.stage_timer, kRevealSpan);
    std::string out;
    out.reserve(text.size() + chars.size() * kHiddenChar.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Spaces stay visible while other characters are masked, so word shapes show early; "ab c"
        // with c 1 gives "a█ █". Other whitespace is masked like letters.
        if (i < c || chars[i] == kBlank) {
            out += chars[i];
        } else {
            out += kHiddenChar;
        }
    }
    return out;
}

template <typename Stage>
std::uint8_t index_of(Stage stage) {
    // The enum's number serves both for ordering stages and as the index into the seconds tables.
    return static_cast<std::uint8_t>(stage);
}

void enter(OutgoingBody& body, OutgoingStage stage) {
    body.stage = stage;
    // Each stage times from zero; any time beyond the previous stage's limit is dropped, not
    // carried over.
    body.stage_timer = 0.0f;
}

void enter(IncomingBody& body, IncomingStage stage) {
    body.stage = stage;
    body.stage_timer = 0.0f;
}

void take_pending_text(IncomingBody& body) {
    if (!body.pending_text) return;
    body.text = std::move(*body.pending_text);
    // Resetting after the move leaves pending_text empty, so message_needs_step stops asking for
    // steps once the text is in place.
    body.pending_text.reset();
}

constexpr std::uint8_t level_byte(AnimationMode level) { return static_cast<std::uint8_t>(level); }

OutgoingStage first_own_stage(AnimationMode level) {
    // At "brak" an own message starts at Sent, so step_outgoing returns false at once and no timed
    // stage runs.
    return level == AnimationMode::None ? OutgoingStage::Sent : OutgoingStage::Encrypting;
}

IncomingStage first_incoming_stage(AnimationMode level) {
    // At "brak" an incoming message starts plain; its step then only moves the pending text into
    // place.
    return level == AnimationMode::None ? IncomingStage::Plain : IncomingStage::Incoming;
}

}  // namespace

std::string truncate_chars_ellipsis(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    std::size_t i = 0;
    // Stops after n characters or at the end of the text; i is then the byte where the cut falls.
    while (i < text.size() && chars < n) {
        i += char_length(text, i);
        ++chars;
    }
    // A text of exactly n characters comes back whole with no ellipsis; with n 3, "abc" stays
    // "abc" while "abcd" becomes "abc…", and with n 0 any non-empty text becomes "…".
    if (i >= text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out += kEllipsis;
    return out;
}

// ---- captions ---------------------------------------------------------------------------

StageCaption outgoing_stage_caption(const OutgoingBody& body) {
    switch (body.stage) {
        // Encrypting and Morphing share one caption, so the morph starts without a caption change.
        case OutgoingStage::Encrypting:
        case OutgoingStage::Morphing:
            return {"\U0001F512 ENCRYPTING", StageTone::Brand};
        case OutgoingStage::Ciphertext:
            return {"CIPHERTEXT", StageTone::Brand};
        case OutgoingStage::Tifinagh:
            return {"TIFINAGH", StageTone::Brand};
        case OutgoingStage::Transmitting:
            return {"TRANSMITTING\u2026", StageTone::Brand};
        case OutgoingStage::Sent:
        case OutgoingStage::Delivered:
            break;
    }
    return {"", StageTone::Brand};
}

StageCaption incoming_stage_caption(const IncomingBody& body) {
    switch (body.stage) {
        case IncomingStage::Incoming:
            return {"\u2190 incoming", StageTone::Brand};
        case IncomingStage::Tifinagh:
            return {"TIFINAGH", StageTone::Brand};
        case IncomingStage::Ciphertext:
            return {"CIPHERTEXT", StageTone::Brand};
        case IncomingStage::Authenticated:
            // Only the authenticated caption uses Accent and only the failure uses Alarm; the
            // others are Brand.
            return {"AUTHENTICATED \u2713", StageTone::Accent};
        case IncomingStage::Reveal:
            return {"", StageTone::Accent};
        case IncomingStage::Failed:
            return {"\u26a0 MESSAGE COULD NOT BE AUTHENTICATED", StageTone::Alarm};
        case IncomingStage::Verifying:
        case IncomingStage::Plain:
            break;
    }
    return {"", StageTone::Brand};
}

// ---- body texts -------------------------------------------------------------------------

std::string outgoing_body_text(const OutgoingBody& body, std::size_t limit) {
    switch (body.stage) {
        case OutgoingStage::Morphing:
            return morph(body, limit);
        case OutgoingStage::Ciphertext:
            // Without a preview the fixed placeholder shows, uncut because it is short.
            return body.preview ? truncate_chars_ellipsis(body.preview->ciphertext, limit) : std::string(kNoCiphertext);
        case OutgoingStage::Tifinagh:
        case OutgoingStage::Transmitting:
            // Without a preview these two stages show an empty body.
            return body.preview ? truncate_chars_ellipsis(body.preview->tifinagh, limit) : std::string();
        case OutgoingStage::Encrypting:
        case OutgoingStage::Sent:
        case OutgoingStage::Delivered:
            break;
    }
    // Encrypting, Sent and Delivered show the plain text the user wrote.
    return truncate_chars_ellipsis(body.text, limit);
}

std::string incoming_body_text(const IncomingBody& body, std::size_t limit) {
    switch (body.stage) {
        case IncomingStage::Incoming:
            // The dots ignore `limit`; they are a fixed short literal.
            return std::string(kIncomingDots);
        case IncomingStage::Tifinagh:
        case IncomingStage::Failed:
            // A failed message keeps showing the Tifinagh it arrived as, never any text.
            return truncate_chars_ellipsis(body.tifinagh, limit);
        case IncomingStage::Ciphertext:
        case IncomingStage::Authenticated:
            return truncate_chars_ellipsis(body.ciphertext, limit);
        case IncomingStage::Reveal:
            return reveal(body, limit);
        case IncomingStage::Verifying:  // never drawn: the step leaves it in the frame it enters
        case IncomingStage::Plain:
            break;
    }
    // Plain and Verifying show the text once it has moved in, and an empty string while it is
    // still pending.
    return body.text ? truncate_chars_ellipsis(*body.text, limit) : std::string();
}

// ---- stage step -------------------------------------------------------------------------

bool message_is_moving(const OutgoingBody& body) { return index_of(body.stage) < index_of(OutgoingStage::Sent); }

bool message_is_moving(const IncomingBody& body) {
    // Verifying counts as moving although no timer runs in it, so the caller keeps stepping while
    // the text is awaited.
    return body.stage != IncomingStage::Plain && body.stage != IncomingStage::Failed;
}

bool message_is_moving(const ChatMessageBody& body) {
    return std::visit([](const auto& b) { return message_is_moving(b); }, body);
}

bool message_needs_step(const ChatMessage& message) {
    // An incoming message already at Plain still needs a step while its text is pending, which is
    // how a "brak" message gets its text.
    if (const auto* in = std::get_if<IncomingBody>(&message.body)) return in->pending_text || message_is_moving(*in);
    return message_is_moving(std::get<OutgoingBody>(message.body));
}

bool step_outgoing(OutgoingBody& body, float dt) {
    const std::uint8_t stage = index_of(body.stage);
    // Sent and Delivered are beyond the step; it never moves a message out of either.
    if (stage >= index_of(OutgoingStage::Sent)) return false;
    if (body.animation_mode == level_byte(AnimationMode::Simple)) {
        // "prosta" runs no timed stage: an accepted message shows its sent mark at once instead
        // of "ENCRYPTING" for good; an unconfirmed demo copy waits for its confirmation.
        if (body.confirmed) enter(body, OutgoingStage::Sent);
        // An unconfirmed demo copy stays at Encrypting and keeps reporting true until confirmed.
        return body.stage < OutgoingStage::Sent;
    }
    if (body.animation_mode != level_byte(AnimationMode::Full)) return true;
    body.stage_timer += dt;
    // Encrypting lasts 0.65 s, about 39 frames at a step of 1/60 s.
    if (body.stage_timer < kOwnStageSeconds[stage]) return true;
    switch (body.stage) {
        case OutgoingStage::Morphing:
            // Morphing outlasts its time until a preview exists, and Transmitting until the send
            // is confirmed; the timer keeps growing meanwhile.
            if (!body.preview) return true;
            break;
        case OutgoingStage::Transmitting:
            if (!body.confirmed) return true;
            break;
        default:
            break;
    }
    // From Transmitting (4) this enters Sent (5), and the return becomes false.
    enter(body, static_cast<OutgoingStage>(stage + 1));
    return body.stage < OutgoingStage::Sent;
}

bool step_incoming(IncomingBody& body, float dt) {
    // A "brak" message starts at Plain, or Failed for a textless demo delivery, so only the
    // pending text can change.
    if (body.animation_mode == level_byte(AnimationMode::None)) {
        take_pending_text(body);
        return message_is_moving(body);
    }
    if (body.animation_mode == level_byte(AnimationMode::Simple)) {
        // "prosta" runs no timed stage: the text shows at once in the plain stage rather than
        // the ciphertext under "AUTHENTICATED ✓" for good.
        take_pending_text(body);
        if (body.stage != IncomingStage::Failed && body.stage != IncomingStage::Plain) {
            enter(body, IncomingStage::Plain);
        }
        return false;
    }
    if (body.animation_mode != level_byte(AnimationMode::Full)) return message_is_moving(body);
    body.stage_timer += dt;
    const std::uint8_t stage = index_of(body.stage);
    switch (body.stage) {
        case IncomingStage::Incoming:
        case IncomingStage::Tifinagh:
        case IncomingStage::Ciphertext:
        case IncomingStage::Authenticated:
        case IncomingStage::Reveal:
            // Ciphertext (2) advances to Verifying (3), which has no timer; Reveal (5) advances to
            // Plain (6).
            if (body.stage_timer >= kIncomingStageSeconds[stage]) {
                enter(body, static_cast<IncomingStage>(stage + 1));
            }
            break;
        case IncomingStage::Verifying:
        case IncomingStage::Plain:
        case IncomingStage::Failed:
            break;
    }
    // A text that arrives early waits in pending_text until Verifying is reached and then moves in
    // that same frame, so Verifying is never drawn; one arriving during Authenticated restarts its
    // timer. Either way body.text is set before Reveal reads it.
    if ((body.stage == IncomingStage::Verifying || body.stage == IncomingStage::Authenticated) && body.pending_text) {
        take_pending_text(body);
        enter(body, IncomingStage::Authenticated);
    }
    return message_is_moving(body);
}

bool step_message(ChatMessage& message, float dt) {
    if (auto* own = std::get_if<OutgoingBody>(&message.body)) return step_outgoing(*own, dt);
    return step_incoming(std::get<IncomingBody>(message.body), dt);
}

// ---- messages by source -----------------------------------------------------------------

OutgoingBody outgoing_from_sent(const ev::Sent& event, std::string last_sent_text, AnimationMode level) {
    // Confirmed from the start, since the Sent event itself answers the send.
    return OutgoingBody{
        .text = std::move(last_sent_text),
        .preview = event.preview,
        .stage_timer = 0.0f,
        .confirmed = true,
        .animation_mode = level_byte(level),
        .stage = first_own_stage(level),
    };
}

OutgoingBody outgoing_from_file_sent(const ev::FileSent& event, AnimationMode level) {
    return OutgoingBody{
        .text = "\U0001F4CE " + event.name,
        .preview = event.preview,
        .stage_timer = 0.0f,
        .confirmed = true,
        .animation_mode = level_byte(level),
        .stage = first_own_stage(level),
    };
}

nlohmann::json file_sent_attachment(const ev::FileSent& event) {
    return nlohmann::json{{"name", event.name}, {"mime", event.mime}, {"size", event.size}, {"path", event.path}};
}

IncomingBody incoming_from_event(const ev::Incoming& event, AnimationMode level) {
    return IncomingBody{
        .tifinagh = event.tifinagh,
        .ciphertext = event.ciphertext,
        .text = std::nullopt,
        .pending_text = event.text,
        .stage_timer = 0.0f,
        .animation_mode = level_byte(level),
        .stage = first_incoming_stage(level),
        .sync = event.sync,
    };
}

OutgoingBody outgoing_from_demo_send(std::string text, SealPreview preview, AnimationMode level) {
    return OutgoingBody{
        .text = std::move(text),
        .preview = std::move(preview),
        .stage_timer = 0.0f,
        .confirmed = false,
        .animation_mode = level_byte(level),
        .stage = first_own_stage(level),
    };
}

IncomingBody incoming_from_demo_delivery(std::string tifinagh, std::string ciphertext,
                                         std::optional<std::string> pending_text, AnimationMode level) {
    // With no text the delivery starts at Failed at every level, which never moves and shows its
    // Tifinagh under the Alarm caption.
    const IncomingStage stage = pending_text ? first_incoming_stage(level) : IncomingStage::Failed;
    return IncomingBody{
        .tifinagh = std::move(tifinagh),
        .ciphertext = std::move(ciphertext),
        .text = std::nullopt,
        .pending_text = std::move(pending_text),
        .stage_timer = 0.0f,
        .animation_mode = level_byte(level),
        .stage = stage,
        .sync = false,
    };
}

}  // namespace nimbra
