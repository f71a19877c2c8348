// ApiClient: the client of the message server. It holds the device's Olm account and sessions,
// the persisted account state, one HTTP client, an optional event sink and the envelope profile
// it seals with. Every operation is a blocking call on the caller's thread (the network worker);
// there is no thread, lock or global state here.
//
// Sections: creation and export, events, request conventions.
//
// Request conventions every operation follows: the URL is base_url() + a path beginning "/v1/";
// an enrolled device's requests carry "Authorization" with bearer_value(); JSON bodies are compact
// objects with their keys in byte order, sent with "content-type" "application/json"; a reply of
// status 400 to 599 is an error (except for the few requests that judge the status themselves,
// which use send_unjudged); nothing is retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "client/client_event.hpp"
#include "client/http.hpp"
#include "client/messages.hpp"
#include "client/persisted_state.hpp"
#include "crypto/identity.hpp"
#include "crypto/key_packet.hpp"
#include "crypto/olm_account.hpp"
#include "json/value.hpp"

namespace nimbra {

// Operations of the client give their value or the error text the user sees.
template <typename T>
using ClientResult = tl::expected<T, std::string>;

class ApiClient;

// new_client: a fresh client for `server_address` (every trailing "/" removed, nothing else
// checked: an unusable address makes each request fail with "builder error") with a new Olm
// account and the default state. Fails only when the system has no random source for the account
// (the text of CoreError Rng).
[[nodiscard]] ClientResult<ApiClient> new_client(std::string_view server_address, std::uint8_t profile_index,
                                                 HttpTimeouts timeouts = {});

// restore_client: a client whose account, sessions and state come from `state` (consumed in every
// case). "no pickle" without an account pickle; "pickle (secure storage) error" when the account
// or any session pickle does not open under `pickle_key`. The state's `server` stays as read.
[[nodiscard]] ClientResult<ApiClient> restore_client(std::string_view server_address, std::uint8_t profile_index,
                                                     PersistedState state, PickleKey pickle_key,
                                                     HttpTimeouts timeouts = {});

class ApiClient {
public:
    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;

    // ---- creation and export -----------------------------------------------------------------

    // Refreshes the account and session pickles of the state under `pickle_key` and returns the
    // state for saving; the client keeps an equal copy, made by writing the state in its compact
    // JSON form and reading it back.
    [[nodiscard]] PersistedState export_state(PickleKey pickle_key);

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] std::uint8_t profile_index() const { return profile_index_; }
    [[nodiscard]] PersistedState& state() { return state_; }
    [[nodiscard]] const PersistedState& state() const { return state_; }
    [[nodiscard]] OlmAccount& account() { return account_; }
    [[nodiscard]] const OlmAccount& account() const { return account_; }
    [[nodiscard]] SessionMap& sessions() { return sessions_; }
    [[nodiscard]] const SessionMap& sessions() const { return sessions_; }

    // ---- events ------------------------------------------------------------------------------

    // Installs the sink (releasing the previous one); an empty function removes it.
    void set_event_sink(ClientEventSink sink) { event_sink_ = std::move(sink); }
    [[nodiscard]] bool has_event_sink() const { return static_cast<bool>(event_sink_); }

    // Hands `event` to the sink before returning; without a sink it is dropped.
    void emit_event(ClientEvent event);

    // The display text of `error`; emits NotSent with `message_id` and that text, then returns it.
    [[nodiscard]] std::string report_error_event(const MessageId& message_id, HttpError error);

    // ---- request conventions -----------------------------------------------------------------

    // "Bearer " + the state's device token ("Bearer " alone without one).
    [[nodiscard]] std::string bearer_value() const;

    // The display text of an HTTP client error.
    [[nodiscard]] static std::string http_error_text(HttpError error) { return error.display(); }

    enum class Auth : std::uint8_t { None, Bearer };

    // base_url() + path; `path` begins with "/v1/" and has any user-given segment encoded with
    // percent_encode_path_segment.
    [[nodiscard]] std::string url_for(std::string_view path) const { return base_url_ + std::string(path); }

    // A request to base_url() + path, with the bearer header when `auth` says so.
    [[nodiscard]] HttpRequest request(HttpMethod method, std::string_view path, Auth auth) const;

    // The compact text of a JSON request body built as a free-form value: no blanks, object keys
    // in byte order at every level, escaped like every other JSON this system writes.
    [[nodiscard]] static std::string json_body_text(const nlohmann::json& body);

    // Sends and turns a reply of status 400 to 599 into a Status error. Requests whose reply is
    // not read pass ReplyBody::Skip, so they end with the head.
    [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request, ReplyBody reply_body = ReplyBody::Read);
    // Sends and returns a reply of any status, for the requests that judge the status themselves.
    [[nodiscard]] HttpResult<HttpResponse> send_unjudged(const HttpRequest& request,
                                                         ReplyBody reply_body = ReplyBody::Read);

    // The reply body read whole as one JSON value by the strict reader (records are then read from
    // it with json::from_value); Decode when it is not JSON, or the body's own error when reading
    // it failed or ran out of time.
    [[nodiscard]] static HttpResult<json::Value> read_json(HttpResponse&& response);

    // send, then read_json, with the error as its display text: what most operations need.
    [[nodiscard]] ClientResult<json::Value> fetch_json(const HttpRequest& request);

    // ---- registration and enrolment ----------------------------------------------------------
    // None of these requests carries a token except the key upload and the session check. Keys
    // are published only by login_and_enroll. What each outcome leaves in state():
    //   registration fails, login fails or "no token": nothing changes;
    //   registration succeeds: username and user_id (the reply's, or absent);
    //   enrolment request fails: username, user_id, and a new fallback key published;
    //   enrolment succeeds: also device_id and device_token (the reply's, or absent) and 50
    //   one-time keys published, whether or not their upload then succeeds.

    // register_account: POST "/v1/register" with the invitation code, user name and password.
    [[nodiscard]] ClientResult<void> register_account(std::string_view invite, std::string_view username,
                                                      std::string_view password);

    // login_and_enroll: POST "/v1/login", then enrolls this device with `device_name`, its identity
    // keys and a signed fallback key at "/v1/devices", then upload_one_time_keys(50). "no token"
    // when the login reply has no "account_token" text.
    [[nodiscard]] ClientResult<void> login_and_enroll(std::string_view username, std::string_view password,
                                                      std::string_view device_name);

    // upload_one_time_keys: generates and signs `count` one-time keys, marks them published, then
    // PUTs every unpublished key (sorted) to "/v1/keys/otk" with the current bearer value.
    [[nodiscard]] ClientResult<void> upload_one_time_keys(std::size_t count);

    // check_session: the stored user name when the server accepts the stored device token.
    // "brak zapisanej sesji" without a token (nothing is sent); "sesja nieważna (401 Unauthorized)
    // — zaloguj się ponownie" and the like for any reply status outside 200 to 299.
    [[nodiscard]] ClientResult<std::string> check_session();
    // ---- end of registration and enrolment ---------------------------------------------------

    // ---- users and contacts ------------------------------------------------------------------

    // list_other_users: the "username" texts of "/v1/users" in the server's order, without every
    // one equal (byte for byte) to the own user name; odd elements are skipped, and a reply
    // without a "users" array is the empty list.
    [[nodiscard]] ClientResult<std::vector<std::string>> list_other_users();

    // fetch_contact: GET "/v1/users/" + the name as one percent-encoded path segment (a name of
    // dots only has its dots encoded as well). Stores the user as contacts[name] and every listed
    // device's Curve25519 key in peer_curve_keys, and returns the stored record. The verified flag
    // survives only when the devices are exactly those stored before. Fails, storing nothing,
    // when "user_id" is no UUID text.
    [[nodiscard]] ClientResult<ContactInfo> fetch_contact(std::string_view name);
    // ---- end of users and contacts -----------------------------------------------------------

    // ---- messages ----------------------------------------------------------------------------

    // send_text: `text` as typed, sent as a TextMessage through send_payload (kind Text; the
    // preview's size is the byte length of `text` before normalization).
    [[nodiscard]] ClientResult<MessageId> send_text(std::string_view to, std::string_view text);

    // send_payload: seals `payload` (normalized to NFC) once per target: every device of the user
    // named `to` with `kind`, then every other active own device as an OwnCopy, creating missing
    // sessions from claimed bundles and raising each device's counter; posts all envelopes in one
    // request. Returns the message id of the first envelope. Events: Encrypting; then, on
    // reaching the POST, CiphertextReady, TifinaghReady, Transmitting, and Accepted or NotSent.
    // `size` (the byte length of the user's content) only goes into the preview.
    [[nodiscard]] ClientResult<MessageId> send_payload(std::string_view to, EnvelopeKind kind,
                                                       std::string_view payload, std::uint64_t size);

    // fetch_inbox: opens every new envelope queued for this device whose sender checks out, in the
    // order of the reply, and acknowledges every envelope handled (all but those whose sender
    // lookup failed, which come again). Fails only when the queue cannot be fetched or read, and
    // then acknowledges nothing.
    [[nodiscard]] ClientResult<std::vector<ReceivedMessage>> fetch_inbox();
    // ---- end of messages ---------------------------------------------------------------------

    // ---- attachments -------------------------------------------------------------------------

    // send_file: seals the file at `path` under a fresh key and nonce, uploads the sealed bytes
    // and sends a FileMessage naming them to `to` through send_payload (kind File). Errors: "nie
    // mogę odczytać pliku: " + the system's text, "Rng", "szyfrowanie pliku nie powiodło się",
    // the upload's request text, "brak attachment_id", or send_payload's text. No event comes
    // before send_payload's Encrypting; a blob already uploaded stays on the server.
    [[nodiscard]] ClientResult<MessageId> send_file(std::string_view to, const std::filesystem::path& path);

    // download_attachment: the file's bytes for a received FileMessage. Errors, checked in this
    // order: "brak blob_id", "zły klucz", "zły nonce", "zła długość nonce" (none of them makes a
    // request), the download's request text, "AUTHENTICATION_FAILED (załącznik)".
    [[nodiscard]] ClientResult<std::vector<std::uint8_t>> download_attachment(const nlohmann::json& file_message);
    // ---- end of attachments ------------------------------------------------------------------

private:
    friend ClientResult<ApiClient> new_client(std::string_view, std::uint8_t, HttpTimeouts);
    friend ClientResult<ApiClient> restore_client(std::string_view, std::uint8_t, PersistedState, PickleKey,
                                                  HttpTimeouts);

    ApiClient(OlmAccount account, std::string_view server_address, PersistedState state, SessionMap sessions,
              std::uint8_t profile_index, HttpTimeouts timeouts);

    OlmAccount account_;
    std::string base_url_;
    PersistedState state_;
    HttpClient http_;
    SessionMap sessions_;
    ClientEventSink event_sink_;
    std::uint8_t profile_index_;
};

}  // namespace nimbra
