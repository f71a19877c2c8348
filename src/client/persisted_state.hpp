// PersistedState: what a signed-in device remembers between runs, and its JSON form (the compact
// copy the client makes of itself, and the pretty state file).
//
// The maps and the set are hash collections: the order of their entries in JSON varies and
// nothing may depend on it. Map keys of session_pickles, counters, peer_curve_keys and a
// contact's devices are device id texts exactly as the server wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <tl/expected.hpp>

#include "crypto/uuid.hpp"

namespace nimbra {

// One device of a contact; in JSON the array [name, ed25519, curve25519], the keys as the server
// sent them.
struct ContactDevice {
    std::string name;
    std::string ed25519;
    std::string curve25519;

    friend bool operator==(const ContactDevice&, const ContactDevice&) = default;
};

struct ContactInfo {
    Uuid user_id;
    std::unordered_map<std::string, ContactDevice> devices;  // device id text -> device
    bool verified = false;

    friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct PersistedState {
    std::string server;  // recorded only; requests always use the client's own address
    std::string username;
    std::optional<Uuid> user_id;
    std::optional<Uuid> device_id;
    std::optional<std::string> device_token;
    std::optional<std::string> account_pickle;                     // encrypted under the pickle key
    std::unordered_map<std::string, std::string> session_pickles;  // device id text -> encrypted pickle
    std::unordered_map<std::string, std::uint64_t> counters;       // device id text -> last counter used
    std::unordered_set<std::string> seen_message_ids;
    std::unordered_map<std::string, ContactInfo> contacts;        // user name -> contact
    std::unordered_map<std::string, std::string> peer_curve_keys;  // device id text -> Curve25519 key

    friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// Empty server and user name, no optional field, every map and the set empty.
[[nodiscard]] PersistedState default_persisted_state();

// The state as one JSON object with all 11 keys in declaration order. Writing cannot fail.
[[nodiscard]] std::string write_persisted_state_compact(const PersistedState& state);
// Pretty form: `indent` once per level, no line break after the final "}".
[[nodiscard]] std::string write_persisted_state_pretty(const PersistedState& state, std::string_view indent);

// parse_persisted_state: the whole input as one state (object or array form); on failure only
// the reader's error text, ending in " at line L column C".
[[nodiscard]] tl::expected<PersistedState, std::string> parse_persisted_state(std::string_view json);
[[nodiscard]] tl::expected<PersistedState, std::string> parse_persisted_state(std::span<const std::uint8_t> json);

}  // namespace nimbra
