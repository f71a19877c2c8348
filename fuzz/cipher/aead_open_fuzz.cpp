// aead_open on arbitrary keys, nonces, associated data, ciphertexts and tags: it must never crash,
// must refuse a nonce other than 24 bytes, and must leave a zeroed buffer whenever it fails. The
// same fields are then sealed and opened again, which must round-trip, and with one tag bit flipped
// must be rejected.

#include <algorithm>
#include <cstdlib>

#include "cipher/aead.hpp"
#include "fuzz_input.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool all_zero(const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra;
    fuzz::Input in(data, size);
    const std::uint8_t shape = in.byte();
    const auto key_bytes = in.bytes(shape & 1 ? 64 : 32);
    const std::size_t nonce_length = (shape >> 1) & 1 ? in.length(40) : aead_nonce_bytes;
    const auto nonce = in.bytes(nonce_length);
    const auto ad = in.bytes(in.length(in.left()));
    const auto tag_bytes = in.bytes(aead_tag_bytes);
    const auto ciphertext = in.remaining();

    auto key = cipher_key_from_bytes(key_bytes).value();
    AeadTag tag;
    std::copy(tag_bytes.begin(), tag_bytes.end(), tag.begin());

    std::vector<std::uint8_t> out(ciphertext.size(), 0xA5);
    const auto opened = aead_open_into(key, nonce, ad, ciphertext, tag, out);
    if (nonce.size() != aead_nonce_bytes)
        check(!opened && opened.error() == AeadError::NonceLength);
    if (!opened) check(all_zero(out));

    const auto sealed = aead_seal(key, nonce, ad, ciphertext);
    check(sealed.has_value() == (nonce.size() == aead_nonce_bytes));
    if (sealed) {
        check(sealed->ciphertext.size() == ciphertext.size());
        const auto back = aead_open(key, nonce, ad, sealed->ciphertext, sealed->tag);
        check(back && *back == ciphertext);
        AeadTag bad = sealed->tag;
        bad[shape % aead_tag_bytes] ^= static_cast<std::uint8_t>(1u << (shape % 8));
        std::vector<std::uint8_t> rejected(ciphertext.size(), 0xA5);
        check(!aead_open_into(key, nonce, ad, sealed->ciphertext, bad, rejected));
        check(all_zero(rejected));
    }
    wipe_cipher_key(key);
    return 0;
}
