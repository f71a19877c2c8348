/*
 * Builds and parses the byte envelope laid out in envelope.hpp. seal_envelope draws the message
 * id, content key and nonce at once, sends the key inside a key packet through the recipient's Olm
 * session, writes the header and Olm text, then seals the plaintext under the chosen profile with
 * everything written so far as associated data. open_envelope checks the header before any Olm
 * work, in this order: size and magic, version, field ranges, UTF-8 of the Olm text, body length.
 * It then decrypts the key packet, checks it against the header and opens the body. The `at`
 * offsets must match the order in which seal_envelope appends the fields.
 */
#include "crypto/envelope.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "crypto/profile.hpp"

namespace nimbra {
namespace {

constexpr std::array<std::uint8_t, 4> magic = {'N', 'M', 'S', 'G'};
constexpr std::uint8_t version = 1;

namespace at {
// After the 4-byte magic come four single bytes, then four 16-byte ids from 8 to 72, two u64 at 72
// and 80, and the u32 Olm length at 88, so the Olm text starts at 92.
constexpr std::size_t version = 4, kind = 5, profile = 6, olm_type = 7, message_id = 8,
                      conversation_id = 24, sender = 40, recipient = 56, counter = 72,
                      timestamp = 80, olm_length = 88, olm_text = 92;
}  // namespace at

// Index 0 gets a 16-byte tag; indexes 1 and 2, and any other value, get 32.
constexpr std::size_t tag_length(std::uint8_t profile_index) {
    return profile_index == 0 ? 16 : 32;
}

// Does no bounds check: the caller must already know that offset + N lies within `in`.
template <std::size_t N>
std::array<std::uint8_t, N> read_array(std::span<const std::uint8_t> in, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

// Grows `out` by `width` bytes and writes v into them little-endian. The width is 4 for the Olm
// length and 8 for every other integer.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    const std::size_t at_end = out.size();
    out.resize(at_end + width);
    wire::put_le(out.data() + at_end, v, width);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        // C0, C1 and F5 to FF never start a sequence. A lone 80 to BF is a stray continuation
        // byte, so it also lands in the final else.
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 needs A0 or more next, which rules out overlong three-byte forms. ED is capped at
            // 9F, which rules out the surrogates U+D800 to U+DFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 needs 90 or more, which rules out overlong four-byte forms. F4 is capped at 8F,
            // which keeps the code point at or below U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        // The lead byte plus `extra` continuation bytes must fit. For example, with i=5, size 7
        // and extra 2, only 2 bytes remain (7-5=2, which is <= 2), so the sequence is rejected.
        if (s.size() - i <= extra) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // The later continuation bytes only need the 10xxxxxx pattern; the narrower range applies
        // to the first one alone.
        for (std::size_t j = 2; j <= extra; ++j)
            if ((s[i + j] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

CoreResult<SealedEnvelope> seal_envelope(SessionMap& sessions, std::uint8_t profile_index,
                                         EnvelopeKind kind, const ConversationId& conversation_id,
                                         const Uuid& sender_device_id,
                                         const Uuid& recipient_device_id, std::uint64_t counter,
                                         std::uint64_t timestamp_ms,
                                         std::span<const std::uint8_t> plaintext) {
    // Message id, content key and nonce come from a single draw: each call into the operating
    // system's random source costs more than sealing a short body.
    const std::size_t key_length = profile_index == 2 ? 64 : 32;
    // The draw is laid out as the 16-byte message id, then the content key (64 bytes for profile
    // index 2, else 32), then the 24-byte nonce.
    auto draw = random_secret(sizeof(MessageId) + key_length + sizeof(Nonce));
    if (!draw) return tl::unexpected(draw.error());
    MessageId message_id{};
    std::copy_n(draw->data(), message_id.size(), message_id.begin());
    const SecretBytes content_key(draw->span().subspan(message_id.size(), key_length));
    Nonce nonce{};
    std::copy_n(draw->data() + message_id.size() + key_length, nonce.size(), nonce.begin());

    OlmMessage olm;
    {
        // The packet holds a copy of the key; both the copy and the encoded bytes die in this
        // scope.
        const KeyPacket packet(SecretBytes(content_key.span()),
                               static_cast<std::uint8_t>(profile_index + 1), message_id);
        // The packet carries profile_index + 1 and the message id. open_envelope rejects a packet
        // whose profile or id differs from the header.
        auto encoded = encode_key_packet(packet);
        // An encoding failure is reported as InvalidEnvelope rather than passed through.
        if (!encoded) return core_fail(CoreError::Kind::InvalidEnvelope);
        // The recipient is looked up by its id text. With no session this gives NoSession before
        // any byte of the envelope is written.
        auto sent =
            olm_encrypt_for_device(sessions, recipient_device_id.to_string(), encoded->span());
        if (!sent) return tl::unexpected(sent.error());
        olm = std::move(*sent);
    }

    const std::size_t n = olm.text.size();
    std::vector<std::uint8_t> out;
    // The reserve is 124 fixed bytes + n + plaintext + tag. For example, n=200, a 10-byte
    // plaintext and profile 0 give 124+200+10+16 = 350.
    out.reserve(envelope_fixed_overhead + n + plaintext.size() + tag_length(profile_index));
    append(out, magic);
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(kind));
    out.push_back(static_cast<std::uint8_t>(profile_index + 1));
    // Only the lowest bit of the Olm type is written, which matches the reader's olm_type > 1
    // check.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(olm.type) & 1));
    append(out, message_id);
    append(out, conversation_id);
    append(out, sender_device_id.bytes);
    append(out, recipient_device_id.bytes);
    append_le(out, counter, 8);
    append_le(out, timestamp_ms, 8);
    append_le(out, n, 4);
    out.insert(out.end(), olm.text.begin(), olm.text.end());
    append(out, nonce);

    // The associated data is `out` as it stands: everything from the magic through the nonce,
    // which is 116 + n bytes.
    auto body = profile_seal(profile_index, content_key.span(), nonce, out, plaintext);
    if (!body) return tl::unexpected(body.error());
    // The length counts ciphertext only (body minus tag), so a 42-byte body under profile 0 stores
    // 26. It lies outside the associated data; open_envelope checks it against the body size
    // instead.
    append_le(out, body->size() - tag_length(profile_index), 8);
    out.insert(out.end(), body->begin(), body->end());
    return SealedEnvelope{std::move(out), message_id};
}

CoreResult<OpenedEnvelope> open_envelope(OlmAccount& account, SessionMap& sessions,
                                         std::string_view sender_curve25519,
                                         std::span<const std::uint8_t> envelope) {
    const auto fail = [](CoreError::Kind k) { return core_fail(k); };
    // At least 92 bytes are needed so that every fixed field through the Olm length can be read
    // before n is known.
    if (envelope.size() < envelope_min_header ||
        !std::equal(magic.begin(), magic.end(), envelope.begin()))
        return fail(CoreError::Kind::InvalidEnvelope);
    // The version is tested before the other fields, so an unknown version gives
    // UnsupportedVersion even when the rest is malformed.
    if (envelope[at::version] != version) return fail(CoreError::Kind::UnsupportedVersion);
    const std::uint8_t kind = envelope[at::kind];
    const std::uint8_t profile = envelope[at::profile];
    const std::uint8_t olm_type = envelope[at::olm_type];
    const std::uint64_t n = wire::get_le(envelope.data() + at::olm_length, 4);
    // Kind may be 1 to 5, profile 1 to 3, and Olm type 0 or 1. The size test guarantees that the
    // Olm text, nonce and length field all fit; for example, n=200 needs at least 324 bytes.
    if (kind < 1 || kind > 5 || profile < 1 || profile > 3 || olm_type > 1 ||
        envelope.size() < envelope_fixed_overhead + n)
        return fail(CoreError::Kind::InvalidEnvelope);

    const auto olm_bytes = envelope.subspan(at::olm_text, static_cast<std::size_t>(n));
    // Olm text that is not UTF-8 is reported as AuthenticationFailed, not InvalidEnvelope.
    if (!valid_utf8(olm_bytes)) return fail(CoreError::Kind::AuthenticationFailed);

    const std::uint8_t profile_index = profile - 1;
    const std::size_t nonce_at = at::olm_text + olm_bytes.size();
    // The 24-byte nonce and the 8-byte length follow the Olm text, so the body starts at 124 + n.
    const std::size_t body_at = nonce_at + 24 + 8;
    const auto body = envelope.subspan(body_at);
    const std::size_t tag = tag_length(profile_index);
    // The body must hold at least a tag, and the stored length must equal the body minus the tag.
    // Extra or missing trailing bytes therefore fail.
    if (body.size() < tag || wire::get_le(envelope.data() + nonce_at + 24, 8) != body.size() - tag)
        return fail(CoreError::Kind::AuthenticationFailed);

    OpenedEnvelope opened;
    opened.message_id = read_array<16>(envelope, at::message_id);
    opened.conversation_id = read_array<16>(envelope, at::conversation_id);
    opened.sender_device_id.bytes = read_array<16>(envelope, at::sender);
    opened.recipient_device_id.bytes = read_array<16>(envelope, at::recipient);
    opened.counter = wire::get_le(envelope.data() + at::counter, 8);
    opened.timestamp_ms = wire::get_le(envelope.data() + at::timestamp, 8);
    opened.kind = static_cast<EnvelopeKind>(kind);
    opened.profile_index = profile_index;
    // Olm type 1 is the pre-key form.
    opened.prekey = olm_type == 1;

    const std::string_view olm_text(reinterpret_cast<const char*>(olm_bytes.data()),
                                    olm_bytes.size());
    // The header's sender device id, not an outside value, chooses the session to decrypt with.
    auto packet_bytes = olm_decrypt_from_device(
        sessions, account, opened.sender_device_id.to_string(), sender_curve25519,
        opened.prekey ? OlmMessageType::PreKey : OlmMessageType::Normal, olm_text);
    if (!packet_bytes) return tl::unexpected(packet_bytes.error());
    auto packet = decode_key_packet(packet_bytes->span());
    if (!packet) return fail(CoreError::Kind::AuthenticationFailed);
    // The message id inside the Olm-protected packet must equal the header's; the comparison runs
    // in constant time.
    if (!constant_time_equal(packet->message_id, opened.message_id))
        return fail(CoreError::Kind::AuthenticationFailed);
    // Profile 3 (index 2) uses a 64-byte key, just as seal_envelope drew it.
    const std::size_t key_length = profile == 3 ? 64 : 32;
    if (packet->profile != profile || packet->content_key.size() != key_length)
        return fail(CoreError::Kind::AuthenticationFailed);

    const auto nonce = read_array<24>(envelope, nonce_at);
    // The associated data is the first 116 + n bytes, the same span that seal_envelope passed.
    auto plaintext = profile_open(profile_index, packet->content_key.span(), nonce,
                                  envelope.first(nonce_at + 24), body);
    if (!plaintext) return tl::unexpected(plaintext.error());
    opened.plaintext = std::move(*plaintext);
    return opened;
}

}  // namespace nimbra
