// The test devices and signed keys of the server harnesses (the in-process one in tests/server
// and the Windows one in tests/windows/harness); made in tests/support/harness_requests.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/primitives.hpp"

namespace nimbra::server::testing {

using Json = nlohmann::json;

// One enrolled device of a user, with the secret half of its Ed25519 identity.
struct TestDevice {
    std::string username;
    std::string password;
    std::string user_id;
    std::string device_id;
    std::string token;
    std::shared_ptr<Ed25519KeyPair> identity;
    std::string ed25519;
    std::string curve25519;
    std::string fallback_key;
    std::string fallback_sig;
};

// Base64 (unpadded unless told) of 32 random bytes.
std::string random_key_text(bool padded = false);
// Base64 of the Ed25519 signature of `text` by `identity`.
std::string sign_text(const Ed25519KeyPair& identity, std::string_view text, bool padded = false);
// A signed one-time key as the messenger uploads it: [key id, key, signature].
Json signed_one_time_key(const TestDevice& device, std::uint64_t id, bool padded = false);

}  // namespace nimbra::server::testing
