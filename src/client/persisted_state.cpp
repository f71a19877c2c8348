/*
 * Gives PersistedState and the contact records inside it their JSON form by specializing
 * json::Record, and wraps json::to_compact, to_pretty and from_text in the plain functions the
 * header declares. The writers and the readers walk the same field tuples, so each tuple fixes the
 * keys and their order in both directions.
 */
#include "client/persisted_state.hpp"

#include <tuple>

#include "json/record.hpp"
#include "json/uuid_codec.hpp"

namespace nimbra {

template <>
struct json::Record<ContactDevice> {
    static constexpr std::string_view name = "ContactDevice";
    // Tuple form writes each device as an array whose positions follow the field order below, so
    // reordering these fields changes how state files already written read back.
    static constexpr Form form = Form::Tuple;
    static constexpr auto fields = std::tuple{
        field("name", &ContactDevice::name),
        field("ed25519", &ContactDevice::ed25519),
        field("curve25519", &ContactDevice::curve25519),
    };
};

template <>
struct json::Record<ContactInfo> {
    static constexpr std::string_view name = "ContactInfo";
    static constexpr auto fields = std::tuple{
        field("user_id", &ContactInfo::user_id),
        field("devices", &ContactInfo::devices),
        field("verified", &ContactInfo::verified),
    };
};

template <>
struct json::Record<PersistedState> {
    static constexpr std::string_view name = "PersistedState";
    // The writers emit these eleven keys in this order; no field is marked Missing::Default, so
    // renaming or dropping one makes older state files fail to read.
    static constexpr auto fields = std::tuple{
        field("server", &PersistedState::server),
        field("username", &PersistedState::username),
        field("user_id", &PersistedState::user_id),
        field("device_id", &PersistedState::device_id),
        field("device_token", &PersistedState::device_token),
        field("account_pickle", &PersistedState::account_pickle),
        field("session_pickles", &PersistedState::session_pickles),
        field("counters", &PersistedState::counters),
        field("seen_message_ids", &PersistedState::seen_message_ids),
        field("contacts", &PersistedState::contacts),
        field("peer_curve_keys", &PersistedState::peer_curve_keys),
    };
};

PersistedState default_persisted_state() { return PersistedState{}; }

std::string write_persisted_state_compact(const PersistedState& state) { return json::to_compact(state); }

std::string write_persisted_state_pretty(const PersistedState& state, std::string_view indent) {
    return json::to_pretty(state, indent);
}

tl::expected<PersistedState, std::string> parse_persisted_state(std::string_view json) {
    return json::from_text<PersistedState>(json);
}

// Same reader for input held as bytes rather than as text.
tl::expected<PersistedState, std::string> parse_persisted_state(std::span<const std::uint8_t> json) {
    return json::from_text<PersistedState>(json);
}

}  // namespace nimbra
