// The message envelope: a header naming kind, profile, Olm message type and the message,
// conversation and device ids; an Olm message carrying the key packet with a fresh content key;
// the body sealed with that key, the header through the nonce being its associated data.
//
//   0 "NMSG" | 4 version 1 | 5 kind | 6 profile 1-3 | 7 olm type | 8 message id | 24 conversation
//   id 40 sender device | 56 recipient device | 72 counter u64 | 80 timestamp ms u64 | 88 olm
//   length n u32 92 olm text | 92+n nonce (24) | 116+n ciphertext length L u64 | 124+n ciphertext |
//   tag (16 or 32)
// All integers little-endian; the associated data is bytes 0 to 116+n.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/core_error.hpp"
#include "crypto/identity.hpp"
#include "crypto/key_packet.hpp"
#include "crypto/olm_account.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/uuid.hpp"

namespace nimbra {

using ConversationId = std::array<std::uint8_t, 16>;

// What the payload is. Opening also accepts 3 and 5, which this system never writes.
enum class EnvelopeKind : std::uint8_t { Text = 1, File = 2, OwnCopy = 4 };

struct SealedEnvelope {
    std::vector<std::uint8_t> bytes;
    MessageId message_id{};
};

struct OpenedEnvelope {
    SecretBytes plaintext;
    MessageId message_id{};
    ConversationId conversation_id{};
    Uuid sender_device_id;
    Uuid recipient_device_id;
    std::uint64_t counter = 0;
    std::uint64_t timestamp_ms = 0;
    EnvelopeKind kind = EnvelopeKind::Text;
    std::uint8_t profile_index = 0;  // 0 to 2
    bool prekey = false;
};

inline constexpr std::size_t envelope_min_header = 92;       // through the Olm length
inline constexpr std::size_t envelope_fixed_overhead = 124;  // everything but the Olm text and body

// seal_envelope: one envelope for `recipient_device_id`, advancing that device's session.
// Neither kind nor profile_index (0 to 2) is checked. Rng, InvalidEnvelope, NoSession or
// AuthenticationFailed; no partial envelope. Content key and key packet are wiped on every path.
[[nodiscard]] CoreResult<SealedEnvelope> seal_envelope(
    SessionMap& sessions, std::uint8_t profile_index, EnvelopeKind kind,
    const ConversationId& conversation_id, const Uuid& sender_device_id,
    const Uuid& recipient_device_id, std::uint64_t counter, std::uint64_t timestamp_ms,
    std::span<const std::uint8_t> plaintext);

// open_envelope: InvalidEnvelope or UnsupportedVersion for a malformed header, NoSession for a
// normal Olm message from a device without a session, AuthenticationFailed for every other
// failure. `sender_curve25519` is used only when a pre-key message needs a new inbound session,
// which stays stored even when a later check fails.
[[nodiscard]] CoreResult<OpenedEnvelope> open_envelope(OlmAccount& account, SessionMap& sessions,
                                                       std::string_view sender_curve25519,
                                                       std::span<const std::uint8_t> envelope);

}  // namespace nimbra
