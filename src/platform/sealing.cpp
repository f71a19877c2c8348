/*
 * Seals bytes so that they can be opened again only under the same key or, on Windows, by the same
 * user. seal_parts draws a random nonce, writes the version byte and the nonce into a head and
 * encrypts the content with the version byte as associated data; seal_with_key joins head and body
 * and unseal_with_key splits them again. On Linux the user functions fetch the sealing key from
 * UserSecrets, and write_sealed_file hands head and body to replace_file as two pieces. On Windows
 * they call Data Protection instead, ignore UserSecrets, and looks_sealed compares the blob's
 * fixed head.
 */
#include "platform/sealing.hpp"

#include <algorithm>
#include <array>

#include "crypto/primitives.hpp"
#include "crypto/profile.hpp"

#ifdef _WIN32
// windows.h first: dpapi.h relies on its types and macros.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on
#endif

namespace nimbra {
namespace {

// Sealing and opening pass the same index, so both use one profile.
constexpr std::uint8_t xchacha_profile_index = 0;
constexpr std::size_t nonce_size = std::tuple_size_v<Nonce>;

// The sealed form in two parts: version byte and nonce, then ciphertext and tag.
struct SealedParts {
    // With a 24-byte nonce the head is 25 bytes: byte 0 is the version, bytes 1–24 the nonce.
    std::array<std::uint8_t, 1 + nonce_size> head{};
    std::vector<std::uint8_t> body;
};

SealResult<SealedParts> seal_parts(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> content) {
    SealedParts parts;
    Nonce nonce{};
    // A failed random source stops before anything is encrypted.
    if (!fill_random(nonce)) return tl::unexpected(SealError::Random);
    parts.head[0] = sealed_form_version;
    std::copy(nonce.begin(), nonce.end(), parts.head.begin() + 1);
    auto body =
        profile_seal(xchacha_profile_index, key, nonce, std::span(parts.head).first(1), content);
    if (!body) return tl::unexpected(SealError::NoKey);  // only a key of the wrong size fails
    parts.body = std::move(*body);
    return parts;
}

// Success maps to an empty result; a failed write maps to the system's text for its error.
SealedWriteResult written_or_text(const FileResult& written) {
    if (written) return {};
    return tl::unexpected(written.error().message());
}

}  // namespace

std::string seal_error_text(SealError e) {
    switch (e) {
        case SealError::NoKey: return "brak klucza pieczętowania";
        case SealError::Random: return "źródło losowości systemu zawiodło";
        case SealError::Malformed: return "za duża treść do zapieczętowania";
        // Rejected, and any value not listed, falls through to the generic text.
        case SealError::Rejected: break;
    }
    return "pieczętowanie nie powiodło się";
}

SealResult<std::vector<std::uint8_t>> seal_with_key(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> content) {
    // map runs only on success; an error passes through unchanged.
    return seal_parts(key, content).map([](SealedParts&& p) {
        std::vector<std::uint8_t> out;
        out.reserve(p.head.size() + p.body.size());
        out.insert(out.end(), p.head.begin(), p.head.end());
        out.insert(out.end(), p.body.begin(), p.body.end());
        return out;
    });
}

SealResult<SecretBytes> unseal_with_key(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> sealed) {
    // sealed_overhead is 1 + 24 + 16 = 41, the size of sealed empty content; 40 bytes cannot hold
    // version, nonce and tag and is Malformed.
    if (sealed.size() < sealed_overhead) return tl::unexpected(SealError::Malformed);
    if (sealed[0] != sealed_form_version) return tl::unexpected(SealError::Malformed);
    Nonce nonce{};
    // The nonce is bytes 1–24; ciphertext and tag start at byte 25.
    std::copy_n(sealed.begin() + 1, nonce_size, nonce.begin());
    auto opened = profile_open(xchacha_profile_index, key, nonce, sealed.first(1),
                               sealed.subspan(1 + nonce_size));
    // Every failure of profile_open, a wrong key or altered bytes, becomes Rejected with no
    // plaintext.
    if (!opened) return tl::unexpected(SealError::Rejected);
    return std::move(*opened);
}

#ifndef _WIN32

bool looks_sealed(std::span<const std::uint8_t> head) {
    // Only one byte is compared; an empty head is never sealed.
    return !head.empty() && head[0] == sealed_form_version;
}

SealResult<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> content,
                                                    UserSecrets& secrets) {
    auto key = secrets.get(sealing_key_name);
    // Without a key nothing is sealed; the error is NoKey.
    if (!key) return tl::unexpected(SealError::NoKey);
    return seal_with_key(key->span(), content);
}

SealResult<SecretBytes> unseal_for_user(std::span<const std::uint8_t> sealed,
                                        UserSecrets& secrets) {
    auto key = secrets.get(sealing_key_name);
    if (!key) return tl::unexpected(SealError::NoKey);
    return unseal_with_key(key->span(), sealed);
}

SealedWriteResult write_sealed_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                                    Durability durability, UserSecrets& secrets) {
    // Fetches the key itself instead of calling seal_for_user, so the two parts of seal_parts
    // reach replace_file without being joined.
    auto key = secrets.get(sealing_key_name);
    if (!key) return tl::unexpected(seal_error_text(SealError::NoKey));
    auto parts = seal_parts(key->span(), content);
    if (!parts) return tl::unexpected(seal_error_text(parts.error()));
    return written_or_text(replace_file(path, {parts->head, parts->body}, durability));
}

#else  // Windows Data Protection: bound to the Windows user, no key of our own.

namespace {

struct LocalBlob {
    // Frees the output buffer Data Protection allocates, on every return path.
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr) LocalFree(blob.pbData);
    }
};

// Every Data Protection blob begins with its version (1, 32 bits little-endian) and the GUID
// of its provider, df9d8cd0-1501-11d1-8c7a-00c04fc297eb, in its binary form.
constexpr std::array<std::uint8_t, sealed_form_head_size> blob_head = {
    0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15,
    0xD1, 0x11, 0x8C, 0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB};

// Data Protection takes a 32-bit length.
bool fits(std::span<const std::uint8_t> s) {
    // DWORD holds the length; larger content is reported as Malformed.
    return s.size() <= 0xFFFFFFFFu;
}

}  // namespace

bool looks_sealed(std::span<const std::uint8_t> head) {
    // A head shorter than the 20 compared bytes is never sealed.
    return head.size() >= blob_head.size() && std::equal(blob_head.begin(), blob_head.end(), head.begin());
}

SealResult<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> content,
                                                    UserSecrets&) {
    if (!fits(content)) return tl::unexpected(SealError::Malformed);
    // An empty span may carry no pointer, which Data Protection refuses even for no bytes.
    BYTE none = 0;
    DATA_BLOB in{static_cast<DWORD>(content.size()),
                 content.empty() ? &none : const_cast<BYTE*>(content.data())};
    LocalBlob out;
    // CRYPTPROTECT_UI_FORBIDDEN keeps the call from prompting; any failure is reported as NoKey.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
        return tl::unexpected(SealError::NoKey);
    // Copied out before LocalBlob frees the system buffer.
    return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

SealedWriteResult write_sealed_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                                    Durability durability, UserSecrets& secrets) {
    auto sealed = seal_for_user(content, secrets);
    if (!sealed) return tl::unexpected(seal_error_text(sealed.error()));
    return written_or_text(replace_file(path, *sealed, durability));
}

SealResult<SecretBytes> unseal_for_user(std::span<const std::uint8_t> sealed, UserSecrets&) {
    if (!fits(sealed)) return tl::unexpected(SealError::Malformed);
    // DATA_BLOB's pointer is non-const, hence the cast.
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob))
        return tl::unexpected(SealError::Rejected);
    // The plaintext is copied into SecretBytes, then the system's copy is wiped before LocalBlob
    // frees it.
    SecretBytes plain(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData));
    secure_wipe(out.blob.pbData, out.blob.cbData);
    return plain;
}

#endif

}  // namespace nimbra
