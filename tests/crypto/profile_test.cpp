/*
 * Checks the profile AEAD calls: profile_seal turns a key, nonce, associated data and plaintext
 * into a body, and profile_open must give back the plaintext or fail. The index picks the cipher.
 * Index 0 must match a standard XChaCha20-Poly1305 test vector. For the other indices, the key
 * length chooses between two sizes of the in-house cipher. The tests cover the body layout, the
 * shortest bodies, which key lengths each index takes, refusal of every single-bit change, and the
 * lengths and freshness of random_secret.
 */
#include "crypto/profile.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "../cipher/support.hpp"

namespace nimbra {
namespace {

using test::Bytes;
using test::from_hex;

Bytes bytes_from(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Gives the bytes start, start + 1 and so on, wrapping past 255 through the uint8_t cast;
// counting(32, 0x80) gives 0x80 up to 0x9F.
Bytes counting(std::size_t n, std::uint8_t start) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}
Bytes to_vector(const SecretBytes& s) {
    return Bytes(s.span().begin(), s.span().end());
}

// Fills every byte of the nonce the same counting way, whatever the nonce's size.
Nonce nonce_from(std::uint8_t start) {
    Nonce n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(start + i);
    return n;
}

struct Profile {
    std::uint8_t index;
    std::size_t key_length;
    std::size_t tag_length;
};
// Each row holds an index, the key length it is tested with and the tag length its bodies carry:
// 16 bytes for index 0 and 32 for the others.
constexpr Profile profiles[] = {{0, 32, 16}, {1, 32, 32}, {2, 64, 32}};

// The XChaCha20-Poly1305 vector of draft-irtf-cfrg-xchacha (A.3.1): index 0 is that standard AEAD.
TEST(Profile, IndexZeroIsStandardXChaCha20Poly1305) {
    const Bytes pt = bytes_from(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes key = counting(32, 0x80);
    const Nonce nonce = nonce_from(0x40);
    const Bytes expected = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
        "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
        "383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    // The sealed body must equal the vector byte for byte, and opening the vector must give the
    // plaintext back, so both directions are checked against it.
    auto body = profile_seal(0, key, nonce, ad, pt);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected);
    auto opened = profile_open(0, key, nonce, ad, expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_vector(*opened), pt);
}

TEST(Profile, BodyIsCiphertextFollowedByTheTag) {
    const Nonce nonce = nonce_from(3);
    for (const auto& p : profiles) {
        SCOPED_TRACE(static_cast<int>(p.index));
        const Bytes key = counting(p.key_length, 9);
        // These lengths sit on each side of 32, plus one long input, and the associated data
        // length n % 7 varies with them, so 1000 plaintext bytes pair with 6 bytes of ad. A
        // 33-byte plaintext under index 2 must give a 65-byte body.
        for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1000u}) {
            const Bytes pt = counting(n, 1), ad = counting(n % 7, 2);
            auto body = profile_seal(p.index, key, nonce, ad, pt);
            ASSERT_TRUE(body);
            EXPECT_EQ(body->size(), n + p.tag_length);
            auto opened = profile_open(p.index, key, nonce, ad, *body);
            ASSERT_TRUE(opened);
            EXPECT_EQ(to_vector(*opened), pt);
        }
    }
}

TEST(Profile, ShortestBodies) {
    const Nonce nonce = nonce_from(0);
    for (const auto& p : profiles) {
        SCOPED_TRACE(static_cast<int>(p.index));
        const Bytes key = counting(p.key_length, 5);
        // A body one byte shorter than a tag cannot hold one and is refused as an authentication
        // failure; an empty body is refused too, though its error kind is not checked.
        EXPECT_EQ(profile_open(p.index, key, nonce, {}, Bytes(p.tag_length - 1, 0)).error(),
                  CoreError::Kind::AuthenticationFailed);
        EXPECT_FALSE(profile_open(p.index, key, nonce, {}, Bytes{}));
        // Sealing nothing yields a body that is the tag alone, and that body must open to an empty
        // plaintext.
        const auto tag_only = profile_seal(p.index, key, nonce, {}, {}).value();
        ASSERT_EQ(tag_only.size(), p.tag_length);
        auto opened = profile_open(p.index, key, nonce, {}, tag_only);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->empty());
    }
}

TEST(Profile, KeyLengthTable) {
    const Nonce nonce = nonce_from(1);
    const Bytes pt = counting(10, 0);
    struct Case {
        std::uint8_t index;
        std::size_t key_length;
        bool accepted;
    };
    // Index 0 takes only 32-byte keys; indices 1 and 2 take 32 or 64 bytes and nothing between or
    // beyond.
    const Case cases[] = {
        {0, 32, true},  {0, 0, false},  {0, 31, false}, {0, 33, false},  {0, 48, false},
        {0, 64, false}, {1, 32, true},  {1, 64, true},  {1, 0, false},   {1, 33, false},
        {1, 48, false}, {1, 63, false}, {1, 65, false}, {2, 64, true},   {2, 32, true},
        {2, 0, false},  {2, 33, false}, {2, 48, false}, {2, 128, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << int(c.index) << " key " << c.key_length);
        const Bytes key = counting(c.key_length, 0x40);
        auto body = profile_seal(c.index, key, nonce, {}, pt);
        EXPECT_EQ(body.has_value(), c.accepted);
        if (!body) {
            // A key of a bad length is reported as AuthenticationFailed, the same kind as a forged
            // body, not as a separate error.
            EXPECT_EQ(body.error(), CoreError::Kind::AuthenticationFailed);
            // Opening with such a key fails too, even on a body that is valid for a good key.
            const Bytes good_key = counting(c.index == 0 ? 32 : 64, 0x40);
            const auto valid = profile_seal(c.index, good_key, nonce, {}, pt).value();
            EXPECT_EQ(profile_open(c.index, key, nonce, {}, valid).error(),
                      CoreError::Kind::AuthenticationFailed);
        }
    }
}

TEST(Profile, KeyLengthNotIndexChoosesTheInHouseKeySize) {
    const Nonce nonce = nonce_from(7);
    const Bytes pt = counting(50, 3), ad = counting(5, 4);
    const Bytes key64 = counting(64, 1), key32 = counting(32, 1);
    // Indices 1 and 2 give identical bodies for the same key, and index 200 matches index 1. Above
    // 0 the index does not change the output; only a 64-byte versus a 32-byte key changes it.
    EXPECT_EQ(profile_seal(1, key64, nonce, ad, pt).value(),
              profile_seal(2, key64, nonce, ad, pt).value());
    EXPECT_EQ(profile_seal(2, key32, nonce, ad, pt).value(),
              profile_seal(1, key32, nonce, ad, pt).value());
    // Every index above 0 is the in-house cipher.
    EXPECT_EQ(profile_seal(200, key32, nonce, ad, pt).value(),
              profile_seal(1, key32, nonce, ad, pt).value());
    EXPECT_NE(profile_seal(1, key64, nonce, ad, pt).value(),
              profile_seal(1, key32, nonce, ad, pt).value());
}

TEST(Profile, EveryFlippedBitIsRejectedUnderEveryIndex) {
    for (const auto& p : profiles) {
        SCOPED_TRACE(static_cast<int>(p.index));
        const Bytes key = counting(p.key_length, 0x31);
        const Nonce nonce = nonce_from(0x51);
        const Bytes ad = counting(14, 0x61), pt = counting(37, 0x71);
        const Bytes body = profile_seal(p.index, key, nonce, ad, pt).value();
        // Counts as rejected only when opening fails with AuthenticationFailed, so any other error
        // kind fails the test.
        auto rejected = [&](const Nonce& n, const Bytes& a, const Bytes& b) {
            auto r = profile_open(p.index, key, n, a, b);
            return !r && r.error() == CoreError::Kind::AuthenticationFailed;
        };
        // The body covers the ciphertext and then the tag.
        for (std::size_t bit = 0; bit < body.size() * 8; ++bit) {
            Bytes b = body;
            b[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejected(nonce, ad, b)) << "body bit " << bit;
        }
        for (std::size_t bit = 0; bit < nonce.size() * 8; ++bit) {
            Nonce n = nonce;
            n[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejected(n, ad, body)) << "nonce bit " << bit;
        }
        // The 14 ad bytes give 112 single-bit changes, each of which must be refused.
        for (std::size_t bit = 0; bit < ad.size() * 8; ++bit) {
            Bytes a = ad;
            a[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejected(nonce, a, body)) << "ad bit " << bit;
        }
        // Dropping the last byte, or appending a zero byte, must also fail to open.
        Bytes truncated(body.begin(), body.end() - 1), extended = body;
        extended.push_back(0);
        EXPECT_TRUE(rejected(nonce, ad, truncated));
        EXPECT_TRUE(rejected(nonce, ad, extended));
        // Wrong key and the other cipher family.
        Bytes other_key = key;
        other_key[0] ^= 1;
        EXPECT_FALSE(profile_open(p.index, other_key, nonce, ad, body));
        // For indices 0 and 1 these key bytes equal the sealing key, so for them only the cipher
        // family differs.
        EXPECT_FALSE(profile_open(p.index == 0 ? 1 : 0, counting(32, 0x31), nonce, ad, body));
    }
}

TEST(RandomSecret, LengthsAndFreshness) {
    // A zero length is accepted and gives an empty secret, not an error.
    auto empty = random_secret(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    for (std::uint64_t n : {1u, 32u, 64u}) {
        auto a = random_secret(n), b = random_secret(n);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), n);
        // Two one-byte secrets match by chance once in 256, so inequality is checked only from 32
        // bytes up.
        if (n >= 32) {
            EXPECT_NE(to_vector(*a), to_vector(*b));
        }
    }
}

}  // namespace
}  // namespace nimbra
