#include "cipher/core.hpp"

#include <cstring>
#include <utility>

#include "cipher/constants.hpp"
#include "cipher/internal.hpp"

namespace nimbra {
namespace {

using namespace cipher_constants;
using cipher_detail::load_le64;
using cipher_detail::store_le64;

constexpr std::uint64_t fingerprint_label = cipher_detail::ascii_word("NIMBRFPR");
constexpr std::uint64_t fingerprint_domain = 0x46;

using WordMap = std::array<std::uint8_t, 16>;

// Where each word sits after `r` rounds. Instead of moving the sixteen words at the end of every
// round, the words stay in their slots and the rounds address them through this map, computed at
// compile time: the word permutation costs no instruction at all.
constexpr WordMap word_map_after(std::size_t r) {
    WordMap m{};
    for (std::size_t k = 0; k < 16; ++k) m[k] = static_cast<std::uint8_t>(k);
    for (std::size_t i = 0; i < r; ++i) {
        WordMap next{};
        for (std::size_t k = 0; k < 16; ++k) next[k] = m[PI[k]];
        m = next;
    }
    return m;
}

template <std::size_t R>
[[gnu::always_inline]] inline void round(std::array<std::uint64_t, 16>& x) {
    static constexpr WordMap m = word_map_after(R);
    auto w = [&x](std::size_t k) -> std::uint64_t& { return x[m[k]]; };

    w(0) ^= RC_A[R];
    w(10) ^= RC_B[R];

    quarter_round(w(0), w(4), w(8), w(12), 5, 10, 36, 57);
    quarter_round(w(1), w(5), w(9), w(13), 5, 10, 36, 57);
    quarter_round(w(2), w(6), w(10), w(14), 5, 10, 36, 57);
    quarter_round(w(3), w(7), w(11), w(15), 5, 10, 36, 57);

    quarter_round(w(0), w(5), w(10), w(15), 5, 10, 36, 57);
    quarter_round(w(1), w(6), w(11), w(12), 5, 10, 36, 57);
    quarter_round(w(2), w(7), w(8), w(13), 5, 10, 36, 57);
    quarter_round(w(3), w(4), w(9), w(14), 5, 10, 36, 57);

    quarter_round(w(3), w(6), w(9), w(12), 6, 13, 43, 28);
    quarter_round(w(0), w(7), w(10), w(13), 6, 13, 43, 28);
    quarter_round(w(1), w(4), w(11), w(14), 6, 13, 43, 28);
    quarter_round(w(2), w(5), w(8), w(15), 6, 13, 43, 28);
}

template <std::size_t... R>
[[gnu::always_inline]] inline void all_rounds(std::array<std::uint64_t, 16>& x,
                                              std::index_sequence<R...>) {
    (round<R>(x), ...);
}

// The rounds proper. Sixteen live words do not fit the registers, so the compiler keeps a working
// copy and spills intermediate words into this function's frame; it stays out of line so that
// `permute` knows where that frame lies and can clear it afterwards.
[[gnu::noinline]] void permute_words(std::array<std::uint64_t, 16>& s) {
    std::array<std::uint64_t, 16> x = s;
    all_rounds(x, std::make_index_sequence<rounds>{});
    constexpr WordMap final_map = word_map_after(rounds);
    for (std::size_t k = 0; k < 16; ++k) s[k] = x[final_map[k]];
}

// How much stack below `permute` the rounds can reach. An optimized build needs under 300 bytes
// (working copy, spill slots, saved registers); an unoptimized or sanitized one calls the quarter
// rounds and rotations as functions with padded frames and reaches much deeper.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitizer = false;
#endif
#if defined(__OPTIMIZE__)
constexpr bool optimized = true;
#else
constexpr bool optimized = false;
#endif
constexpr std::size_t rounds_stack_bytes = optimized && !address_sanitizer ? 512 : 16384;

// Called from the same frame as permute_words, so its scratch lies over the stack the rounds used.
// Left uninstrumented by the address sanitizer, whose redzone above a large array would leave the
// words right below the caller's frame untouched.
[[gnu::noinline, gnu::no_sanitize_address]] void wipe_rounds_stack() {
    unsigned char scratch[rounds_stack_bytes];
    cipher_detail::secure_zero(scratch, sizeof scratch);
}

}  // namespace

void permute(CipherState& state) {
    permute_words(state.s);
    wipe_rounds_stack();
}

void xor_into_rate(CipherState& state, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size() < rate_bytes ? bytes.size() : rate_bytes;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) state.s[j / 8] ^= load_le64(bytes.data() + j);
    for (; j < n; ++j) xor_rate_byte(state, j, bytes[j]);
}

void read_rate(const CipherState& state, std::span<std::uint8_t> out) {
    const std::size_t n = out.size() < rate_bytes ? out.size() : rate_bytes;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) store_le64(out.data() + j, state.s[j / 8]);
    for (; j < n; ++j) out[j] = rate_byte(state, j);
}

void wipe_state(CipherState& state) {
    cipher_detail::secure_zero(state.s.data(), sizeof state.s);
}

Digest fingerprint_hash(std::span<const std::uint8_t> input) {
    CipherState st;
    st.s[0] = fingerprint_label;
    st.s[15] = input.size();
    permute(st);
    // The length already sits in s15, so a short last chunk needs no padding to stay unambiguous.
    for (std::size_t off = 0; off < input.size(); off += rate_bytes) {
        xor_into_rate(st, input.subspan(off));
        st.s[15] ^= fingerprint_domain;
        permute(st);
    }
    permute(st);
    Digest out;
    read_rate(st, out);
    // Not wiped: the hash is unkeyed and its input is public (ids), so the state holds no secret.
    return out;
}

}  // namespace nimbra
