// The user directory: the names of the other users, and one user's record with its devices.
//
// A contact's verified mark is never set here, only kept or dropped: it holds for the exact set
// of devices and keys the user checked, so any change to that set (a device added, removed,
// renamed or rekeyed) clears it for good, even if a later reply shows the old set again.
#include <utility>

#include "client/api_client.hpp"
#include "json/uuid_codec.hpp"

namespace nimbra {

ClientResult<std::vector<std::string>> ApiClient::list_other_users() {
    auto reply = fetch_json(request(HttpMethod::Get, "/v1/users", Auth::Bearer));
    if (!reply) return tl::unexpected(std::move(reply.error()));
    std::vector<std::string> names;
    const json::Value::Array* users = (*reply)["users"].if_array();
    if (users == nullptr) return names;
    for (const json::Value& user : *users) {
        const std::string* name = user["username"].if_string();
        if (name != nullptr && *name != state_.username) names.push_back(*name);
    }
    return names;
}

ClientResult<ContactInfo> ApiClient::fetch_contact(std::string_view name) {
    auto reply = fetch_json(request(HttpMethod::Get, "/v1/users/" + percent_encode_path_segment(name), Auth::Bearer));
    if (!reply) return tl::unexpected(std::move(reply.error()));

    const std::string user_id_text = reply->string_or_empty("user_id");
    const std::optional<Uuid> user_id = Uuid::parse(user_id_text);
    if (!user_id) return tl::unexpected("UUID parsing failed: " + json::uuid_parse_reason(user_id_text));

    ContactInfo contact{*user_id, {}, false};
    if (const json::Value::Array* devices = (*reply)["devices"].if_array()) {
        for (const json::Value& d : *devices) {
            std::string device_id = d.string_or_empty("device_id");
            ContactDevice device{d.string_or_empty("name"), d.string_or_empty("ed25519"),
                                 d.string_or_empty("curve25519")};
            state_.peer_curve_keys.insert_or_assign(device_id, device.curve25519);
            contact.devices.insert_or_assign(std::move(device_id), std::move(device));
        }
    }

    const std::string key(name);
    if (auto stored = state_.contacts.find(key); stored != state_.contacts.end())
        contact.verified = stored->second.verified && stored->second.devices == contact.devices;
    state_.contacts.insert_or_assign(key, contact);
    return contact;
}

}  // namespace nimbra
