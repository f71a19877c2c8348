// SecretBytes: an owned byte buffer that is wiped with zeros when it dies or is moved from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbra {

// Wipes `n` bytes at `p` in a way the optimizer may not remove (sodium_memzero).
void secure_wipe(void* p, std::size_t n);

// Wipes a vector's whole allocation (capacity, not only size) and empties it.
void wipe_vector(std::vector<std::uint8_t>& v);

// Move-only; deliberately has no operator== (compare secrets with a constant-time routine).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& v) : bytes_(std::move(v)) {}
    explicit SecretBytes(std::span<const std::uint8_t> s) : bytes_(s.begin(), s.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe_vector(bytes_);
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe_vector(bytes_); }

    [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace nimbra
