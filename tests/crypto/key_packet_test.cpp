// The key packet: layout, sizes, strict reading and wiping.
#include "crypto/key_packet.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace nimbra {
namespace {

// Key bytes count up from 0xA0 (wrapping past 0xFF for 64 bytes) and id bytes count up from 1, so
// any misplaced byte shows in the comparisons.
KeyPacket sample(std::size_t key_length, std::uint8_t profile) {
    std::vector<std::uint8_t> key(key_length);
    std::iota(key.begin(), key.end(), std::uint8_t{0xA0});
    MessageId id{};
    std::iota(id.begin(), id.end(), std::uint8_t{1});
    return KeyPacket(SecretBytes(std::move(key)), profile, id);
}

TEST(KeyPacket, LayoutAndSizes) {
    struct Case {
        std::size_t key_length;
        std::uint8_t profile;
        std::size_t size;
        std::uint8_t first;
    };
    // The size is 8 length bytes, then the key, 1 profile byte and 16 id bytes: 8 + 32 + 1 + 16 =
    // 57 and 8 + 64 + 1 + 16 = 89. The length is little-endian, so 32 is written as 0x20 followed
    // by seven zeros.
    for (const auto& c : {Case{32, 1, 57, 0x20}, Case{32, 2, 57, 0x20}, Case{64, 3, 89, 0x40}}) {
        const KeyPacket p = sample(c.key_length, c.profile);
        auto encoded = encode_key_packet(p);
        ASSERT_TRUE(encoded);
        const auto bytes = encoded->span();
        ASSERT_EQ(bytes.size(), c.size);
        const std::vector<std::uint8_t> length_field(bytes.begin(), bytes.begin() + 8);
        EXPECT_EQ(length_field, (std::vector<std::uint8_t>{c.first, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(std::equal(bytes.begin() + 8,
                               bytes.begin() + 8 + static_cast<long>(c.key_length),
                               p.content_key.data()));
        EXPECT_EQ(bytes[8 + c.key_length], c.profile);
        EXPECT_TRUE(std::equal(p.message_id.begin(), p.message_id.end(), bytes.end() - 16));

        auto decoded = decode_key_packet(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(std::equal(decoded->content_key.span().begin(),
                               decoded->content_key.span().end(), p.content_key.span().begin(),
                               p.content_key.span().end()));
        EXPECT_EQ(decoded->profile, c.profile);
        EXPECT_EQ(decoded->message_id, p.message_id);
    }
}

TEST(KeyPacket, ExtraBytesAreIgnoredAndEveryTruncationFails) {
    const KeyPacket p = sample(32, 1);
    const auto encoded = encode_key_packet(p);
    std::vector<std::uint8_t> longer(encoded->span().begin(), encoded->span().end());
    // Bytes after the 16-byte id are ignored when decoding.
    longer.insert(longer.end(), {0xFF, 0x00, 0x7E});
    auto decoded = decode_key_packet(longer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->message_id, p.message_id);
    EXPECT_EQ(decoded->content_key.size(), 32u);

    // Every prefix shorter than the full packet, the empty one included, must fail with
    // AuthenticationFailed.
    for (std::size_t cut = 0; cut < encoded->size(); ++cut) {
        auto r = decode_key_packet(encoded->span().first(cut));
        ASSERT_FALSE(r) << "cut at " << cut;
        EXPECT_EQ(r.error(), CoreError::Kind::AuthenticationFailed);
    }
}

TEST(KeyPacket, LengthFieldsThatDoNotFit) {
    // A 57-byte buffer has room for exactly 57 - 25 = 32 key bytes. A zero length also decodes,
    // giving an empty key with the rest ignored.
    std::vector<std::uint8_t> bytes(57, 0);
    struct Case {
        const char* name;
        std::uint64_t length;
        bool ok;
    };
    // (2^64 - 25) + 25 wraps to 0 in 64 bits, so decoding must reject this length even though the
    // wrapped sum is small.
    const Case cases[] = {
        {"32 of 32", 32, true},
        {"33 of 32", 33, false},
        {"zero-length key", 0, true},
        {"2^64 - 1", ~std::uint64_t{0}, false},
        {"wraps to a small size when 25 is added", ~std::uint64_t{0} - 24, false},
    };
    for (const auto& c : cases) {
        wire::put_le(bytes.data(), c.length, 8);
        auto r = decode_key_packet(bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r) {
            EXPECT_EQ(r->content_key.size(), c.length) << c.name;
        }
    }
}

// write_key_packet succeeds only when the output span is exactly the encoded size, 57 here; one
// byte short or one over fails.
TEST(KeyPacket, WriterNeedsTheExactSize) {
    const KeyPacket p = sample(32, 2);
    std::vector<std::uint8_t> small(56), exact(57), large(58);
    EXPECT_FALSE(write_key_packet(p, small));
    EXPECT_FALSE(write_key_packet(p, large));
    EXPECT_TRUE(write_key_packet(p, exact));
}

// Wiping empties the key and zeroes both the profile and the message id.
TEST(KeyPacket, WipeZeroesEveryField) {
    KeyPacket p = sample(64, 3);
    wipe_key_packet(p);
    EXPECT_TRUE(p.content_key.empty());
    EXPECT_EQ(p.profile, 0);
    EXPECT_EQ(p.message_id, MessageId{});
}

}  // namespace
}  // namespace nimbra
