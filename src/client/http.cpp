// libcurl behind HttpClient. One multi handle and one easy handle per client: the multi handle
// keeps the connection cache and lets us wait with our own deadlines (curl's own time-outs bound
// the whole transfer, which is not what we want). Sections: status codes, errors, requests,
// URLs, the transfer.
#include "client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nimbra {

// ---- status codes ----------------------------------------------------------------------------

std::string_view standard_reason_phrase(int code) {
    struct Phrase {
        int code;
        std::string_view text;
    };
    static constexpr std::array<Phrase, 60> table{{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    }};
    const auto* it = std::lower_bound(table.begin(), table.end(), code,
                                      [](const Phrase& p, int c) { return p.code < c; });
    return it != table.end() && it->code == code ? it->text : std::string_view{};
}

std::string status_code_text(int code) { return status_code_text(code, {}); }

std::string status_code_text(int code, std::string_view reply_reason) {
    std::string_view reason = reply_reason;
    if (reason.empty()) reason = standard_reason_phrase(code);
    if (reason.empty()) reason = "<unknown status code>";
    return std::to_string(code) + " " + std::string(reason);
}

// ---- errors ----------------------------------------------------------------------------------

HttpError HttpError::request(std::string url) {
    HttpError e(HttpErrorKind::Request);
    e.url_ = std::move(url);
    return e;
}

HttpError HttpError::redirect(std::string url) {
    HttpError e(HttpErrorKind::Redirect);
    e.url_ = std::move(url);
    return e;
}

HttpError HttpError::status(int code, std::string reason, std::string url) {
    HttpError e(HttpErrorKind::Status);
    e.status_ = code;
    e.reason_ = std::move(reason);
    e.url_ = std::move(url);
    return e;
}

std::string HttpError::display() const {
    std::string text;
    switch (kind_) {
        case HttpErrorKind::Builder: text = "builder error"; break;
        case HttpErrorKind::Request: text = "error sending request"; break;
        case HttpErrorKind::Redirect: text = "error following redirect"; break;
        case HttpErrorKind::Status:
            text = status_ < 500 ? "HTTP status client error (" : "HTTP status server error (";
            text += status_code_text(status_, reason_);
            text += ")";
            break;
        case HttpErrorKind::Body: text = "request or response body error"; break;
        case HttpErrorKind::Decode: text = "error decoding response body"; break;
        case HttpErrorKind::Upgrade: text = "error upgrading connection"; break;
    }
    if (url_) text += " for url (" + *url_ + ")";
    return text;
}

// ---- requests and replies --------------------------------------------------------------------

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

// A name or value that could end the header line early (or a name that is no token) would let
// outside text, such as a token from the server, inject headers of its own.
bool header_is_clean(const HttpHeader& h) {
    if (h.name.empty()) return false;
    for (unsigned char c : h.name) {
        if (c <= ' ' || c == ':' || c >= 0x7F) return false;
    }
    return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpRequest& HttpRequest::json_body(std::string json_text) {
    body = std::move(json_text);
    return header("content-type", "application/json");
}

HttpRequest& HttpRequest::bytes_body(std::span<const std::uint8_t> bytes,
                                     std::string_view content_type) {
    body = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return header("content-type", std::string(content_type));
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

HttpResult<std::string> HttpResponse::take_body() && {
    if (body_error) return tl::unexpected(std::move(*body_error));
    return std::move(body);
}

HttpResult<void> error_for_status(const HttpResponse& response) {
    if (response.status >= 400 && response.status <= 599) {
        return tl::unexpected(HttpError::status(response.status, response.reason, response.url));
    }
    return {};
}

std::string percent_encode_path_segment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool only_dots = segment == "." || segment == "..";
    std::string out;
    out.reserve(segment.size() * 3);
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                                (c == '.' && !only_dots);
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// ---- URLs ------------------------------------------------------------------------------------

namespace {

// CURL and CURLM are both `void` in curl's headers, so each gets a deleter type of its own.
struct EasyFree {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct MultiFree {
    void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};
struct CurlFree {
    void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
    void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

CurlText url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return nullptr;
    return CurlText(out);
}

// The URL as the client writes it (scheme in lower case, a default port left out), or nullopt
// when it is no absolute http or https URL with a host.
std::optional<std::string> normalized_url(const std::string& url) {
    if (url.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const CurlText scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
    if (!scheme || (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0)) {
        return std::nullopt;
    }
    const CurlText host = url_part(u.get(), CURLUPART_HOST, 0);
    if (!host || *host == '\0') return std::nullopt;
    const CurlText whole = url_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!whole) return std::nullopt;
    return std::string(whole.get());
}

// The origin (scheme, host, port) of `reference` resolved against `base` (an absolute URL);
// nullopt when it does not resolve.
std::optional<std::string> origin_of(const std::string& base, const std::string& reference) {
    if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (reference != base && curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const CurlText scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
    const CurlText host = url_part(u.get(), CURLUPART_HOST, 0);
    const CurlText port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return std::string(scheme.get()) + "://" + host.get() + ":" + port.get();
}

}  // namespace

// ---- the transfer ----------------------------------------------------------------------------

struct HttpClient::Handles {
    std::unique_ptr<CURLM, MultiFree> multi;
    std::unique_ptr<CURL, EasyFree> easy;
};

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase : std::uint8_t { Head, Body };

// What one transfer has seen so far; filled by curl's callbacks.
struct Transfer {
    const HttpTimeouts* timeouts = nullptr;
    Clock::time_point head_deadline;
    Clock::time_point body_deadline;
    Phase phase = Phase::Head;
    int status = 0;
    std::string reason;
    std::vector<HttpHeader> headers;
    std::string body;
    std::uint64_t body_limit = default_reply_limit;
    bool too_large = false;  // the body went past body_limit; reading stopped there
    bool has_location = false;
    bool redirect_head = false;  // the last complete head was a redirect that curl will follow
    std::string_view upload_all;  // a PUT body
    std::string_view upload;      // what remains of it
    // Set for a request with a body or a token: a redirect may not take them to another origin
    // (scheme, host or port), where they would go again, the password or token with them.
    std::optional<std::string> kept_origin;
    CURL* easy = nullptr;
    bool left_origin = false;  // a redirect to another origin was refused
};

// "HTTP/1.1 404 Not Found" (or "HTTP/2 200"): the status code and the reason phrase.
bool parse_status_line(std::string_view line, int& code, std::string& reason) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return false;
    const std::string_view digits = line.substr(sp + 1, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    std::string_view rest = line.substr(sp + 4);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    reason.assign(rest);
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reserving the announced length once spares a large download its regrowth copies; the
// request's bound keeps a lying header from reserving more than the reply may hold.
void reserve_for_content_length(Transfer& t) {
    const std::uint64_t cap = std::min<std::uint64_t>(t.body_limit, 256ull << 20);
    for (const HttpHeader& h : t.headers) {
        if (!ascii_iequal(h.name, "content-length")) continue;
        std::uint64_t n = 0;
        const char* end = h.value.data() + h.value.size();
        if (std::from_chars(h.value.data(), end, n).ptr == end && n > t.body.capacity())
            t.body.reserve(static_cast<std::size_t>(std::min(n, cap)));
        return;
    }
}

std::string effective_url(CURL* easy, const std::string& fallback) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) return url;
    return fallback;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new reply head: the first one, one after a 1xx, or the next hop of a redirect.
        if (!parse_status_line(line, t.status, t.reason)) return 0;
        t.headers.clear();
        t.body.clear();
        t.has_location = false;
        t.redirect_head = false;
        t.phase = Phase::Head;
    } else if (line.empty()) {
        if (t.status >= 200) {
            t.phase = Phase::Body;
            t.body_deadline = Clock::now() + t.timeouts->body;
            reserve_for_content_length(t);
            t.redirect_head = t.status >= 300 && t.status < 400 && t.has_location;
        }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        t.headers.back().value += ' ';
        t.headers.back().value += trim(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        HttpHeader h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
        if (ascii_iequal(h.name, "location")) {
            t.has_location = true;
            // Refused before curl follows it: a short count ends the transfer here.
            if (t.kept_origin && t.status >= 300 && t.status < 400 &&
                origin_of(effective_url(t.easy, *t.kept_origin), h.value) != t.kept_origin) {
                t.left_origin = true;
                return 0;
            }
        }
        t.headers.push_back(std::move(h));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A short count makes curl end the transfer with a write error.
    if (n > t.body_limit - t.body.size()) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t.upload.size());
    std::memcpy(buffer, t.upload.data(), n);
    t.upload.remove_prefix(n);
    return n;
}

// A redirect of a PUT sends its body again from the start.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.upload_all.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t.upload = t.upload_all.substr(static_cast<std::size_t>(offset));
    return CURL_SEEKFUNC_OK;
}

bool configure(CURL* e, const HttpRequest& req, const std::string& url, curl_slist* headers,
               Transfer& t) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only: curl would otherwise offer h2 in the TLS handshake, and HTTP/2 replies carry
    // no reason phrase for the status texts.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once the request began with it.
    set(CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy tunnel's own "200 Connection established" head is not the reply's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HTTPHEADER, headers);
    const std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
    switch (req.method) {
        case HttpMethod::Get: set(CURLOPT_HTTPGET, 1L); break;
        case HttpMethod::Post:
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_POSTFIELDS, body.data());
            break;
        case HttpMethod::Put:
            t.upload_all = body;
            t.upload = body;
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_READFUNCTION, &on_upload);
            set(CURLOPT_READDATA, static_cast<void*>(&t));
            set(CURLOPT_SEEKFUNCTION, &on_upload_seek);
            set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
            break;
    }
    return ok;
}

}  // namespace

HttpClient::HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {
    static std::once_flag global;
    static bool global_ok = false;
    std::call_once(global, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!global_ok) return;
    auto h = std::make_unique<Handles>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (h->multi && h->easy) handles_ = std::move(h);
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, ReplyBody reply_body) {
    if (!handles_) return tl::unexpected(HttpError::builder());
    const auto url = normalized_url(request.url);
    if (!url) return tl::unexpected(HttpError::builder());

    std::unique_ptr<curl_slist, CurlFree> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    bool headers_ok = true;
    for (const auto& h : request.headers) {
        headers_ok = headers_ok && header_is_clean(h) && add_header(h.name + ": " + h.value);
    }
    // No "Expect: 100-continue" round trip before a body, and no form content type that the
    // caller did not ask for.
    headers_ok = headers_ok && add_header("Expect:");
    if (request.method != HttpMethod::Get && !find_header(request.headers, "content-type")) {
        headers_ok = headers_ok && add_header("Content-Type:");
    }
    if (!headers_ok) return tl::unexpected(HttpError::builder());

    CURL* easy = handles_->easy.get();
    CURLM* multi = handles_->multi.get();
    curl_easy_reset(easy);
    Transfer t;
    t.timeouts = &timeouts_;
    t.body_limit = request.reply_limit;
    t.easy = easy;
    if (request.body || find_header(request.headers, "authorization")) t.kept_origin = origin_of(*url, *url);
    if (!configure(easy, request, *url, headers.get(), t)) return tl::unexpected(HttpError::builder());

    t.head_deadline = Clock::now() + timeouts_.head;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return tl::unexpected(HttpError::request(*url));

    bool timed_out = false;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        // The final head is in and its body is not wanted: stop here rather than wait for a body
        // that may be slow. A body that came with the head has finished the transfer above.
        if (reply_body == ReplyBody::Skip && t.phase == Phase::Body && !t.redirect_head) break;
        const auto deadline = t.phase == Phase::Head ? t.head_deadline : t.body_deadline;
        const auto now = Clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    const std::string answered = effective_url(easy, *url);
    // Leaving the multi handle aborts an unfinished transfer and closes its connection.
    curl_multi_remove_handle(multi, easy);

    const bool head_complete = t.phase == Phase::Body;
    if (!timed_out && result != CURLE_OK) {
        if (result == CURLE_TOO_MANY_REDIRECTS || t.redirect_head || t.left_origin) {
            return tl::unexpected(HttpError::redirect(answered));
        }
        if (!head_complete) return tl::unexpected(HttpError::request(answered));
    }
    if (timed_out && !head_complete) return tl::unexpected(HttpError::request(answered));

    HttpResponse response;
    response.status = t.status;
    response.reason = std::move(t.reason);
    response.url = answered;
    response.headers = std::move(t.headers);
    // A reply judged by its head has no body to fail: a stop on purpose, a slow or a cut body
    // after the head are all the same to it.
    if (reply_body == ReplyBody::Read) {
        response.body = std::move(t.body);
        // A body past its bound is no reply this request can have, judged like one that is not
        // JSON; the transport itself did not fail.
        if (timed_out || t.too_large) {
            response.body_error = HttpError::decode();
        } else if (result != CURLE_OK) {
            response.body_error = HttpError::body();
        }
    }
    return response;
}

}  // namespace nimbra
