// Uuid: 16 bytes; read from the hyphenated (either case), 32-digit, braced and URN forms,
// written as 36 lowercase hyphenated characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/core_error.hpp"

namespace nimbra {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // nullopt for anything that is not one of the accepted forms.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // Version-4 (random) id from the operating system's random source; Rng when it fails.
    [[nodiscard]] static CoreResult<Uuid> new_v4();

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool is_nil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace nimbra

template <>
struct std::hash<nimbra::Uuid> {
    std::size_t operator()(const nimbra::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes) h = h * 131 + b;
        return h;
    }
};
