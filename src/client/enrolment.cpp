// Registration, sign-in with device enrolment, one-time key upload and the session check.
//
// Reply fields of the wrong type, and ids that are no UUID, read as absent: a server that leaves
// out a field it has no use for must not keep the user from signing in. The one exception is the
// account token, without which no device can be enrolled.
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/api_client.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra {

namespace {

std::optional<Uuid> reply_uuid(const json::Value& reply, std::string_view key) {
    const std::string* text = reply[key].if_string();
    return text != nullptr ? Uuid::parse(*text) : std::nullopt;
}

std::optional<std::string> reply_text(const json::Value& reply, std::string_view key) {
    const std::string* text = reply[key].if_string();
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

void wipe_text(std::string& s) { secure_wipe(s.data(), s.size()); }

// POSTs `body`, which holds a password or an account token, without an "Authorization" header,
// and reads the reply as JSON. Our copies of the body's texts are wiped once it has gone out.
ClientResult<json::Value> post_credentials(ApiClient& client, std::string_view path, nlohmann::json body) {
    HttpRequest request = client.request(HttpMethod::Post, path, ApiClient::Auth::None);
    request.json_body(ApiClient::json_body_text(body));
    auto reply = client.fetch_json(request);
    if (request.body) wipe_text(*request.body);
    for (auto& value : body)
        if (value.is_string()) wipe_text(value.get_ref<std::string&>());
    return reply;
}

}  // namespace

ClientResult<void> ApiClient::register_account(std::string_view invite, std::string_view username,
                                               std::string_view password) {
    auto reply = post_credentials(*this, "/v1/register",
                                  {{"invite", invite}, {"password", password}, {"username", username}});
    if (!reply) return tl::unexpected(std::move(reply.error()));
    state_.username = std::string(username);
    state_.user_id = reply_uuid(*reply, "user_id");
    return {};
}

ClientResult<void> ApiClient::login_and_enroll(std::string_view username, std::string_view password,
                                               std::string_view device_name) {
    auto login = post_credentials(*this, "/v1/login", {{"password", password}, {"username", username}});
    if (!login) return tl::unexpected(std::move(login.error()));
    std::optional<std::string> account_token = reply_text(*login, "account_token");
    if (!account_token) return tl::unexpected(std::string("no token"));
    state_.user_id = reply_uuid(*login, "user_id");
    state_.username = std::string(username);

    // From here on the fallback key counts as published, whatever the enrolment request does: a
    // key that may have reached the server is never offered again as a fresh one.
    auto fallback = signed_fallback_key(account_);
    if (!fallback) {
        wipe_text(*account_token);
        return tl::unexpected(core_error_display(fallback.error()));
    }
    const IdentityKeys identity = account_.identity_keys();
    auto enrolled = post_credentials(*this, "/v1/devices",
                                     {{"account_token", *account_token},
                                      {"curve25519", identity.curve25519},
                                      {"ed25519", identity.ed25519},
                                      {"fallback_key", fallback->key},
                                      {"fallback_sig", fallback->signature},
                                      {"name", device_name}});
    wipe_text(*account_token);
    if (!enrolled) return tl::unexpected(std::move(enrolled.error()));
    state_.device_id = reply_uuid(*enrolled, "device_id");
    state_.device_token = reply_text(*enrolled, "device_token");
    return upload_one_time_keys(50);
}

ClientResult<void> ApiClient::upload_one_time_keys(std::size_t count) {
    // Published before the request: keys the server may hold must never be handed out again.
    auto keys = signed_one_time_keys(account_, count);
    if (!keys) return tl::unexpected(core_error_display(keys.error()));
    nlohmann::json list = nlohmann::json::array();
    for (auto& k : *keys)
        list.push_back(nlohmann::json::array({std::move(k.key_id), std::move(k.key), std::move(k.signature)}));
    HttpRequest request = this->request(HttpMethod::Put, "/v1/keys/otk", Auth::Bearer);
    request.json_body(json_body_text({{"keys", std::move(list)}}));
    auto reply = send(request, ReplyBody::Skip);
    if (!reply) return tl::unexpected(http_error_text(std::move(reply.error())));
    return {};
}

ClientResult<std::string> ApiClient::check_session() {
    if (!state_.device_token || state_.device_token->empty())
        return tl::unexpected(std::string("brak zapisanej sesji"));
    auto reply = send_unjudged(request(HttpMethod::Get, "/v1/devices", Auth::Bearer), ReplyBody::Skip);
    if (!reply) return tl::unexpected(http_error_text(std::move(reply.error())));
    if (reply->status < 200 || reply->status > 299)
        return tl::unexpected("sesja nieważna (" + status_code_text(reply->status) + ") — zaloguj się ponownie");
    return state_.username;
}

}  // namespace nimbra
