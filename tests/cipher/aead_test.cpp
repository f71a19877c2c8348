/*
 * Checks the keyed duplex AEAD against a byte-wise reference composition built here from the
 * exported state, permutation and rate helpers, and against known-answer vectors from vectors.inc.
 * reference_seal rebuilds sealing step by step and counts permutations, so tests can compare both
 * the bytes and the work done for chosen lengths. Other tests cover the key and nonce length
 * rules, the separation of associated-data and message lengths, rejection of every single-bit
 * change with a zeroed output buffer, random round trips with a printed seed, and key construction
 * and wiping.
 */
#include "cipher/aead.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "cipher/constants.hpp"
#include "support.hpp"

namespace nimbra {
namespace {

using namespace cipher_constants;
using test::Bytes;
using test::pattern;

using test::AeadVector;
using test::HashVector;
#include "vectors.inc"

// Turns raw key bytes into a CipherKey, recording a non-fatal failure when they are refused and
// returning a default CipherKey so the calling test keeps running.
CipherKey key_of(std::span<const std::uint8_t> bytes) {
    auto k = cipher_key_from_bytes(bytes);
    EXPECT_TRUE(k.has_value());
    return k.value_or(CipherKey{});
}

// The duplex composed byte by byte from the public pieces, counting its permutations; it is the
// yardstick for the word-wise production code.
struct Reference {
    Bytes ciphertext;
    AeadTag tag{};
    int permutations = 0;
};

// Seals with the duplex rebuilt from the public pieces. Setup costs two permutations. Non-empty
// associated data costs one per full 32-byte block plus one for the padded tail. Each full
// plaintext block costs one, and finalisation costs two. For ad 33 and pt 65 that is 2 + (1 + 1) +
// 2 + 2 = 8, as in the table below.
Reference reference_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ad, std::span<const std::uint8_t> pt) {
    Reference out;
    CipherState st;
    // Every permutation first xors its domain number into the last word; domain 0 leaves the state
    // as it is.
    auto perm = [&](std::uint64_t domain) {
        st.s[15] ^= domain;
        permute(st);
        ++out.permutations;
    };
    // Reads word i of b as eight little-endian bytes: the loop starts from byte 8i+7, so byte 8i
    // ends up lowest.
    auto word = [](std::span<const std::uint8_t> b, std::size_t i) {
        std::uint64_t v = 0;
        for (std::size_t j = 8; j-- > 0;) v = v << 8 | b[8 * i + j];
        return v;
    };
    // Pads a tail of at most 31 bytes with 0x01 right after the data and 0x80 at byte 31. A
    // 31-byte tail puts both marks on byte 31, which then receives 0x81, and an empty tail gets
    // 0x01 at byte 0.
    auto absorb_padded = [&](std::span<const std::uint8_t> tail) {
        for (std::size_t j = 0; j < tail.size(); ++j) xor_rate_byte(st, j, tail[j]);
        xor_rate_byte(st, tail.size(), 0x01);
        xor_rate_byte(st, 31, 0x80);
    };
    // This is 4 for a 32-byte key and 8 for a 64-byte key; add_key xors the words into s[4]
    // onward, reaching s[11] for the long key.
    const std::size_t words = key.size() / 8;
    auto add_key = [&] {
        for (std::size_t i = 0; i < words; ++i) st.s[4 + i] ^= word(key, i);
    };

    st.s[0] = 0x31304152424d494e;  // "NIMBRA01"
    // The key length in bits enters here, so the two key sizes start from different states even
    // when their leading bytes are equal.
    st.s[1] = parameter_word(key.size() * 8);
    st.s[2] = initial_s2;
    st.s[3] = initial_s3;
    st.s[15] = initial_s15;
    for (std::size_t i = 0; i < 4; ++i) st.s[4 + i] = word(key, i);
    // A 64-byte key fills s[8]..s[11] with its upper half, while a 32-byte key leaves the fixed
    // constants there.
    for (std::size_t i = 0; i < 4; ++i)
        st.s[8 + i] = words == 8 ? word(key, 4 + i) : initial_s8_s11[i];
    // The 24-byte nonce fills exactly three words, s[12]..s[14].
    for (std::size_t i = 0; i < 3; ++i) st.s[12 + i] = word(nonce, i);
    perm(0);
    add_key();
    perm(2);

    // Empty associated data costs no permutation at all; otherwise a length that is a multiple of
    // 32 still gets one extra block holding only padding.
    if (!ad.empty()) {
        std::size_t off = 0;
        for (; off + 32 <= ad.size(); off += 32) {
            for (std::size_t j = 0; j < 32; ++j) xor_rate_byte(st, j, ad[off + j]);
            perm(3);
        }
        absorb_padded(ad.subspan(off));
        perm(3);
    }
    std::size_t off = 0;
    for (; off + 32 <= pt.size(); off += 32) {
        // Each plaintext byte is xored into the rate, and the resulting rate byte is taken as the
        // ciphertext byte.
        for (std::size_t j = 0; j < 32; ++j) {
            xor_rate_byte(st, j, pt[off + j]);
            out.ciphertext.push_back(rate_byte(st, j));
        }
        perm(4);
    }
    // The final partial block is always padded, even when it is empty, but no permutation follows
    // it here; finalisation supplies the next one.
    absorb_padded(pt.subspan(off));
    // The padding sits at or after the tail's own positions, so the first tail-size rate bytes are
    // ciphertext untouched by the 0x01 and 0x80 marks.
    for (std::size_t j = 0; j < pt.size() - off; ++j) out.ciphertext.push_back(rate_byte(st, j));

    // Both lengths go into separate words before finalisation, which keeps equal bytes used as
    // associated data or as message from sharing a tag.
    st.s[0] ^= ad.size();
    st.s[1] ^= pt.size();
    // The key is xored in before each of the two final permutations, and the tag is the first 32
    // rate bytes after the second one.
    add_key();
    perm(5);
    add_key();
    perm(6);
    for (std::size_t j = 0; j < 32; ++j) out.tag[j] = rate_byte(st, j);
    return out;
}

// A shared 24-byte nonce, the only length the code accepts.
const Bytes nonce24 = pattern(24, 0x80);

// For both key sizes, pins the reference's permutation count for each length pair. It then
// requires aead_seal to match the reference ciphertext and tag, and aead_open to return the
// plaintext.
TEST(Aead, PermutationCountsAndOutputMatchTheComposition) {
    struct Case {
        std::size_t ad, pt;
        int permutations;
    };
    const Case cases[] = {
        {0, 0, 4},  {31, 0, 5}, {32, 0, 6},  {64, 0, 7},    {0, 31, 4},
        {0, 32, 5}, {5, 5, 5},  {33, 65, 8}, {1, 1024, 37},
    };
    for (std::size_t key_length : {32u, 64u}) {
        const Bytes key = pattern(key_length, 0x10);
        const CipherKey k = key_of(key);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "key " << key_length << " ad " << c.ad << " pt " << c.pt);
            const Bytes ad = pattern(c.ad, 0x30), pt = pattern(c.pt, 0x50);
            const auto ref = reference_seal(key, nonce24, ad, pt);
            EXPECT_EQ(ref.permutations, c.permutations);
            auto sealed = aead_seal(k, nonce24, ad, pt);
            ASSERT_TRUE(sealed);
            EXPECT_EQ(sealed->ciphertext, ref.ciphertext);
            EXPECT_EQ(sealed->tag, ref.tag);
            auto opened = aead_open(k, nonce24, ad, sealed->ciphertext, sealed->tag);
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, pt);
        }
    }
}

// Inputs are regenerated with pattern from the same starts (key 0x10, ad 0x30, plaintext 0x50) and
// compared as lowercase hex against the stored strings.
TEST(Aead, KnownAnswersFromTheSecondImplementation) {
    for (const auto& v : aead_vectors) {
        SCOPED_TRACE(testing::Message()
                     << v.key_length << "/" << v.ad_length << "/" << v.plaintext_length);
        const CipherKey k = key_of(pattern(v.key_length, 0x10));
        const Bytes ad = pattern(v.ad_length, 0x30), pt = pattern(v.plaintext_length, 0x50);
        auto sealed = aead_seal(k, nonce24, ad, pt);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(test::to_hex(sealed->ciphertext), v.ciphertext);
        EXPECT_EQ(test::to_hex(sealed->tag), v.tag);
    }
}

// The same five bytes go in once as associated data and once as message. Their length lands in
// s[0] in one case and s[1] in the other, and the ad path adds a permutation, so the tags must
// differ.
TEST(Aead, LengthsEnterSeparately) {
    const CipherKey k = key_of(pattern(32, 1));
    const Bytes five = pattern(5, 9);
    auto ad_only = aead_seal(k, nonce24, five, {});
    auto message_only = aead_seal(k, nonce24, {}, five);
    ASSERT_TRUE(ad_only && message_only);
    EXPECT_NE(ad_only->tag, message_only->tag);
}

// Padding a 32-byte key with zeros changes the parameter word in s[1] and replaces the constants
// in s[8]..s[11] with zeros. Both outputs therefore differ, and the long key cannot open the short
// key's message.
TEST(Aead, FourWordKeyAndItsZeroPaddedEightWordFormAreUnrelated) {
    const Bytes short_key = pattern(32, 0x21);
    Bytes long_key = short_key;
    long_key.resize(64, 0);
    const Bytes pt = pattern(40, 2);
    auto a = aead_seal(key_of(short_key), nonce24, {}, pt);
    auto b = aead_seal(key_of(long_key), nonce24, {}, pt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->tag, b->tag);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_FALSE(aead_open(key_of(long_key), nonce24, {}, a->ciphertext, a->tag));
}

TEST(Aead, NonceOfAnyOtherLengthIsRefused) {
    const CipherKey k = key_of(pattern(32, 1));
    const AeadTag tag{};
    for (std::size_t n : {0u, 1u, 23u, 25u, 32u}) {
        const Bytes nonce = pattern(n, 4);
        EXPECT_EQ(aead_init(k, nonce).error(), AeadError::NonceLength) << n;
        EXPECT_EQ(aead_seal(k, nonce, {}, pattern(3, 1)).error(), AeadError::NonceLength) << n;
        EXPECT_EQ(aead_open(k, nonce, {}, pattern(3, 1), tag).error(), AeadError::NonceLength) << n;
        // The buffer starts as 0xaa, so the check below shows that aead_open_into zeroes it even
        // when it fails before any decryption.
        Bytes out(3, 0xaa);
        EXPECT_FALSE(aead_open_into(k, nonce, {}, pattern(3, 1), tag, out));
        EXPECT_EQ(out, Bytes(3, 0));
    }
}

// Associated data of 40 bytes and plaintext of 45 each span one full block plus a tail, so the
// flips land in both full blocks and padded tails.
TEST(Aead, EveryFlippedBitIsRejectedAndNoPlaintextLeaks) {
    for (std::size_t key_length : {32u, 64u}) {
        SCOPED_TRACE(key_length);
        const CipherKey k = key_of(pattern(key_length, 7));
        const Bytes ad = pattern(40, 0x11), pt = pattern(45, 0x22);
        const auto sealed = aead_seal(k, nonce24, ad, pt).value();

        // A rejection counts only if it is AuthenticationFailed and the output buffer, prefilled
        // with 0xaa, ends all zero, so no decrypted byte remains.
        auto rejects = [&](const Bytes& n, const Bytes& a, const Bytes& c, const AeadTag& t) {
            Bytes out(c.size(), 0xaa);
            const auto r = aead_open_into(k, n, a, c, t, out);
            return !r && r.error() == AeadError::AuthenticationFailed &&
                   std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; });
        };
        for (std::size_t bit = 0; bit < sealed.ciphertext.size() * 8; ++bit) {
            Bytes c = sealed.ciphertext;
            c[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejects(nonce24, ad, c, sealed.tag)) << "ciphertext bit " << bit;
        }
        for (std::size_t bit = 0; bit < 256; ++bit) {
            AeadTag t = sealed.tag;
            t[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejects(nonce24, ad, sealed.ciphertext, t)) << "tag bit " << bit;
        }
        for (std::size_t bit = 0; bit < 24 * 8; ++bit) {
            Bytes n = nonce24;
            n[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejects(n, ad, sealed.ciphertext, sealed.tag)) << "nonce bit " << bit;
        }
        for (std::size_t bit = 0; bit < ad.size() * 8; ++bit) {
            Bytes a = ad;
            a[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(rejects(nonce24, a, sealed.ciphertext, sealed.tag)) << "ad bit " << bit;
        }
        // Dropping or adding a byte of associated data or ciphertext moves the lengths.
        Bytes shorter_ad(ad.begin(), ad.end() - 1), longer_ad = ad;
        longer_ad.push_back(0);
        EXPECT_TRUE(rejects(nonce24, shorter_ad, sealed.ciphertext, sealed.tag));
        EXPECT_TRUE(rejects(nonce24, longer_ad, sealed.ciphertext, sealed.tag));
        Bytes longer_ct = sealed.ciphertext;
        longer_ct.push_back(0);
        EXPECT_TRUE(rejects(nonce24, ad, longer_ct, sealed.tag));
        // An empty ciphertext means an empty output buffer, so only the error kind is checked;
        // empty associated data skips its absorption entirely.
        EXPECT_TRUE(rejects(nonce24, ad, {}, sealed.tag));
        EXPECT_TRUE(rejects(nonce24, {}, sealed.ciphertext, sealed.tag));
        // The untouched message still opens.
        Bytes out(pt.size());
        EXPECT_TRUE(aead_open_into(k, nonce24, ad, sealed.ciphertext, sealed.tag, out));
        EXPECT_EQ(out, pt);
    }
}

// Two hundred random cases with a printed seed, using either key size, ad of 0..99 bytes and
// plaintext of 0..129 bytes. The first trial instead uses a 3000-byte message, which runs through
// 93 full blocks and a 24-byte tail.
TEST(Aead, RandomRoundTrips) {
    test::SeededRandom rng;
    for (int trial = 0; trial < 200; ++trial) {
        const Bytes key = rng.bytes(rng.below(2) ? 64 : 32);
        const Bytes nonce = rng.bytes(24);
        const Bytes ad = rng.bytes(rng.below(100));
        const Bytes pt = rng.bytes(trial == 0 ? 3000 : rng.below(130));
        const CipherKey k = key_of(key);
        auto sealed = aead_seal(k, nonce, ad, pt);
        ASSERT_TRUE(sealed);
        // There is no expansion: the ciphertext length equals the plaintext's, and the tag is kept
        // separately.
        ASSERT_EQ(sealed->ciphertext.size(), pt.size());
        const auto ref = reference_seal(key, nonce, ad, pt);
        ASSERT_EQ(sealed->ciphertext, ref.ciphertext) << "trial " << trial;
        ASSERT_EQ(sealed->tag, ref.tag) << "trial " << trial;
        auto opened = aead_open(k, nonce, ad, sealed->ciphertext, sealed->tag);
        ASSERT_TRUE(opened) << "trial " << trial;
        ASSERT_EQ(*opened, pt);
    }
}

TEST(CipherKey, BuiltFromThirtyTwoOrSixtyFourBytesOnly) {
    for (std::size_t n : {0u, 8u, 31u, 33u, 48u, 63u, 65u, 128u})
        EXPECT_FALSE(cipher_key_from_bytes(pattern(n, 1))) << n;

    const auto k4 = cipher_key_from_bytes(pattern(32, 0));
    ASSERT_TRUE(k4);
    EXPECT_EQ(k4->count, 4);
    // Pattern bytes step by 7, so word 0 holds bytes 0x00, 0x07 ... 0x31.
    EXPECT_EQ(k4->words[0], 0x312a231c150e0700u);  // bytes 00 07 0e ... read little-endian
    // A four-word key leaves the upper four words zero.
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(k4->words[i], 0u);

    const auto k8 = cipher_key_from_bytes(pattern(64, 0));
    ASSERT_TRUE(k8);
    EXPECT_EQ(k8->count, 8);
    EXPECT_EQ(k8->words[7], 0xb9b2aba49d968f88u);  // bytes 56..63
}

// Wiping must clear the count as well as all eight words.
TEST(CipherKey, WipeZeroesEveryWordAndTheCount) {
    auto k = cipher_key_from_bytes(pattern(64, 0x99)).value();
    wipe_cipher_key(k);
    EXPECT_EQ(k.count, 0);
    for (auto w : k.words) EXPECT_EQ(w, 0u);
}

}  // namespace
}  // namespace nimbra
