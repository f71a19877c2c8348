/*
 * Implements the experimental AEAD as a keyed duplex over a 16-word state. aead_init loads a
 * label, a key-size word, the key, fixed constants and the nonce, then permutes twice, XORing the
 * key back in between. aead_absorb_ad takes the associated data in 32-byte blocks, and the message
 * then passes through the rate words s0..s3, one permutation per full block. aead_finalize binds
 * both lengths and the key and squeezes the tag from the rate. Opening writes the ciphertext back
 * into the rate so it reaches the same state as sealing, and the allocating forms size a vector
 * and call the `_into` forms.
 */
#include "cipher/aead.hpp"

#include <cstdlib>

#include "cipher/constants.hpp"
#include "cipher/internal.hpp"

namespace nimbra {
namespace {

using namespace cipher_constants;
using cipher_detail::load_le64;
using cipher_detail::secure_zero;
using cipher_detail::store_le64;

// aead_init places this word in s0 as the first word of every initial state.
constexpr std::uint64_t cipher_label = cipher_detail::ascii_word("NIMBRA01");

// Domain constants XORed into s15 so that no two kinds of permutation start from the same state.
constexpr std::uint64_t domain_init = 2;
// Each full associated-data block and the padded last one carry domain_ad, and each full message
// block carries domain_message.
constexpr std::uint64_t domain_ad = 3;
constexpr std::uint64_t domain_message = 4;
constexpr std::uint64_t domain_final_1 = 5;
constexpr std::uint64_t domain_final_2 = 6;

// Unlike assert, this also aborts in release builds; it guards programming errors such as a
// mismatched buffer length or a key count other than 4 or 8.
void require(bool invariant) {
    if (!invariant) std::abort();
}

// XORs the key's 4 or 8 words into s4..s7 or s4..s11, the same words aead_init loaded the key
// into.
void xor_key_words(CipherState& st, const CipherKey& key) {
    for (std::size_t i = 0; i < key.count; ++i) st.s[4 + i] ^= key.words[i];
}

// The tail of t bytes (0..31) has already been XORed in; this adds the 0x01 marker after it and the
// 0x80 frame bit in byte 31 (both land in byte 31 when t is 31).
void pad_tail(CipherState& st, std::size_t t) {
    // Example: t = 5 puts 0x01 in byte 5 and 0x80 in byte 31; an empty tail (t = 0) still gets
    // 0x01 in byte 0.
    xor_rate_byte(st, t, 0x01);
    xor_rate_byte(st, rate_bytes - 1, 0x80);
}

// Used only for full 32-byte blocks; the padded last block is handled inline by its caller.
void absorb_block(CipherState& st, std::span<const std::uint8_t> block, std::uint64_t domain) {
    xor_into_rate(st, block);
    st.s[15] ^= domain;
    permute(st);
}

// Every byte pair is compared; each result passes the barrier and is folded in with AND, and only
// the folded value decides, so the time does not depend on where the tags differ.
bool tags_equal(const AeadTag& expected, std::span<const std::uint8_t, aead_tag_bytes> given) {
    std::uint32_t all_equal = 1;
    for (std::size_t i = 0; i < aead_tag_bytes; ++i) {
        const std::uint32_t diff = static_cast<std::uint32_t>(expected[i] ^ given[i]);
        // diff - 1 is 0xFFFFFFFF only when diff is 0, so bit 8 is 1 exactly for equal bytes; for
        // diff 1..255, diff - 1 stays below 256 and bit 8 is 0.
        const std::uint32_t equal = cipher_detail::value_barrier(((diff - 1) >> 8) & 1);
        all_equal &= equal;
    }
    return cipher_detail::value_barrier(all_equal) == 1;
}

}  // namespace

std::optional<CipherKey> cipher_key_from_bytes(std::span<const std::uint8_t> key) {
    // Only 32-byte and 64-byte keys are accepted; the count becomes 32 / 8 = 4 or 64 / 8 = 8.
    if (key.size() != 32 && key.size() != 64) return std::nullopt;
    // Filled inside the returned object itself: a local record copied out would stay unwiped.
    std::optional<CipherKey> result{std::in_place};
    result->count = static_cast<std::uint8_t>(key.size() / 8);
    for (std::size_t i = 0; i < result->count; ++i)
        result->words[i] = load_le64(key.data() + 8 * i);
    return result;
}

void wipe_cipher_key(CipherKey& key) {
    // Zeroes all eight words whatever the count, then the count itself, so the record afterwards
    // matches a default-constructed one.
    secure_zero(key.words.data(), sizeof key.words);
    secure_zero(&key.count, sizeof key.count);
}

tl::expected<CipherState, AeadError> aead_init(const CipherKey& key,
                                               std::span<const std::uint8_t> nonce) {
    if (nonce.size() != aead_nonce_bytes) return tl::unexpected(AeadError::NonceLength);
    // The nonce length is checked first, so a bad nonce returns NonceLength before the key count
    // is examined.
    require(key.count == 4 || key.count == 8);

    tl::expected<CipherState, AeadError> result{tl::in_place};
    CipherState& st = *result;
    st.s[0] = cipher_label;
    // The key size in bits, 4 × 64 = 256 or 8 × 64 = 512, goes through parameter_word into s1, so
    // the two key sizes start from different states.
    st.s[1] = parameter_word(std::uint64_t{key.count} * 64);
    st.s[2] = initial_s2;
    st.s[3] = initial_s3;
    for (std::size_t i = 0; i < 4; ++i) {
        st.s[4 + i] = key.words[i];
        // A 32-byte key leaves s8..s11 as fixed constants, while a 64-byte key fills them with its
        // upper four words.
        st.s[8 + i] = key.count == 8 ? key.words[4 + i] : initial_s8_s11[i];
    }
    // The 24-byte nonce becomes three little-endian words in s12..s14.
    st.s[12] = load_le64(nonce.data());
    st.s[13] = load_le64(nonce.data() + 8);
    st.s[14] = load_le64(nonce.data() + 16);
    st.s[15] = initial_s15;
    permute(st);
    xor_key_words(st, key);
    st.s[15] ^= domain_init;
    permute(st);
    return result;
}

void aead_absorb_ad(CipherState& state, std::span<const std::uint8_t> associated_data) {
    // Empty data absorbs nothing and runs no permutation, so the state is left exactly as
    // aead_init returned it.
    if (associated_data.empty()) return;
    std::size_t off = 0;
    // Example: 70 bytes absorb full blocks at offsets 0 and 32, leaving a 6-byte tail at 64;
    // exactly 64 bytes leave an empty tail that is still padded and absorbed.
    for (; associated_data.size() - off >= rate_bytes; off += rate_bytes)
        absorb_block(state, associated_data.subspan(off, rate_bytes), domain_ad);
    const auto tail = associated_data.subspan(off);
    xor_into_rate(state, tail);
    pad_tail(state, tail.size());
    state.s[15] ^= domain_ad;
    permute(state);
}

AeadTag aead_finalize(CipherState& state, const CipherKey& key,
                      std::uint64_t associated_data_length, std::uint64_t message_length) {
    // The byte lengths of the associated data and the message are XORed into s0 and s1.
    state.s[0] ^= associated_data_length;
    state.s[1] ^= message_length;
    xor_key_words(state, key);
    state.s[15] ^= domain_final_1;
    permute(state);
    xor_key_words(state, key);
    state.s[15] ^= domain_final_2;
    permute(state);
    // The tag is the 32 rate bytes after the second finalization permutation.
    AeadTag tag;
    read_rate(state, tag);
    return tag;
}

tl::expected<AeadTag, AeadError> aead_seal_into(const CipherKey& key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> associated_data,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<std::uint8_t> ciphertext) {
    require(ciphertext.size() == plaintext.size());
    auto init = aead_init(key, nonce);
    if (!init) return tl::unexpected(init.error());
    CipherState& st = *init;
    aead_absorb_ad(st, associated_data);

    const std::size_t n = plaintext.size();
    std::size_t off = 0;
    // For each full block, every plaintext word is XORed into its rate word, and that rate word is
    // the ciphertext word: four words make 32 bytes.
    for (; n - off >= rate_bytes; off += rate_bytes) {
        const std::uint8_t* p = plaintext.data() + off;
        std::uint8_t* c = ciphertext.data() + off;
        for (std::size_t w = 0; w < 4; ++w) {
            st.s[w] ^= load_le64(p + 8 * w);
            store_le64(c + 8 * w, st.s[w]);
        }
        st.s[15] ^= domain_message;
        permute(st);
    }
    // The last block is always present (possibly empty) and is not followed by a permutation:
    // finalization starts from it.
    const std::size_t t = n - off;
    xor_into_rate(st, plaintext.subspan(off));
    pad_tail(st, t);
    // Only t ciphertext bytes are read, taken from the rate after the tail has been XORed in and
    // before the padding bytes land beyond it.
    read_rate(st, ciphertext.subspan(off, t));

    const AeadTag tag = aead_finalize(st, key, associated_data.size(), n);
    // The state held key-derived words, so it is wiped before the tag is returned.
    wipe_state(st);
    return tag;
}

tl::expected<AeadSealed, AeadError> aead_seal(const CipherKey& key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> plaintext) {
    // The nonce is checked before the ciphertext vector is allocated.
    if (nonce.size() != aead_nonce_bytes) return tl::unexpected(AeadError::NonceLength);
    AeadSealed out;
    out.ciphertext.resize(plaintext.size());
    auto tag = aead_seal_into(key, nonce, associated_data, plaintext, out.ciphertext);
    if (!tag) return tl::unexpected(tag.error());
    out.tag = *tag;
    return out;
}

tl::expected<void, AeadError> aead_open_into(const CipherKey& key,
                                             std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> ciphertext,
                                             std::span<const std::uint8_t, aead_tag_bytes> tag,
                                             std::span<std::uint8_t> plaintext) {
    require(plaintext.size() == ciphertext.size());
    auto init = aead_init(key, nonce);
    if (!init) {
        // The buffer is zeroed on a nonce error too, so every failure leaves `plaintext` all
        // zeros.
        secure_zero(plaintext.data(), plaintext.size());
        return tl::unexpected(init.error());
    }
    CipherState& st = *init;
    aead_absorb_ad(st, associated_data);

    const std::size_t n = ciphertext.size();
    std::size_t off = 0;
    for (; n - off >= rate_bytes; off += rate_bytes) {
        const std::uint8_t* c = ciphertext.data() + off;
        std::uint8_t* p = plaintext.data() + off;
        for (std::size_t w = 0; w < 4; ++w) {
            const std::uint64_t cw = load_le64(c + 8 * w);
            store_le64(p + 8 * w, st.s[w] ^ cw);
            // Setting the rate word to the ciphertext word matches what sealing left there after
            // its XOR, keeping both sides in step.
            st.s[w] = cw;
        }
        st.s[15] ^= domain_message;
        permute(st);
    }
    // Replacing the tail's rate bytes by the ciphertext and padding puts the state exactly where
    // sealing was before finalization.
    const std::size_t t = n - off;
    for (std::size_t j = 0; j < t; ++j) {
        const std::uint8_t cb = ciphertext[off + j];
        const std::uint8_t rb = rate_byte(st, j);
        // rb ^ cb recovers the plaintext byte, and XORing it into the rate leaves cb there; for
        // example, rb 0x5A and cb 0x33 give plaintext 0x69 and a rate byte of 0x33.
        plaintext[off + j] = static_cast<std::uint8_t>(rb ^ cb);
        xor_rate_byte(st, j, static_cast<std::uint8_t>(rb ^ cb));
    }
    pad_tail(st, t);

    const AeadTag expected = aead_finalize(st, key, associated_data.size(), n);
    wipe_state(st);
    // The comparison runs only after the whole ciphertext has been processed and the state wiped,
    // so its timing does not depend on where a forged tag differs.
    if (!tags_equal(expected, tag)) {
        secure_zero(plaintext.data(), plaintext.size());
        return tl::unexpected(AeadError::AuthenticationFailed);
    }
    return {};
}

tl::expected<std::vector<std::uint8_t>, AeadError> aead_open(
    const CipherKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t, aead_tag_bytes> tag) {
    if (nonce.size() != aead_nonce_bytes) return tl::unexpected(AeadError::NonceLength);
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    auto opened = aead_open_into(key, nonce, associated_data, ciphertext, tag, plaintext);
    if (!opened) return tl::unexpected(opened.error());  // already zeroed; released here
    return plaintext;
}

}  // namespace nimbra
