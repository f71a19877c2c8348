#include "crypto/fingerprint.hpp"

#include <algorithm>

#include "cipher/core.hpp"

namespace nimbra {

std::vector<std::string> uuids_to_text(std::span<const Uuid> ids) {
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.to_string());
    return texts;
}

std::array<std::uint8_t, 16> id_set_fingerprint(std::span<const Uuid> ids) {
    auto texts = uuids_to_text(ids);
    // Fixed-width lowercase hex with hyphens at fixed places: text order is byte order of the ids.
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) joined += '|';
        joined += texts[i];
    }
    const auto digest = fingerprint_hash(
        std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
    std::array<std::uint8_t, 16> out;
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace nimbra
