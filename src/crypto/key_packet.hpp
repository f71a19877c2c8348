// KeyPacket: what the Olm message of an envelope carries, the content key, the profile number and
// the message id. Encoding (little-endian): key length k as u64, the k key bytes, the profile byte,
// the 16-byte message id; k + 25 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/core_error.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra {

using MessageId = std::array<std::uint8_t, 16>;

// Little-endian fields, shared by the key packet and the envelope header.
namespace wire {
inline void put_le(std::uint8_t* out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t get_le(const std::uint8_t* in, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in[i]} << (8 * i);
    return v;
}
}  // namespace wire

// Holds a secret: move-only, and wiped (key, message id, profile) when it dies.
struct KeyPacket {
    SecretBytes content_key;
    std::uint8_t profile = 0;  // the profile number 1 to 3
    MessageId message_id{};

    KeyPacket() = default;
    KeyPacket(SecretBytes key, std::uint8_t profile_number, const MessageId& id)
        : content_key(std::move(key)), profile(profile_number), message_id(id) {}
    KeyPacket(KeyPacket&&) noexcept = default;
    KeyPacket& operator=(KeyPacket&&) noexcept = default;
    ~KeyPacket();
};

inline constexpr std::size_t key_packet_overhead = 25;

// write_key_packet: writes the fields into `out`, which must be exactly k + 25 bytes; false
// otherwise.
[[nodiscard]] bool write_key_packet(const KeyPacket& packet, std::span<std::uint8_t> out);
// encode_key_packet: the encoding in a wiped-on-release buffer of exactly k + 25 bytes;
// InvalidEnvelope when it cannot be written.
[[nodiscard]] CoreResult<SecretBytes> encode_key_packet(const KeyPacket& packet);
// decode_key_packet: reads the fields in order; bytes after the message id are ignored.
// AuthenticationFailed when the input ends before the last byte of the message id.
[[nodiscard]] CoreResult<KeyPacket> decode_key_packet(std::span<const std::uint8_t> bytes);
// wipe_key_packet: zeroes the key over its whole allocation, then the message id and profile,
// and releases the key.
void wipe_key_packet(KeyPacket& packet);

}  // namespace nimbra
