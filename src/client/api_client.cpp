/*
 * Creates and restores ApiClient and implements the request plumbing its operations share.
 * new_client makes a fresh Olm account; restore_client unpickles the account and sessions from the
 * persisted state under the pickle key. Both hand the results to the private constructor, which
 * trims the server address. export_state pickles the account and sessions into the state, returns
 * that state, and keeps a copy that has been written and read back. Requests are built with
 * request() and sent with send, which turns an error status into a failure, or with send_unjudged;
 * fetch_json chains send and read_json and turns any error into its display text.
 */
#include "client/api_client.hpp"

#include <unordered_map>
#include <utility>

#include "json/free_value.hpp"
#include "json/record.hpp"

namespace nimbra {

namespace {

std::string strip_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

// The state keeps its maps as plain hash maps; the Olm layer's map can be searched by view.
SessionPickles to_session_pickles(const std::unordered_map<std::string, std::string>& pickles) {
    // Copies each name-to-pickle pair into the Olm layer's map type; the source is a map, so no
    // key appears twice.
    return SessionPickles(pickles.begin(), pickles.end());
}

}  // namespace

// ---- creation and export ---------------------------------------------------------------------

ApiClient::ApiClient(OlmAccount account, std::string_view server_address, PersistedState state,
                     SessionMap sessions, std::uint8_t profile_index, HttpTimeouts timeouts)
    : account_(std::move(account)),
      base_url_(strip_trailing_slashes(server_address)),
      state_(std::move(state)),
      http_(timeouts),
      sessions_(std::move(sessions)),
      profile_index_(profile_index) {}

ClientResult<ApiClient> new_client(std::string_view server_address, std::uint8_t profile_index,
                                   HttpTimeouts timeouts) {
    auto account = OlmAccount::create();
    // Account creation reports a CoreError, and that error's display text becomes the client
    // error.
    if (!account) return tl::unexpected(core_error_display(account.error()));
    return ApiClient(std::move(*account), server_address, default_persisted_state(), SessionMap{}, profile_index,
                     timeouts);
}

ClientResult<ApiClient> restore_client(std::string_view server_address, std::uint8_t profile_index,
                                       PersistedState state, PickleKey pickle_key, HttpTimeouts timeouts) {
    // This check comes before any unpickling, so a state without an account pickle fails at once
    // and nothing else is read.
    if (!state.account_pickle) return tl::unexpected(std::string("no pickle"));
    auto account = account_from_pickle(*state.account_pickle, pickle_key);
    if (!account) return tl::unexpected(core_error_display(account.error()));
    // An error from unpickle_sessions ends the restore, so no client is built with a partial
    // session map.
    auto sessions = unpickle_sessions(to_session_pickles(state.session_pickles), pickle_key);
    if (!sessions) return tl::unexpected(core_error_display(sessions.error()));
    return ApiClient(std::move(*account), server_address, std::move(state), std::move(*sessions), profile_index,
                     timeouts);
}

PersistedState ApiClient::export_state(PickleKey pickle_key) {
    // The pickles are written into state_ before the exchange so that the returned state carries
    // them.
    state_.account_pickle = account_.pickle(pickle_key);
    const SessionPickles pickles = pickle_sessions(sessions_, pickle_key);
    state_.session_pickles = {pickles.begin(), pickles.end()};
    PersistedState saved = std::exchange(state_, default_persisted_state());
    // The kept copy goes through the same form the state file is read from, so the client goes on
    // with exactly what a restart would read back.
    auto copy = parse_persisted_state(write_persisted_state_compact(saved));
    // The conditional copies `saved` instead of moving it, so `saved` stays intact for the return
    // even when the round trip fails to parse.
    state_ = copy ? std::move(*copy) : saved;
    return saved;
}

// ---- events ----------------------------------------------------------------------------------

void ApiClient::emit_event(ClientEvent event) {
    // Without a sink the event is simply destroyed here.
    if (event_sink_) event_sink_(std::move(event));
}

std::string ApiClient::report_error_event(const MessageId& message_id, HttpError error) {
    std::string text = http_error_text(std::move(error));
    // The same text is emitted and returned, so the listener and the caller show identical
    // wording.
    emit_event(ClientEvent::NotSent{message_id, text});
    return text;
}

// ---- request conventions ---------------------------------------------------------------------

std::string ApiClient::bearer_value() const { return "Bearer " + state_.device_token.value_or(""); }

HttpRequest ApiClient::request(HttpMethod method, std::string_view path, Auth auth) const {
    // The request starts with no headers and no body; only Auth::Bearer adds Authorization, whose
    // value is "Bearer " alone when no token is stored.
    HttpRequest r{method, url_for(path), {}, std::nullopt};
    if (auth == Auth::Bearer) r.header("Authorization", bearer_value());
    return r;
}

std::string ApiClient::json_body_text(const nlohmann::json& body) {
    // nlohmann's objects are maps ordered by std::string, whose comparison is by unsigned byte, so
    // the keys come out in byte order.
    return json::to_compact(body);
}

HttpResult<HttpResponse> ApiClient::send_unjudged(const HttpRequest& request, ReplyBody reply_body) {
    return http_.send(request, reply_body);
}

HttpResult<HttpResponse> ApiClient::send(const HttpRequest& request, ReplyBody reply_body) {
    auto response = http_.send(request, reply_body);
    if (!response) return response;
    // A transport error passes through unchanged, and a reply whose status is judged an error
    // becomes that error; otherwise the reply is returned intact.
    if (auto judged = error_for_status(*response); !judged) return tl::unexpected(std::move(judged.error()));
    return response;
}

HttpResult<json::Value> ApiClient::read_json(HttpResponse&& response) {
    // take_body consumes the response; a read or timeout error is passed on unchanged.
    auto body = std::move(response).take_body();
    if (!body) return tl::unexpected(std::move(body.error()));
    auto value = json::parse_value(*body);
    // Any parse failure becomes Decode, without the parser's detail.
    if (!value) return tl::unexpected(HttpError::decode());
    return std::move(*value);
}

ClientResult<json::Value> ApiClient::fetch_json(const HttpRequest& request) {
    // read_json runs only on a reply that send has already accepted.
    auto value = send(request).and_then([](HttpResponse&& r) { return read_json(std::move(r)); });
    if (!value) return tl::unexpected(http_error_text(std::move(value.error())));
    return std::move(*value);
}

}  // namespace nimbra
