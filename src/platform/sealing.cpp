#include "platform/sealing.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "crypto/profile.hpp"

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#endif

namespace nimbra {
namespace {

constexpr std::uint8_t xchacha_profile_index = 0;
constexpr std::size_t nonce_size = std::tuple_size_v<Nonce>;

}  // namespace

SealResult<std::vector<std::uint8_t>> seal_with_key(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> content) {
    Nonce nonce{};
    if (!fill_random(nonce)) return tl::unexpected(SealError::Random);
    const std::uint8_t header[1] = {sealed_form_version};
    auto body = profile_seal(xchacha_profile_index, key, nonce, header, content);
    if (!body) return tl::unexpected(SealError::NoKey);  // only a key of the wrong size fails
    std::vector<std::uint8_t> out;
    out.reserve(1 + nonce.size() + body->size());
    out.push_back(sealed_form_version);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), body->begin(), body->end());
    return out;
}

SealResult<SecretBytes> unseal_with_key(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> sealed) {
    if (sealed.size() < sealed_overhead) return tl::unexpected(SealError::Malformed);
    if (sealed[0] != sealed_form_version) return tl::unexpected(SealError::Malformed);
    Nonce nonce{};
    std::copy_n(sealed.begin() + 1, nonce_size, nonce.begin());
    auto opened = profile_open(xchacha_profile_index, key, nonce, sealed.first(1),
                               sealed.subspan(1 + nonce_size));
    if (!opened) return tl::unexpected(SealError::Rejected);
    return std::move(*opened);
}

#ifndef _WIN32

SealResult<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> content,
                                                    UserSecrets& secrets) {
    auto key = secrets.get(sealing_key_name);
    if (!key) return tl::unexpected(SealError::NoKey);
    return seal_with_key(key->span(), content);
}

SealResult<SecretBytes> unseal_for_user(std::span<const std::uint8_t> sealed,
                                        UserSecrets& secrets) {
    auto key = secrets.get(sealing_key_name);
    if (!key) return tl::unexpected(SealError::NoKey);
    return unseal_with_key(key->span(), sealed);
}

#else  // Windows Data Protection: bound to the Windows user, no key of our own.

namespace {

struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr) LocalFree(blob.pbData);
    }
};

// Data Protection takes a 32-bit length.
bool fits(std::span<const std::uint8_t> s) { return s.size() <= 0xFFFFFFFFu; }

}  // namespace

SealResult<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> content,
                                                    UserSecrets&) {
    if (!fits(content)) return tl::unexpected(SealError::Malformed);
    DATA_BLOB in{static_cast<DWORD>(content.size()), const_cast<BYTE*>(content.data())};
    LocalBlob out;
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
        return tl::unexpected(SealError::NoKey);
    return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

SealResult<SecretBytes> unseal_for_user(std::span<const std::uint8_t> sealed, UserSecrets&) {
    if (!fits(sealed)) return tl::unexpected(SealError::Malformed);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob))
        return tl::unexpected(SealError::Rejected);
    SecretBytes plain(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData));
    secure_wipe(out.blob.pbData, out.blob.cbData);
    return plain;
}

#endif

}  // namespace nimbra
