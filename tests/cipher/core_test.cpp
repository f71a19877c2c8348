/*
 * Tests the 16-word permutation, rate byte access and the fingerprint sponge hash from cipher/core
 * against step-by-step references written here. Constants are rederived from hashed labels, and
 * the word move PI is checked to be a single 16-cycle. permute is compared with a plain reference
 * and then undone by an explicit inverse. A stack scan checks that permute leaves no intermediate
 * value below its caller, and reference_hash rebuilds the sponge to pin its permutation counts and
 * digests.
 */
#include "cipher/core.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "cipher/constants.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"

namespace nimbra {
namespace {

using namespace cipher_constants;
using test::Bytes;

using test::AeadVector;
using test::HashVector;
#include "vectors.inc"

// Reads the first eight bytes of hash256(label) as a little-endian word; the constants below must
// equal such words for their labels.
std::uint64_t label_word(const std::string& label) {
    const auto d = hash256(label);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
    return v;
}

TEST(CipherConstants, RederiveFromTheirLabels) {
    for (std::size_t i = 0; i < rounds; ++i) {
        EXPECT_EQ(RC_A[i], label_word("nimbra RC_A " + std::to_string(i))) << i;
        EXPECT_EQ(RC_B[i], label_word("nimbra RC_B " + std::to_string(i))) << i;
    }
    EXPECT_EQ(initial_s2, label_word("nimbra IV s2"));
    EXPECT_EQ(initial_s3, label_word("nimbra IV s3"));
    EXPECT_EQ(initial_s15, label_word("nimbra IV s15"));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(initial_s8_s11[i], label_word("nimbra IV s" + std::to_string(8 + i)));

    const auto d = hash256(std::string_view("nimbra PI"));
    std::array<std::uint8_t, 16> pi;
    for (std::size_t k = 0; k < 16; ++k) pi[k] = static_cast<std::uint8_t>(k);
    // Shuffles 0..15 with digest bytes, where position i swaps only with an index d % i, which is
    // below i and so never i itself. That rule yields one cycle through all 16 positions, which
    // the next test checks.
    for (std::size_t i = 15; i >= 1; --i) std::swap(pi[i], pi[d[15 - i] % i]);
    EXPECT_EQ(PI, pi);

    EXPECT_EQ(parameter_word(256), 0x00180100'00c00100u);
    EXPECT_EQ(parameter_word(512), 0x00180100'00c00200u);
}

// Follows PI from position 0 for 16 steps: no position may repeat, and the walk must end back at
// 0, so the word move has no fixed point and no shorter cycle.
TEST(CipherConstants, WordPermutationIsOneSixteenCycle) {
    std::array<bool, 16> seen{};
    std::size_t k = 0;
    for (int step = 0; step < 16; ++step) {
        EXPECT_FALSE(seen[k]) << "position " << k << " revisited after " << step << " steps";
        seen[k] = true;
        k = PI[k];
    }
    EXPECT_EQ(k, 0u) << "the walk from 0 must close after exactly 16 steps";
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

// The permutation exactly as described, step by step with an explicit word move, to check the
// renamed, unrolled production code against.
struct Step {
    // Indices of the four state words that one quarter round mixes.
    int a, b, c, d;
};
// Within each group of four steps every state word appears exactly once. The quarter rounds of a
// group therefore touch disjoint words, and their order inside the group does not matter.
constexpr Step columns[] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15}};
constexpr Step diagonals[] = {{0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
constexpr Step anti_diagonals[] = {{3, 6, 9, 12}, {0, 7, 10, 13}, {1, 4, 11, 14}, {2, 5, 8, 15}};
// The column and diagonal passes use rot_a, and the anti-diagonal pass uses rot_b.
constexpr int rot_a[] = {5, 10, 36, 57};
constexpr int rot_b[] = {6, 13, 43, 28};

// Each round xors RC_A[i] into s[0] and RC_B[i] into s[10] and runs the three passes. It then
// gathers the words so that new word k is old word PI[k].
void reference_permute(CipherState& st) {
    auto& s = st.s;
    auto apply = [&s](const Step(&steps)[4], const int(&r)[4]) {
        for (const auto& q : steps)
            quarter_round(s[q.a], s[q.b], s[q.c], s[q.d], r[0], r[1], r[2], r[3]);
    };
    for (std::size_t i = 0; i < rounds; ++i) {
        s[0] ^= RC_A[i];
        s[10] ^= RC_B[i];
        apply(columns, rot_a);
        apply(diagonals, rot_a);
        apply(anti_diagonals, rot_b);
        std::array<std::uint64_t, 16> moved;
        for (std::size_t k = 0; k < 16; ++k) moved[k] = s[PI[k]];
        s = moved;
    }
}

// Undoes reference_permute step by step: proof that permute is a bijection.
void inverse_quarter_round(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                           const int (&r)[4]) {
    // Runs the four steps of quarter_round backwards. Each rotated word is rotated right and
    // un-xored with its partner as that partner stands after the step. Each sum is undone by
    // subtraction, which wraps just as the addition did.
    b = std::rotr(b, r[3]) ^ c;
    c -= d;
    d = std::rotr(d, r[2]) ^ a;
    a -= b;
    b = std::rotr(b, r[1]) ^ c;
    c -= d;
    d = std::rotr(d, r[0]) ^ a;
    a -= b;
}

// Undoes the rounds from last to first: scatter back through PI, reverse the three passes in
// opposite order, then apply the same constant xors, which cancel themselves.
void inverse_permute(CipherState& st) {
    auto& s = st.s;
    auto undo = [&s](const Step(&steps)[4], const int(&r)[4]) {
        for (const auto& q : steps) inverse_quarter_round(s[q.a], s[q.b], s[q.c], s[q.d], r);
    };
    for (std::size_t i = rounds; i-- > 0;) {
        std::array<std::uint64_t, 16> back;
        // back[PI[k]] = s[k] inverts the gather moved[k] = s[PI[k]].
        for (std::size_t k = 0; k < 16; ++k) back[PI[k]] = s[k];
        s = back;
        undo(anti_diagonals, rot_b);
        undo(diagonals, rot_a);
        undo(columns, rot_a);
        s[0] ^= RC_A[i];
        s[10] ^= RC_B[i];
    }
}

TEST(Permute, QuarterRoundFollowsItsFourSteps) {
    // a = 1 + 2 = 3, d = (4 ^ 3) <<< 1 = 14, c = 3 + 14 = 17, b = (2 ^ 17) <<< 2 = 76,
    // a = 3 + 76 = 79, d = (14 ^ 79) <<< 3 = 520, c = 17 + 520 = 537, b = (76 ^ 537) <<< 4 = 597
    // <<< 4 = 9552.
    std::uint64_t a = 1, b = 2, c = 3, d = 4;
    quarter_round(a, b, c, d, 1, 2, 3, 4);
    EXPECT_EQ(a, 79u);
    EXPECT_EQ(b, 9552u);
    EXPECT_EQ(c, 537u);
    EXPECT_EQ(d, 520u);
    // The first addition wraps: a = 0, d = 0, c = 0, b = 1 <<< 2 = 4, a = 4, d = 4 <<< 3 = 32,
    // c = 32, b = (4 ^ 32) <<< 4 = 576.
    a = ~0ULL, b = 1, c = 0, d = 0;
    quarter_round(a, b, c, d, 1, 2, 3, 4);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 576u);
    EXPECT_EQ(c, 32u);
    EXPECT_EQ(d, 32u);
}

// For 64 random states, the production permute must equal the reference, and the explicit inverse
// must bring the reference output back to the input.
TEST(Permute, MatchesTheStepByStepDescriptionAndCanBeUndone) {
    test::SeededRandom rng;
    for (int trial = 0; trial < 64; ++trial) {
        CipherState input;
        for (auto& w : input.s) w = rng.word();
        CipherState fast = input, slow = input;
        permute(fast);
        reference_permute(slow);
        ASSERT_EQ(fast.s, slow.s) << "trial " << trial;
        inverse_permute(slow);
        ASSERT_EQ(slow.s, input.s) << "trial " << trial;
    }
}

TEST(Permute, ZeroStateDoesNotStayZeroAndSingleBitsSpread) {
    CipherState zero;
    permute(zero);
    // Only the round constants can lift the default-constructed state away from zero.
    EXPECT_TRUE(std::any_of(zero.s.begin(), zero.s.end(), [](auto w) { return w != 0; }));

    CipherState base;
    permute(base);
    // Flips every 37th bit, 28 positions from 0 to 999, and compares the result with the permuted
    // default state.
    for (std::size_t bit = 0; bit < 1024; bit += 37) {
        CipherState flipped;
        flipped.s[bit / 64] ^= std::uint64_t{1} << (bit % 64);
        permute(flipped);
        int differing = 0;
        for (std::size_t k = 0; k < 16; ++k) differing += std::popcount(flipped.s[k] ^ base.s[k]);
        // A full diffusion flips about half of the 1024 bits.
        EXPECT_GT(differing, 400) << "bit " << bit;
        // The bounds are 512 minus and plus 112.
        EXPECT_LT(differing, 624) << "bit " << bit;
    }
}

// Every word value a permutation of `input` computes on its way: the input, each intermediate of
// every quarter round (sums, xors before rotation, rotated words), the round-constant xors and the
// output. Any of them found in memory afterwards is state material left behind.
std::vector<std::uint64_t> permutation_trace(const CipherState& input) {
    // Starts with the sixteen input words and then records every value as it is computed.
    std::vector<std::uint64_t> seen(input.s.begin(), input.s.end());
    auto s = input.s;
    auto traced = [&seen](std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                          const int(&r)[4]) {
        // Records the sum, the xor before rotation and the rotated result; z is never read.
        auto mix = [&seen](std::uint64_t& x, std::uint64_t& y, std::uint64_t& z, std::uint64_t& w,
                           int rot) {
            x += y;
            seen.push_back(x);
            seen.push_back(w ^ x);
            w = std::rotl(w ^ x, rot);
            seen.push_back(w);
            (void)z;
        };
        // Calling mix(a, b, ...) then mix(c, d, ...) twice reproduces a += b, d rotated, c += d, b
        // rotated, with the four rotations in order.
        mix(a, b, c, d, r[0]);
        mix(c, d, a, b, r[1]);
        mix(a, b, c, d, r[2]);
        mix(c, d, a, b, r[3]);
    };
    auto apply = [&](const Step(&steps)[4], const int(&r)[4]) {
        for (const auto& q : steps) traced(s[q.a], s[q.b], s[q.c], s[q.d], r);
    };
    for (std::size_t i = 0; i < rounds; ++i) {
        s[0] ^= RC_A[i];
        s[10] ^= RC_B[i];
        // The words after the constant xors count as computed values too.
        seen.push_back(s[0]);
        seen.push_back(s[10]);
        apply(columns, rot_a);
        apply(diagonals, rot_a);
        apply(anti_diagonals, rot_b);
        std::array<std::uint64_t, 16> moved;
        for (std::size_t k = 0; k < 16; ++k) moved[k] = s[PI[k]];
        s = moved;
    }
    // Sorted so that each stack word can be looked up with binary_search.
    std::sort(seen.begin(), seen.end());
    return seen;
}

constexpr std::size_t scanned_stack_words = 512;  // 4 KiB below the caller of permute

// Reads the stack pointer directly on x86-64 and AArch64; elsewhere it uses this function's frame
// address instead.
std::uintptr_t stack_pointer() {
    std::uintptr_t sp;
#if defined(__x86_64__)
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// Clears the stack below this frame, runs permute on `st`, then copies that region to `out`
// before any other call can reuse it. Volatile accesses keep the loops from becoming memset or
// memcpy calls, which would themselves write into the region.
[[gnu::noinline, gnu::no_sanitize_address]] void permute_and_copy_stack_below(CipherState& st,
                                                                              std::uint64_t* out) {
    // Address sanitizing is off because these loops read and write below the stack pointer,
    // outside any live frame. Clearing first means any trace value found afterwards was written
    // during permute.
    auto* below = reinterpret_cast<volatile std::uint64_t*>(stack_pointer());
    // Index i starts at 1, so the word at the stack pointer itself is left alone.
    for (std::size_t i = 1; i <= scanned_stack_words; ++i) below[-static_cast<std::ptrdiff_t>(i)] = 0;
    permute(st);
    // The pointer is read again after the call, and the copy indexes downward from it the same
    // way.
    below = reinterpret_cast<volatile std::uint64_t*>(stack_pointer());
    for (std::size_t i = 1; i <= scanned_stack_words; ++i) out[i - 1] = below[-static_cast<std::ptrdiff_t>(i)];
}

TEST(Permute, LeavesNoStateWordOnTheStack) {
    // The state lives on the heap so that its own words are not part of the scanned region.
    auto st = std::make_unique<CipherState>();
    // Each word gets a different value derived from its index.
    for (std::size_t k = 0; k < 16; ++k) st->s[k] = 0x9e3779b97f4a7c15u * (k + 1) ^ 0x5eed5eed5eed5eedu;
    const CipherState input = *st;
    // The copy lives on the heap, so writing it does not disturb the scanned region.
    std::vector<std::uint64_t> stack(scanned_stack_words);
    permute_and_copy_stack_below(*st, stack.data());

    // The trace is computed only after the scan, so its own work cannot reach the copied words.
    const auto trace = permutation_trace(input);
    int left_behind = 0;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (std::binary_search(trace.begin(), trace.end(), stack[i])) {
            ++left_behind;
            ADD_FAILURE() << "state word 0x" << std::hex << stack[i] << " left " << std::dec
                          << 8 * (i + 1) << " bytes below the caller's stack pointer";
            // Reporting stops after eight matches to keep the output short; each match is already
            // a failure.
            if (left_behind == 8) break;
        }
    }
}

TEST(Rate, BytesAreLittleEndianWithinTheFirstFourWords) {
    CipherState st;
    st.s[0] = 0x0807060504030201;
    st.s[3] = 0xff00000000000000;
    // Rate byte j is byte j mod 8 of word j/8, counted from the least significant end, so byte 31
    // is the top byte of s[3].
    EXPECT_EQ(rate_byte(st, 0), 0x01);
    EXPECT_EQ(rate_byte(st, 7), 0x08);
    EXPECT_EQ(rate_byte(st, 31), 0xff);

    const Bytes in = test::pattern(13, 0xa0);
    CipherState x;
    // The 13 bytes fill s[0] and the low five bytes of s[1]: byte 7 is 0xa0 + 49 = 0xd1, and byte
    // 12 is 0xa0 + 84 = 0xf4.
    xor_into_rate(x, in);
    Bytes out(13);
    read_rate(x, out);
    EXPECT_EQ(out, in);
    EXPECT_EQ(x.s[0], 0xd1cac3bcb5aea7a0u);
    EXPECT_EQ(x.s[1], 0x000000f4ede6dfd8u) << "bytes past the input stay untouched";
    for (std::size_t w = 2; w < 16; ++w) EXPECT_EQ(x.s[w], 0u);
}

// The sponge composed by hand from the public pieces; it counts its permutations.
struct CountedHash {
    Digest digest;
    int permutations;
};
// The input length goes into s[15] before the first permutation. Each chunk of up to 32 bytes is
// xored into the rate without padding, s[15] takes 0x46, and a permutation follows. One more
// permutation ends the hash, giving 2 plus one per started chunk: 33 bytes cost 2 + 2 = 4.
CountedHash reference_hash(std::span<const std::uint8_t> input) {
    CipherState st;
    int n = 0;
    auto perm = [&] { permute(st), ++n; };
    st.s[0] = 0x52504652424d494e;  // "NIMBRFPR"
    // With no padding, this length is all that separates inputs differing only in trailing zeros.
    st.s[15] = input.size();
    perm();
    for (std::size_t off = 0; off < input.size(); off += 32) {
        const auto chunk = input.subspan(off, std::min<std::size_t>(32, input.size() - off));
        for (std::size_t j = 0; j < chunk.size(); ++j) xor_rate_byte(st, j, chunk[j]);
        st.s[15] ^= 0x46;
        perm();
    }
    perm();
    CountedHash out{{}, n};
    for (std::size_t j = 0; j < 32; ++j) out.digest[j] = rate_byte(st, j);
    return out;
}

TEST(FingerprintHash, PermutationCountPerLength) {
    struct Case {
        std::size_t length;
        int permutations;
    };
    const Case cases[] = {{0, 2}, {1, 3}, {31, 3}, {32, 3}, {33, 4}, {64, 4}, {65, 5}, {1024, 34}};
    for (const auto& c : cases) {
        const Bytes in = test::pattern(c.length, 3);
        const auto ref = reference_hash(in);
        EXPECT_EQ(ref.permutations, c.permutations) << c.length;
        EXPECT_EQ(fingerprint_hash(in), ref.digest) << c.length;
    }
}

TEST(FingerprintHash, KnownAnswersFromTheSecondImplementation) {
    for (const auto& v : hash_vectors) {
        const Bytes in = test::pattern(v.length, v.start);
        EXPECT_EQ(test::to_hex(fingerprint_hash(in)), v.digest) << v.length;
    }
}

// Xoring zero bytes leaves the rate unchanged, so each pair differs only by length; 31 and 32
// zeros even use the same single chunk.
TEST(FingerprintHash, TrailingZeroBytesChangeTheDigest) {
    const std::uint8_t a[] = {'a'};
    const std::uint8_t a0[] = {'a', 0};
    EXPECT_NE(fingerprint_hash(a), fingerprint_hash(a0));
    const Bytes zeros31(31, 0), zeros32(32, 0);
    EXPECT_NE(fingerprint_hash(zeros31), fingerprint_hash(zeros32));
    EXPECT_NE(fingerprint_hash({}), fingerprint_hash(Bytes(1, 0)));
}

}  // namespace
}  // namespace nimbra
