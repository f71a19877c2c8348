// The HTTP layer of the server client: a blocking HTTP/1.1 client on libcurl (the only code that
// includes curl), its error kinds and their display texts.
//
// Sections: status codes, errors, requests and replies, the client.
//
// Every setting is libcurl's default except these: TLS peers and host names are always verified
// against the system's root certificates; proxies come from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy, as libcurl reads them); redirects are followed (at most 10,
// http and https only, https only from an https URL, and a request with a body or an
// "Authorization" header only within its origin: scheme, host and port); and two time
// bounds replace curl's whole-transfer time-out: one on everything up to the reply head (connect,
// TLS, send, wait), and a fresh one on the reading of the reply body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace nimbra {

// ---- status codes ----------------------------------------------------------------------------

// The standard reason phrase of `code` ("Not Found" for 404); empty for a code without one.
[[nodiscard]] std::string_view standard_reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_code_text(int code);

// As status_code_text, but a reason phrase of the reply's own that differs from the standard one
// is kept ("404 Gone Fishing"). An empty reply phrase falls back to the standard one.
[[nodiscard]] std::string status_code_text(int code, std::string_view reply_reason);

// ---- errors ----------------------------------------------------------------------------------

enum class HttpErrorKind : std::uint8_t {
    Builder,   // the request could not be built (unusable URL, no curl handle)
    Request,   // connecting, sending or waiting for the reply head failed, time-out included
    Redirect,  // following a redirect failed
    Status,    // the reply's status is 400 to 599
    Body,      // the request or reply body failed
    Decode,    // reading the reply body ran out of time, or the body is not what was expected
    Upgrade,   // a protocol upgrade failed
};

class HttpError {
public:
    [[nodiscard]] static HttpError builder() { return HttpError(HttpErrorKind::Builder); }
    [[nodiscard]] static HttpError request(std::string url);
    [[nodiscard]] static HttpError redirect(std::string url);
    [[nodiscard]] static HttpError status(int code, std::string reason, std::string url);
    [[nodiscard]] static HttpError body() { return HttpError(HttpErrorKind::Body); }
    [[nodiscard]] static HttpError decode() { return HttpError(HttpErrorKind::Decode); }
    [[nodiscard]] static HttpError upgrade() { return HttpError(HttpErrorKind::Upgrade); }

    [[nodiscard]] HttpErrorKind kind() const { return kind_; }
    // The request URL as the client wrote it, for the kinds that carry one.
    [[nodiscard]] const std::optional<std::string>& url() const { return url_; }
    // For Status: the reply's code and its own reason phrase (possibly empty); 0 and empty otherwise.
    [[nodiscard]] int status_code() const { return status_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }

    // The user-facing text: "error sending request for url (http://127.0.0.1:1/v1/login)",
    // "HTTP status client error (404 Not Found) for url (…)", "error decoding response body", …
    [[nodiscard]] std::string display() const;

    friend bool operator==(const HttpError&, const HttpError&) = default;

private:
    explicit HttpError(HttpErrorKind kind) : kind_(kind) {}

    HttpErrorKind kind_;
    std::optional<std::string> url_;
    int status_ = 0;
    std::string reason_;
};

template <typename T>
using HttpResult = tl::expected<T, HttpError>;

// ---- requests and replies --------------------------------------------------------------------

enum class HttpMethod : std::uint8_t { Get, Post, Put };

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// First header named `name` (ASCII case-insensitive), or nullopt.
[[nodiscard]] std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                                          std::string_view name);

// The bound on a reply body unless a request sets its own: every JSON reply of the message
// server fits in it with room to spare (the largest, an inbox page, holds at most 4 MiB of
// envelope text), while it stays far below the attachment sizes.
inline constexpr std::uint64_t default_reply_limit = 16ull << 20;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent as the request body when present, with the "content-type" header among `headers`.
    std::optional<std::string> body;
    // The most reply-body bytes this request may legitimately get. Reading stops past it and the
    // reply fails with Decode: a broken or hostile server cannot make the client hold more.
    std::uint64_t reply_limit = default_reply_limit;

    // The JSON body operation: `json_text` as the body, sent with "content-type" "application/json".
    HttpRequest& json_body(std::string json_text);
    // Raw bytes as the body with the given content type.
    HttpRequest& bytes_body(std::span<const std::uint8_t> bytes, std::string_view content_type);
    HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // the reply's own reason phrase, possibly empty
    std::string url;     // the URL that answered (after any redirect), as the client writes it
    std::vector<HttpHeader> headers;
    std::string body;
    // Set when the head arrived but reading the body failed (Body), ran out of time or went past
    // the request's reply_limit (Decode); `body` then holds what had arrived and must not be used.
    std::optional<HttpError> body_error;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The whole body, or the error that cut it short.
    [[nodiscard]] HttpResult<std::string> take_body() &&;
};

// A Status error for a reply with status 400 to 599; success for every other status.
[[nodiscard]] HttpResult<void> error_for_status(const HttpResponse& response);

// One path segment percent-encoded as RFC 3986 describes: every byte outside A-Z a-z 0-9 - . _ ~
// becomes "%" and two upper-case hexadecimal digits. A segment that is only "." or ".." has its
// dots encoded too, so it cannot be read as a step up or across the path.
[[nodiscard]] std::string percent_encode_path_segment(std::string_view segment);

// ---- the client ------------------------------------------------------------------------------

// Whether a request waits for its reply body. Skip ends the transfer as soon as the final head has
// arrived (after any redirect): the reply is judged by its status and headers alone, its `body`
// stays empty, and a body that is slow or never comes costs nothing.
enum class ReplyBody : std::uint8_t { Read, Skip };

struct HttpTimeouts {
    // Bounds everything up to the end of the reply head; a lapse is a Request error.
    std::chrono::milliseconds head{15'000};
    // Starts when the head has arrived and bounds the reading of the body; a lapse is Decode.
    std::chrono::milliseconds body{15'000};
};

// HttpClient: one blocking client; keeps its connections open between requests. Move-only.
// If libcurl cannot give it a handle, every request fails with a Builder error.
class HttpClient {
public:
    explicit HttpClient(HttpTimeouts timeouts = {});
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends `request` and reads its reply. Errors: Builder (an unusable URL: not absolute http or
    // https, or not parsable), Request (with the URL), Redirect (with the URL). A reply of any
    // status is a success here; the caller judges it, e.g. with error_for_status.
    [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request, ReplyBody reply_body = ReplyBody::Read);

    [[nodiscard]] const HttpTimeouts& timeouts() const { return timeouts_; }

private:
    struct Handles;
    HttpTimeouts timeouts_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace nimbra
