// Bearer tokens, attachment ids and invitation codes: how they are made and how they are hashed
// before anything stores or looks them up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace nimbra::server {

// 32 bytes from the operating system's random source as 64 lowercase hexadecimal digits (device
// and account tokens, attachment ids); nullopt when the random source fails.
[[nodiscard]] std::optional<std::string> random_token();

// True for exactly 64 lowercase hexadecimal digits, the form random_token writes.
[[nodiscard]] bool is_token_text(std::string_view text);

// The hash under which a token is stored: BLAKE2b-256 of its text.
[[nodiscard]] TokenHash token_hash(std::string_view token);

// A fresh invitation code: 20 letters and digits of the RFC 4648 base32 alphabet (100 random
// bits) in four groups of five joined by "-"; nullopt when the random source fails.
[[nodiscard]] std::optional<std::string> new_invite_code();

// The hash of an invitation code as typed: ASCII letters compare without case and blanks and
// hyphens are ignored, so "abcde fghij" finds "ABCDE-FGHIJ".
[[nodiscard]] TokenHash invite_hash(std::string_view code);

}  // namespace nimbra::server
