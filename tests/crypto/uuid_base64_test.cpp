/*
 * Checks Uuid parsing, formatting and random generation, and the base64 encoder and decoder.
 * Parsing must accept several spellings of one id and print each of them in the lowercase
 * hyphenated form. Ids from new_v4 must carry version 4 and the variant bits, and must not repeat,
 * even across threads. The base64 cases fix which padding each read mode takes, and they require
 * that non-zero leftover bits be refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/uuid.hpp"

namespace nimbra {
namespace {

TEST(Uuid, AcceptedFormsAllReadTheSameId) {
    const char* canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // Uppercase, no hyphens, braces, and a urn:uuid: prefix in either case must all read as the
    // same id.
    for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                             "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                             "6ba7b8109dad11d180b400c04fd430c8",
                             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                             "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                             "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_string(), canonical) << text;
    }
}

TEST(Uuid, MalformedFormsAreRefused) {
    // Each text breaks one rule: one digit short, an underscore for a hyphen, a hyphen out of
    // place, a non-hex letter with a space, an unclosed brace, and a leading space.
    for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4_00c04fd430c8",
                             "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "g ba7b810-9dad-11d1-80b4-00c04fd430c8",
                             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", " 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Uuid, NewV4SetsVersionAndVariant) {
    auto a = Uuid::new_v4();
    auto b = Uuid::new_v4();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The high nibble of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(a->bytes[6] >> 4, 4);
    EXPECT_EQ(a->bytes[8] >> 6, 2);
    // In the text, 8 digits and a hyphen, then 4 digits and a hyphen, put byte 6's high nibble at
    // index 14.
    EXPECT_EQ(a->to_string()[14], '4');
}

// Ids are drawn from a per-thread store of random bytes: across its refills and across threads
// no id may repeat, and every one keeps its version and variant.
TEST(Uuid, NewV4NeverRepeatsAcrossRefillsAndThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;  // several refills of each thread's store
    std::vector<std::vector<Uuid>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            // Each thread appends only to its own vector, and made is sized before any thread
            // starts, so no two threads touch the same vector.
            for (int i = 0; i < kEach; ++i) made[static_cast<std::size_t>(t)].push_back(*Uuid::new_v4());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (const auto& list : made)
        for (const auto& u : list) {
            EXPECT_EQ(u.bytes[6] >> 4, 4);
            EXPECT_EQ(u.bytes[8] >> 6, 2);
            EXPECT_TRUE(seen.insert(u.to_string()).second) << u.to_string();
        }
    // The total shows that every id was made and that none collapsed into another in the set.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Base64, WritesPaddedAndUnpadded) {
    const std::vector<std::uint8_t> key(32, 0xAB);
    // 32 bytes are 256 bits, which take 43 characters unpadded, rounded up to 44 with one '=' when
    // padded.
    EXPECT_EQ(base64_encode(key, Padding::Unpadded).size(), 43u);
    EXPECT_EQ(base64_encode(key, Padding::Padded).size(), 44u);
    EXPECT_EQ(base64_encode(std::string_view("f"), Padding::Padded), "Zg==");
    EXPECT_EQ(base64_encode(std::string_view(""), Padding::Padded), "");
}

TEST(Base64, ReadsEitherPaddingAndRefusesTrailingBits) {
    struct Case {
        const char* text;
        Base64Read mode;
        bool ok;
    };
    // 'g' is 32, 100000, so 'Zg' leaves four zero bits; 'h' is 33 and leaves 0001, which is
    // refused. One '=' after two characters is the wrong count, a lone 'Z' cannot make a byte, '-'
    // is outside the alphabet, and PaddedOnly refuses a text that lacks its '='.
    const Case cases[] = {
        {"Zg==", Base64Read::AnyPadding, true}, {"Zg", Base64Read::AnyPadding, true},
        {"Zh==", Base64Read::AnyPadding, false},  // trailing bits not zero
        {"Zh", Base64Read::AnyPadding, false},    {"Zg=", Base64Read::AnyPadding, false},
        {"Z", Base64Read::AnyPadding, false},     {"Zg", Base64Read::PaddedOnly, false},
        {"Zg==", Base64Read::PaddedOnly, true},   {"Z-==", Base64Read::AnyPadding, false},
        {"", Base64Read::AnyPadding, true},       {"Zm9v", Base64Read::PaddedOnly, true},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.mode).has_value(), c.ok) << c.text;
    // With no mode given, an unpadded text decodes: 'Zm9vYg' reads as four bytes.
    EXPECT_EQ(*base64_decode("Zm9vYg"), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}));
}

}  // namespace
}  // namespace nimbra
