/*
 * Checks that id_set_fingerprint gives the same 16 bytes for every ordering of the same UUIDs, and
 * that those bytes are the first 16 of fingerprint_hash over the lowercase UUID texts, sorted and
 * joined with '|'. Duplicates are kept, so {a, a} and {a} differ, and an empty list hashes the
 * empty string. The helpers id and first16_of_hash build the expected values. uuids_to_text is
 * checked to keep its input order rather than sort it.
 */
#include "crypto/fingerprint.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "cipher/core.hpp"

namespace nimbra {
namespace {

Uuid id(std::string_view text) {
    // .value() assumes the text parses, and every text passed here is a well-formed UUID.
    return Uuid::parse(text).value();
}

// Cuts the fingerprint_hash digest down to its first 16 bytes so it can be compared directly with
// id_set_fingerprint's result; copy_n needs the digest to hold at least 16 bytes.
std::array<std::uint8_t, 16> first16_of_hash(std::string_view text) {
    const auto d = fingerprint_hash(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::array<std::uint8_t, 16> out;
    std::copy_n(d.begin(), 16, out.begin());
    return out;
}

const char* const a_text = "0f4e8a2c-1b3d-4c5e-9f60-718293a4b5c6";
const char* const b_text = "d0c1b2a3-9485-4766-a877-69584a3b2c1d";
// c differs from a only in its last hex digit, so the tests can tell near-identical ids apart.
const char* const c_text = "0f4e8a2c-1b3d-4c5e-9f60-718293a4b5c7";

TEST(IdSetFingerprint, IndependentOfOrder) {
    const Uuid a = id(a_text), b = id(b_text), c = id(c_text);
    const std::vector<Uuid> ab{a, b}, ba{b, a};
    EXPECT_EQ(id_set_fingerprint(ab), id_set_fingerprint(ba));
    const std::vector<std::vector<Uuid>> orders{{a, b, c}, {a, c, b}, {b, a, c},
                                                {b, c, a}, {c, a, b}, {c, b, a}};
    for (const auto& o : orders) EXPECT_EQ(id_set_fingerprint(o), id_set_fingerprint(orders[0]));
    // Swapping b for c must change the fingerprint, so order independence does not come from
    // ignoring content.
    EXPECT_NE(id_set_fingerprint(ab), id_set_fingerprint(std::vector<Uuid>{a, c}));
}

TEST(IdSetFingerprint, HashesTheSortedJoinedTexts) {
    const Uuid a = id(a_text), b = id(b_text);
    // Upper-case input is written back in lowercase before hashing.
    const Uuid a_upper = id("0F4E8A2C-1B3D-4C5E-9F60-718293A4B5C6");
    EXPECT_EQ(id_set_fingerprint(std::vector<Uuid>{a_upper}), first16_of_hash(a_text));
    // b_text starts with 'd' and a_text with '0', so input {b, a} sorts to a then b and hashes as
    // "a|b".
    EXPECT_EQ(id_set_fingerprint(std::vector<Uuid>{b, a}),
              first16_of_hash(std::string(a_text) + "|" + b_text));
    EXPECT_EQ(id_set_fingerprint(std::vector<Uuid>{a, a}),
              first16_of_hash(std::string(a_text) + "|" + a_text));
    EXPECT_NE(id_set_fingerprint(std::vector<Uuid>{a, a}),
              id_set_fingerprint(std::vector<Uuid>{a}));
    // An empty list is not an error: it yields the hash of the empty string.
    EXPECT_EQ(id_set_fingerprint({}), first16_of_hash(""));
}

TEST(UuidsToText, KeepsTheGivenOrder) {
    const std::vector<Uuid> ids{id(b_text), id(a_text)};
    EXPECT_EQ(uuids_to_text(ids), (std::vector<std::string>{b_text, a_text}));
    EXPECT_TRUE(uuids_to_text({}).empty());
}

}  // namespace
}  // namespace nimbra
