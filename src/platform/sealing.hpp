// Sealing for the current user: content that only the same user on the same machine can open
// again. On Linux: XChaCha20-Poly1305 under the user's sealing key (UserSecrets); on Windows:
// Data Protection (CryptProtectData), whose output is stored as it is.
//
// Linux sealed form: version byte 0x01, 24-byte random nonce, ciphertext, 16-byte tag; the
// version byte is the associated data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/secret_bytes.hpp"
#include "platform/files.hpp"
#include "platform/user_secrets.hpp"

namespace nimbra {

enum class SealError : std::uint8_t {
    NoKey,      // no sealing key can be had (no store answers and none can be kept)
    Random,     // the system's random source failed
    Malformed,  // not a sealed form this layer writes (too short, unknown version, plain text)
    Rejected,   // sealed under another key, or altered
};

template <typename T>
using SealResult = tl::expected<T, SealError>;

inline constexpr std::uint8_t sealed_form_version = 1;
inline constexpr std::size_t sealed_overhead = 1 + 24 + 16;

// How many bytes at the start of a sealed form tell it apart from other content.
#ifndef _WIN32
inline constexpr std::size_t sealed_form_head_size = 1;
#else
inline constexpr std::size_t sealed_form_head_size = 20;  // Data Protection's version and provider
#endif

// True when `head` (the first bytes of some content) begins as this platform's sealed form does;
// a plain JSON text never does.
[[nodiscard]] bool looks_sealed(std::span<const std::uint8_t> head);

// Seals under an explicit 32-byte key (the user's key, or another one in tests).
[[nodiscard]] SealResult<std::vector<std::uint8_t>> seal_with_key(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> content);
// Opens what seal_with_key made under the same key; nothing of a rejected content is returned.
[[nodiscard]] SealResult<SecretBytes> unseal_with_key(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> sealed);

// The same under the sealing key that `secrets` keeps (default: the process's store).
[[nodiscard]] SealResult<std::vector<std::uint8_t>> seal_for_user(
    std::span<const std::uint8_t> content, UserSecrets& secrets = user_secrets());
[[nodiscard]] SealResult<SecretBytes> unseal_for_user(std::span<const std::uint8_t> sealed,
                                                      UserSecrets& secrets = user_secrets());

// What a failed write_sealed_file reports: the system's text of the failed write, or why the
// sealing failed.
using SealedWriteResult = tl::expected<void, std::string>;

// The text of a sealing failure, for the status line.
[[nodiscard]] std::string seal_error_text(SealError e);

// Seals `content` for the current user and replaces `path` with the sealed form (written as
// replace_file does, without a joined copy of the sealed bytes). On failure the file is
// unchanged.
[[nodiscard]] SealedWriteResult write_sealed_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> content,
                                                  Durability durability = Durability::Flushed,
                                                  UserSecrets& secrets = user_secrets());

}  // namespace nimbra
