// Splits a fuzzer's input into fields; reading past the end yields zeros, so every input is usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbra::fuzz {

// Input is a cursor over the fuzzer's bytes. Each read takes from the front and never fails; once
// the bytes run out, reads give zeros.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    // Reads two bytes, low byte first, and reduces them to 0..limit. For example, 0x05 then 0x01
    // gives 261, and with limit 40 that becomes 261 % 41 = 15. A limit of 0 still consumes two
    // bytes and returns 0.
    std::size_t length(std::size_t limit) {
        const std::size_t v = static_cast<std::size_t>(byte()) | static_cast<std::size_t>(byte())
                                                                     << 8;
        return limit == 0 ? 0 : v % (limit + 1);
    }
    // Always returns exactly n bytes. Only the bytes still available are copied, and the rest stay
    // zero.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n, 0);
        const std::size_t take = n < rest_.size() ? n : rest_.size();
        for (std::size_t i = 0; i < take; ++i) out[i] = rest_[i];
        rest_ = rest_.subspan(take);
        return out;
    }
    std::vector<std::uint8_t> remaining() { return bytes(rest_.size()); }
    std::size_t left() const { return rest_.size(); }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace nimbra::fuzz
