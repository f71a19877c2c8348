/*
 * Seals and opens a body under one of two AEAD constructions chosen by a profile index: index 0
 * uses libsodium's XChaCha20-Poly1305, and every other index uses the in-house cipher from
 * cipher/aead.hpp. Both produce the body as ciphertext followed by the tag, from the same key
 * bytes, nonce type and associated data. Each key copy lives in a wiping holder for the duration
 * of one call. Every failure, whether a bad key, missing libsodium or a failed tag, comes back as
 * AuthenticationFailed. random_secret draws fresh key material of a given length.
 */
#include "crypto/profile.hpp"

#include <sodium.h>

#include <algorithm>

#include "cipher/aead.hpp"
#include "crypto/primitives.hpp"

namespace nimbra {
namespace {

constexpr std::size_t xchacha_key_bytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t xchacha_tag_bytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// These asserts tie one Nonce type to both libsodium's XChaCha nonce size and the in-house
// cipher's, so callers need not know which profile they use.
static_assert(std::tuple_size_v<Nonce> == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(std::tuple_size_v<Nonce> == aead_nonce_bytes);

// The 32-byte copy of the caller's key that libsodium reads; wiped on every way out.
class WorkingKey {
  public:
    explicit WorkingKey(std::span<const std::uint8_t> key) {
        // Copies exactly 32 bytes whatever the span's length; callers check key.size() first.
        std::copy_n(key.begin(), bytes_.size(), bytes_.begin());
    }
    WorkingKey(const WorkingKey&) = delete;
    WorkingKey& operator=(const WorkingKey&) = delete;
    ~WorkingKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
    [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }

  private:
    std::array<std::uint8_t, xchacha_key_bytes> bytes_{};
};

// The in-house key record, wiped (all words and the count) on every way out.
class ScopedCipherKey {
  public:
    // Built in place from the key bytes, so no unwiped copy of the record is left behind.
    explicit ScopedCipherKey(std::span<const std::uint8_t> key)
        : key_(cipher_key_from_bytes(key)) {}
    ScopedCipherKey(const ScopedCipherKey&) = delete;
    ScopedCipherKey& operator=(const ScopedCipherKey&) = delete;
    ~ScopedCipherKey() {
        if (key_) wipe_cipher_key(*key_);
    }
    [[nodiscard]] explicit operator bool() const { return key_.has_value(); }
    [[nodiscard]] const CipherKey& get() const { return *key_; }

  private:
    std::optional<CipherKey> key_;
};

// Only index 0 selects XChaCha; any other value falls through to the in-house cipher.
constexpr bool is_xchacha(std::uint8_t profile_index) {
    return profile_index == 0;
}

CoreResult<std::vector<std::uint8_t>> seal_xchacha(std::span<const std::uint8_t> key,
                                                   const Nonce& nonce,
                                                   std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> plaintext) {
    if (key.size() != xchacha_key_bytes) return core_fail(CoreError::Kind::AuthenticationFailed);
    // libsodium's length limit and its initialisation are checked before the key is copied, so an
    // early return leaves no working key to wipe.
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX || !sodium_ready())
        return core_fail(CoreError::Kind::AuthenticationFailed);
    const WorkingKey working(key);
    // The body is the plaintext plus a 16-byte tag: a 100-byte plaintext gives a 116-byte body.
    std::vector<std::uint8_t> body(plaintext.size() + xchacha_tag_bytes);
    unsigned long long body_length = 0;
    // The reported length is compared as well, so a body of any size other than the one allocated
    // is refused.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(body.data(), &body_length, plaintext.data(),
                                                   plaintext.size(), ad.data(), ad.size(), nullptr,
                                                   nonce.data(), working.data()) != 0 ||
        body_length != body.size())
        return core_fail(CoreError::Kind::AuthenticationFailed);
    return body;
}

CoreResult<SecretBytes> open_xchacha(std::span<const std::uint8_t> key, const Nonce& nonce,
                                     std::span<const std::uint8_t> ad,
                                     std::span<const std::uint8_t> body) {
    // A body shorter than the tag cannot be valid, and checking first keeps the size subtraction
    // below from wrapping.
    if (body.size() < xchacha_tag_bytes || key.size() != xchacha_key_bytes || !sodium_ready())
        return core_fail(CoreError::Kind::AuthenticationFailed);
    const WorkingKey working(key);
    // The plaintext goes straight into a wiping buffer, so a failed open discards it without
    // leaving it in ordinary memory.
    SecretBytes plaintext(body.size() - xchacha_tag_bytes);
    unsigned long long plaintext_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_length, nullptr,
                                                   body.data(), body.size(), ad.data(), ad.size(),
                                                   nonce.data(), working.data()) != 0 ||
        plaintext_length != plaintext.size())
        return core_fail(CoreError::Kind::AuthenticationFailed);  // SecretBytes wipes on release
    return plaintext;
}

CoreResult<std::vector<std::uint8_t>> seal_nimbra(std::span<const std::uint8_t> key,
                                                  const Nonce& nonce,
                                                  std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> plaintext) {
    const ScopedCipherKey cipher_key(key);
    // cipher_key_from_bytes returns no key for bytes it refuses; the destructor then has nothing
    // to wipe.
    if (!cipher_key) return core_fail(CoreError::Kind::AuthenticationFailed);
    // One allocation: the ciphertext is sealed straight into the body, the tag goes behind it.
    std::vector<std::uint8_t> body(plaintext.size() + aead_tag_bytes);
    // The ciphertext view covers the first plaintext.size() bytes, leaving exactly aead_tag_bytes
    // free behind it for the tag.
    const auto ciphertext = std::span(body).first(plaintext.size());
    auto tag = aead_seal_into(cipher_key.get(), nonce, ad, plaintext, ciphertext);
    if (!tag) return core_fail(CoreError::Kind::AuthenticationFailed);
    std::copy(tag->begin(), tag->end(),
              body.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return body;
}

CoreResult<SecretBytes> open_nimbra(std::span<const std::uint8_t> key, const Nonce& nonce,
                                    std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> body) {
    // Checked before building the key so the split below never underflows.
    if (body.size() < aead_tag_bytes) return core_fail(CoreError::Kind::AuthenticationFailed);
    const ScopedCipherKey cipher_key(key);
    if (!cipher_key) return core_fail(CoreError::Kind::AuthenticationFailed);
    const auto ciphertext = body.first(body.size() - aead_tag_bytes);
    // A fixed-extent span of the last aead_tag_bytes bytes; the rest is the ciphertext.
    const auto tag = body.last<aead_tag_bytes>();
    SecretBytes plaintext(ciphertext.size());
    if (!aead_open_into(cipher_key.get(), nonce, ad, ciphertext, tag, plaintext.span()))
        return core_fail(CoreError::Kind::AuthenticationFailed);  // zeroed by the open, wiped again
    return plaintext;
}

}  // namespace

CoreResult<std::vector<std::uint8_t>> profile_seal(std::uint8_t profile_index,
                                                   std::span<const std::uint8_t> key,
                                                   const Nonce& nonce,
                                                   std::span<const std::uint8_t> associated_data,
                                                   std::span<const std::uint8_t> plaintext) {
    if (is_xchacha(profile_index)) return seal_xchacha(key, nonce, associated_data, plaintext);
    return seal_nimbra(key, nonce, associated_data, plaintext);
}

CoreResult<SecretBytes> profile_open(std::uint8_t profile_index, std::span<const std::uint8_t> key,
                                     const Nonce& nonce,
                                     std::span<const std::uint8_t> associated_data,
                                     std::span<const std::uint8_t> body) {
    if (is_xchacha(profile_index)) return open_xchacha(key, nonce, associated_data, body);
    return open_nimbra(key, nonce, associated_data, body);
}

CoreResult<SecretBytes> random_secret(std::uint64_t length) {
    // A zero length yields an empty buffer without touching the random source, so it succeeds even
    // when libsodium cannot start.
    if (length == 0) return SecretBytes();
    SecretBytes out(static_cast<std::size_t>(length));
    // On failure `out` is released through SecretBytes, which wipes the whole buffer first.
    if (!fill_random(out.span())) return core_fail(CoreError::Kind::Rng);
    return out;
}

}  // namespace nimbra
