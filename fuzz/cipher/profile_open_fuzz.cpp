// profile_open under any profile index on arbitrary keys, associated data and bodies: never a
// crash, every failure AuthenticationFailed, and a key of a length outside the profile's table is
// always refused. The same fields sealed with profile_seal must open again to the same bytes, and
// must stop opening once any byte of the body changes.

#include <algorithm>
#include <cstdlib>

#include "crypto/profile.hpp"
#include "fuzz_input.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra;
    fuzz::Input in(data, size);
    const std::uint8_t index = in.byte();
    const auto key = in.bytes(in.length(80));
    Nonce nonce{};
    const auto nonce_bytes = in.bytes(nonce.size());
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    const auto ad = in.bytes(in.length(in.left()));
    const auto body = in.remaining();

    const bool key_fits = index == 0 ? key.size() == 32 : key.size() == 32 || key.size() == 64;
    const std::size_t tag_length = index == 0 ? 16 : 32;

    const auto opened = profile_open(index, key, nonce, ad, body);
    if (!opened) check(opened.error() == CoreError::Kind::AuthenticationFailed);
    if (!key_fits || body.size() < tag_length) check(!opened);

    const auto sealed = profile_seal(index, key, nonce, ad, body);
    check(sealed.has_value() == key_fits);
    if (!sealed) {
        check(sealed.error() == CoreError::Kind::AuthenticationFailed);
        return 0;
    }
    check(sealed->size() == body.size() + tag_length);
    const auto back = profile_open(index, key, nonce, ad, *sealed);
    check(back && back->size() == body.size() &&
          std::equal(body.begin(), body.end(), back->span().begin()));
    auto tampered = *sealed;
    tampered[index % tampered.size()] ^= 0x01;
    check(!profile_open(index, key, nonce, ad, tampered));
    return 0;
}
