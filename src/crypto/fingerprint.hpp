// The conversation fingerprint: an order-independent 16-byte id of a set of UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/uuid.hpp"

namespace nimbra {

// uuids_to_text: each UUID as its 36-character lowercase hyphenated text, in the given order.
[[nodiscard]] std::vector<std::string> uuids_to_text(std::span<const Uuid> ids);

// id_set_fingerprint: the first 16 bytes of fingerprint_hash over the texts of `ids`, sorted in
// byte order and joined with "|". Any count, duplicates kept; the order of `ids` does not matter.
[[nodiscard]] std::array<std::uint8_t, 16> id_set_fingerprint(std::span<const Uuid> ids);

}  // namespace nimbra
