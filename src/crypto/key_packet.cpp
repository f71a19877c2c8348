/*
 * Serialises a KeyPacket to its fixed little-endian layout and back, and wipes its secret fields.
 * write_key_packet fills a buffer the caller sized, encode_key_packet sizes a wiping buffer and
 * delegates to it, and decode_key_packet reverses the layout. The destructor reuses
 * wipe_key_packet.
 */
#include "crypto/key_packet.hpp"

#include <algorithm>

namespace nimbra {

KeyPacket::~KeyPacket() {
    wipe_key_packet(*this);
}

void wipe_key_packet(KeyPacket& packet) {
    packet.content_key = SecretBytes();  // the move-assignment wipes the old allocation
    secure_wipe(packet.message_id.data(), packet.message_id.size());
    secure_wipe(&packet.profile, sizeof packet.profile);
}

bool write_key_packet(const KeyPacket& packet, std::span<std::uint8_t> out) {
    const std::size_t k = packet.content_key.size();
    // The size must match exactly. With k = 32 the buffer is 57 bytes: the length at 0–7, the key
    // at 8–39, the profile at 40 and the id at 41–56.
    if (out.size() != k + key_packet_overhead) return false;
    wire::put_le(out.data(), k, 8);
    std::copy_n(packet.content_key.data(), k, out.data() + 8);
    out[8 + k] = packet.profile;
    std::copy(packet.message_id.begin(), packet.message_id.end(),
              out.begin() + 9 + static_cast<std::ptrdiff_t>(k));
    return true;
}

CoreResult<SecretBytes> encode_key_packet(const KeyPacket& packet) {
    SecretBytes out(packet.content_key.size() + key_packet_overhead);
    if (!write_key_packet(packet, out.span())) return core_fail(CoreError::Kind::InvalidEnvelope);
    return out;
}

CoreResult<KeyPacket> decode_key_packet(std::span<const std::uint8_t> bytes) {
    // Fewer than 25 bytes cannot hold even an empty key.
    if (bytes.size() < key_packet_overhead) return core_fail(CoreError::Kind::AuthenticationFailed);
    const std::uint64_t k = wire::get_le(bytes.data(), 8);
    // Compared this way round so a huge length cannot overflow.
    if (k > bytes.size() - key_packet_overhead)
        return core_fail(CoreError::Kind::AuthenticationFailed);
    const auto key = bytes.subspan(8, static_cast<std::size_t>(k));
    KeyPacket packet;
    packet.content_key = SecretBytes(key);
    packet.profile = bytes[8 + key.size()];
    std::copy_n(bytes.begin() + 9 + static_cast<std::ptrdiff_t>(key.size()), 16,
                packet.message_id.begin());
    return packet;
}

}  // namespace nimbra
