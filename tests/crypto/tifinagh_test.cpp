/*
 * Checks tifinagh_base32, which writes bytes as base32 with each digit and the pad written as a
 * Tifinagh character in UTF-8. The helpers digit and from_rfc4648 build the expected texts on
 * their own, so outputs can be compared with known base32 vectors. A sweep over input lengths 0 to
 * 41 then checks the length, the alphabet and where pads fall.
 */
#include "crypto/tifinagh.hpp"

#include <random>
#include <string_view>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The digit of value v as UTF-8, and the pad.
std::string digit(unsigned v) {
    // Digit v is code point 0x2D30 + v in three UTF-8 bytes; the lead byte is fixed at 0xE2
    // because codes 0x2D30 to 0x2D4F all lie in 0x2000 to 0x2FFF. For v = 16, code 0x2D40 gives
    // 0xB5 and then 0x80.
    const unsigned code = 0x2D30 + v;
    return {static_cast<char>(0xE2), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
            static_cast<char>(0x80 | (code & 0x3F))};
}
const std::string pad = "\xE2\xB5\xAF";

// An RFC 4648 base32 text rewritten letter by letter in Tifinagh.
std::string from_rfc4648(std::string_view base32) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    for (char ch : base32) out += ch == '=' ? pad : digit(static_cast<unsigned>(alphabet.find(ch)));
    return out;
}

std::string tif(const Bytes& b) {
    return tifinagh_base32(b);
}
std::string tif(std::string_view s) {
    return tifinagh_base32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(Tifinagh, DigitsAndPadAsUtf8) {
    EXPECT_EQ(digit(0), "\xE2\xB4\xB0");
    EXPECT_EQ(digit(15), "\xE2\xB4\xBF");
    EXPECT_EQ(digit(16), "\xE2\xB5\x80");
    EXPECT_EQ(digit(31), "\xE2\xB5\x8F");
}

TEST(Tifinagh, Vectors) {
    std::string six_pads;
    for (int i = 0; i < 6; ++i) six_pads += pad;
    EXPECT_EQ(tif(Bytes{}), "");
    EXPECT_EQ(tif(Bytes{0x00}), digit(0) + digit(0) + six_pads);
    // 0x66 is 01100110. Its first five bits, 01100, make digit 12. Its last three bits, 110,
    // filled with two zero bits, make 11000, digit 24.
    EXPECT_EQ(tif(Bytes{0x66}), "\xE2\xB4\xBC\xE2\xB5\x88" + six_pads);  // U+2D3C U+2D48
    std::string eight_max;
    for (int i = 0; i < 8; ++i) eight_max += "\xE2\xB5\x8F";
    // Five 0xFF bytes are 40 one bits, exactly eight digits of 31, with no pad.
    EXPECT_EQ(tif(Bytes(5, 0xFF)), eight_max);
}

TEST(Tifinagh, MatchesRfc4648Base32) {
    struct Case {
        const char* input;
        const char* base32;
    };
    const Case cases[] = {{"", ""},
                          {"f", "MY======"},
                          {"fo", "MZXQ===="},
                          {"foo", "MZXW6==="},
                          {"foob", "MZXW6YQ="},
                          {"fooba", "MZXW6YTB"},
                          {"foobar", "MZXW6YTBOI======"}};
    for (const auto& c : cases) EXPECT_EQ(tif(c.input), from_rfc4648(c.base32)) << c.input;
}

TEST(Tifinagh, LengthAndAlphabetForEveryInputLength) {
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 rng(12345);
    for (std::size_t n = 0; n <= 41; ++n) {
        Bytes in(n);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        const std::string out = tif(in);
        // Every 5 bytes, or part of them, become 8 characters of 3 UTF-8 bytes each; n = 6 gives
        // 16 characters, 48 bytes, as the final check repeats.
        const std::size_t chars = 8 * ((n + 4) / 5);
        ASSERT_EQ(out.size(), 3 * chars) << n;
        // Pads by n % 5: one byte fills 2 digits and leaves 6 pads, two bytes give 4 and 4, three
        // bytes 5 and 3, and four bytes 7 and 1.
        const std::size_t pads_expected[] = {0, 6, 4, 3, 1};
        std::size_t pads = 0;
        for (std::size_t i = 0; i < out.size(); i += 3) {
            const std::string ch = out.substr(i, 3);
            // Rebuilds the code point from a three-byte UTF-8 character: four bits from the lead
            // byte and six from each continuation byte.
            const unsigned code = (static_cast<unsigned char>(ch[0]) & 0x0F) << 12 |
                                  (static_cast<unsigned char>(ch[1]) & 0x3F) << 6 |
                                  (static_cast<unsigned char>(ch[2]) & 0x3F);
            ASSERT_EQ(ch, code == 0x2D6F ? pad : digit(code - 0x2D30)) << n << " at " << i;
            ASSERT_TRUE(code == 0x2D6F || (code >= 0x2D30 && code <= 0x2D4F));
            if (code == 0x2D6F) {
                ++pads;
                EXPECT_GE(i / 3, chars - 6) << "pads only at the end";
            }
        }
        EXPECT_EQ(pads, pads_expected[n % 5]) << n;
    }
    EXPECT_EQ(tif(Bytes(6, 1)).size(), 16u * 3);
}

}  // namespace
}  // namespace nimbra
