// The HTTP layer against the scripted loopback server: texts, URLs, bodies, misbehaving replies.
#include "client/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/support/temp_dir.hpp"
#include "support/scripted_server.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using test_support::closed_loopback_port;
using test_support::Delivery;
using test_support::ScriptedReply;
using test_support::ScriptedServer;
namespace sock = test_support::sock;

// Short bounds so that the stalling cases take about a second each.
constexpr HttpTimeouts short_bounds{1s, 1s};

// A GET with no headers and no body.
HttpRequest get(std::string url) { return HttpRequest{HttpMethod::Get, std::move(url), {}, std::nullopt}; }

// The standard phrase is used only when the reply gave no reason; a given reason is kept even for
// a known code, as in 404 Gone Fishing, and a code with no standard phrase and no reason gets the
// unknown marker.
TEST(StatusText, StandardPhrasesAndUnknownCodes) {
    struct Case {
        int code;
        std::string_view reply_reason;
        std::string_view text;
    } cases[] = {
        {404, "", "404 Not Found"},
        {503, "", "503 Service Unavailable"},
        {401, "Unauthorized", "401 Unauthorized"},
        {418, "", "418 I'm a teapot"},
        {599, "", "599 <unknown status code>"},
        {299, "", "299 <unknown status code>"},
        {404, "Gone Fishing", "404 Gone Fishing"},
        {599, "Custom", "599 Custom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_code_text(c.code, c.reply_reason), c.text) << c.code << " " << c.reply_reason;
    }
    // Called with the code alone, the standard phrase is used.
    EXPECT_EQ(status_code_text(409), "409 Conflict");
}

// Each error kind has a fixed text; status errors quote the code's text and the URL, and are
// called client errors for 4xx and server errors for 5xx.
TEST(HttpError, DisplayTexts) {
    const std::string url = "http://127.0.0.1:9/v1/login";
    struct Case {
        HttpError error;
        std::string text;
    } cases[] = {
        {HttpError::builder(), "builder error"},
        {HttpError::request(url), "error sending request for url (" + url + ")"},
        {HttpError::redirect(url), "error following redirect for url (" + url + ")"},
        {HttpError::status(404, "", url), "HTTP status client error (404 Not Found) for url (" + url + ")"},
        {HttpError::status(499, "", url), "HTTP status client error (499 <unknown status code>) for url (" + url + ")"},
        {HttpError::status(500, "", url), "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
        {HttpError::body(), "request or response body error"},
        {HttpError::decode(), "error decoding response body"},
        {HttpError::upgrade(), "error upgrading connection"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Letters, digits and - _ . ~ stay as they are; every other byte, including / ? # % and each byte
// of multi-byte UTF-8 text, becomes a percent sign and two upper-case hex digits.
TEST(PercentEncoding, OnePathSegment) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"alice", "alice"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
        {"\xC5\xBC\xC3\xB3\xC5\x82w", "%C5%BC%C3%B3%C5%82w"},
        {"+@:!", "%2B%40%3A%21"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;
}

TEST(HttpClient, UnusableUrlsAreBuilderErrors) {
    // No server is needed: each URL is refused before any connection.
    HttpClient client;
    // An empty URL, a bare path, a scheme other than http, no host, an empty host with a port, a
    // host with a space, and no scheme at all.
    for (const char* url : {"", "/v1/login", "ftp://127.0.0.1/v1/x", "http://", "http://:80/v1/x", "http://exa mple/v1/x",
                            "127.0.0.1:8080/v1/login"}) {
        const auto r = client.send(get(url));
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().display(), "builder error") << url;
    }
}

TEST(HttpClient, SendsMethodPathHeadersAndBodyAndReadsTheReply) {
    ScriptedServer server;
    server.on("POST", "/v1/login", ScriptedReply::json(200, R"({"ok":true})"));
    server.on("PUT", "/v1/keys/otk", ScriptedReply::empty(204));
    HttpClient client;

    // The query string must reach the server as part of the target.
    HttpRequest post{HttpMethod::Post, server.base_url() + "/v1/login?x=1", {}, std::nullopt};
    // header and json_body return the request, so they chain; json_body also sets the JSON content
    // type the server sees.
    post.header("Authorization", "Bearer abc").json_body(R"({"a":1})");
    const auto r = client.send(post);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->header("content-type"), "application/json");
    // body_error stays empty when the whole body was read.
    EXPECT_FALSE(r->body_error);

    HttpRequest put{HttpMethod::Put, server.base_url() + "/v1/keys/otk", {}, std::nullopt};
    // A 5000-byte body, for which the request carries no Expect header either, so the upload never
    // waits for an interim reply.
    put.json_body(std::string(5000, 'k'));
    const auto p = client.send(put);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->status, 204);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/login?x=1");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, std::string(5000, 'k'));
    EXPECT_FALSE(seen[1].header("expect"));
}

TEST(HttpClient, BodilessPostCarriesNoContentTypeOfItsOwn) {
    ScriptedServer server;
    server.on("POST", "/v1/x", ScriptedReply::empty(200));
    HttpClient client;
    // A POST with no body.
    const auto r = client.send(HttpRequest{HttpMethod::Post, server.base_url() + "/v1/x", {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(server.requests()[0].header("content-type"));
    // The length is still sent, as zero, but no content type.
    EXPECT_EQ(server.requests()[0].header("content-length"), "0");
}

// A header whose value holds CR or LF, or whose name is empty or has a space, is refused as a
// builder error.
TEST(HttpClient, HeaderThatWouldEndItsLineIsRefusedBeforeSending) {
    ScriptedServer server;
    HttpClient client;
    for (auto [name, value] : {std::pair{"Authorization", "Bearer a\r\nX-Injected: 1"},
                               std::pair{"Authorization", "Bearer a\nb"}, std::pair{"Bad Name", "v"},
                               std::pair{"", "v"}}) {
        auto req = get(server.base_url() + "/v1/x");
        req.header(name, value);
        const auto r = client.send(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "builder error");
    }
    // None of the refused requests reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, StatusErrorsCarryTheirExactTexts) {
    ScriptedServer server;
    server.on("GET", "/v1/missing", ScriptedReply::text(404, "no such thing"));
    server.on("GET", "/v1/busy", ScriptedReply::empty(503));
    server.on("GET", "/v1/odd", ScriptedReply::empty(404).with_reason("Nope"));
    server.on("GET", "/v1/bare", ScriptedReply::empty(599));
    // A 3xx without Location is returned as the reply.
    server.on("GET", "/v1/fine", ScriptedReply::empty(302));  // no Location: nothing to follow
    HttpClient client;
    const std::string base = server.base_url();
    struct Case {
        std::string path;
        std::string text;  // empty: no status error
    } cases[] = {
        {"/v1/missing", "HTTP status client error (404 Not Found) for url (" + base + "/v1/missing)"},
        {"/v1/busy", "HTTP status server error (503 Service Unavailable) for url (" + base + "/v1/busy)"},
        {"/v1/odd", "HTTP status client error (404 Nope) for url (" + base + "/v1/odd)"},
        {"/v1/bare", "HTTP status server error (599 <unknown status code>) for url (" + base + "/v1/bare)"},
        {"/v1/fine", ""},
    };
    for (const auto& c : cases) {
        // send succeeds for every status; only error_for_status turns 4xx and 5xx into errors.
        const auto r = client.send(get(base + c.path));
        ASSERT_TRUE(r) << r.error().display();
        const auto judged = error_for_status(*r);
        if (c.text.empty()) {
            // 3xx is not a status error.
            EXPECT_TRUE(judged) << c.path;
        } else {
            ASSERT_FALSE(judged) << c.path;
            EXPECT_EQ(judged.error().display(), c.text);
        }
    }
}

TEST(HttpClient, UrlIsWrittenInTheClientsOwnForm) {
    ScriptedServer server;
    HttpClient client;
    const std::string port = std::to_string(server.port());
    // Upper-case scheme and a dot-dot step in the path.
    const auto r = client.send(get("HTTP://127.0.0.1:" + port + "/v1/a/../b"));
    ASSERT_TRUE(r) << r.error().display();
    // The reply's URL has the lower-case scheme and the resolved path, and the server received the
    // resolved path.
    EXPECT_EQ(r->url, "http://127.0.0.1:" + port + "/v1/b");
    EXPECT_EQ(server.requests().at(0).target, "/v1/b");
}

TEST(HttpClient, ClosedPortIsASendingErrorWithTheUrl) {
    // Short bounds keep a failed connection from taking long.
    HttpClient client(short_bounds);
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1/login";
    const auto r = client.send(get(url));
    ASSERT_FALSE(r);
    // The error quotes the URL as given.
    EXPECT_EQ(r.error().display(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, MisbehavingRepliesGiveTheirTexts) {
    ScriptedServer server;
    server.on("GET", "/v1/stall-head", ScriptedReply::json(200, "{}").with_delivery(Delivery::StallBeforeHead));
    server.on("GET", "/v1/stall-body", ScriptedReply::json(200, "{}").with_delivery(Delivery::StallAfterHead));
    server.on("GET", "/v1/cut", ScriptedReply::json(200, R"({"long":"body"})").with_delivery(Delivery::CutBody));
    server.on("GET", "/v1/hang-up", ScriptedReply::empty(200).with_delivery(Delivery::CloseWithoutReply));
    HttpClient client(short_bounds);
    const std::string base = server.base_url();

    struct Case {
        std::string path;
        // An empty send_error means send succeeds, and body_error is what take_body then gives.
        std::string send_error;  // empty: the head arrives
        std::string body_error;
    } cases[] = {
        {"/v1/stall-head", "error sending request for url (" + base + "/v1/stall-head)", ""},
        {"/v1/hang-up", "error sending request for url (" + base + "/v1/hang-up)", ""},
        {"/v1/stall-body", "", "error decoding response body"},
        {"/v1/cut", "", "request or response body error"},
    };
    for (const auto& c : cases) {
        // A stalled head and a hang-up before any reply both fail in send; a stalled body and a
        // cut body fail only when the body is taken.
        auto r = client.send(get(base + c.path));
        if (!c.send_error.empty()) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().display(), c.send_error);
            continue;
        }
        ASSERT_TRUE(r) << c.path << ": " << r.error().display();
        EXPECT_EQ(r->status, 200);
        // take_body consumes the reply, so it is taken from a moved value.
        const auto body = std::move(*r).take_body();
        ASSERT_FALSE(body) << c.path;
        EXPECT_EQ(body.error().display(), c.body_error);
    }
    // The client is still usable after every one of them.
    server.on("GET", "/v1/ok", ScriptedReply::json(200, "[]"));
    auto ok = client.send(get(base + "/v1/ok"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::move(*ok).take_body().value(), "[]");
}

TEST(HttpClient, ReplyBodiesStopAtTheirRequestsBound) {
    ScriptedServer server;
    // The flood route keeps sending without end, so its body can never fit any bound.
    server.on("GET", "/v1/flood", ScriptedReply::json(200, "").with_delivery(Delivery::Flood));
    server.on("GET", "/v1/ten", ScriptedReply::text(200, "0123456789"));
    HttpClient client;
    const std::string base = server.base_url();
    struct Case {
        const char* path;
        std::uint64_t limit;
        // A body fitting its bound is returned whole; one byte over fails like a flood.
        std::optional<std::string> body;  // none: the reply fails with the decode text
    } cases[] = {
        {"/v1/ten", 10, "0123456789"},
        {"/v1/ten", 9, std::nullopt},
        {"/v1/flood", 1 << 20, std::nullopt},
        {"/v1/flood", default_reply_limit, std::nullopt},
    };
    for (const auto& c : cases) {
        // The flood counter only grows, so each case measures from its own start.
        const std::uint64_t flooded = server.flood_bytes_sent();
        HttpRequest request = get(base + c.path);
        request.reply_limit = c.limit;
        auto r = client.send(request);
        ASSERT_TRUE(r) << c.path << ": " << r.error().display();
        auto body = std::move(*r).take_body();
        if (c.body) {
            EXPECT_EQ(body.value_or("<failed>"), *c.body) << c.path << " " << c.limit;
        } else {
            ASSERT_FALSE(body) << c.path << " " << c.limit;
            EXPECT_EQ(body.error().display(), "error decoding response body");
        }
        // Reading stopped at the bound: the server got rid of little more than that (the
        // socket buffers hold a few MiB).
        EXPECT_LT(server.flood_bytes_sent() - flooded, c.limit + (32u << 20)) << c.path << " " << c.limit;
    }
}

TEST(HttpClient, SkippingTheBodyEndsWithTheHead) {
    ScriptedServer server;
    const std::string base = server.base_url();
    // The head arrives with a custom header, then the body stalls.
    server.on("POST", "/v1/stall", ScriptedReply::json(202, "{}").with_header("X-Seen", "yes").with_delivery(Delivery::StallAfterHead));
    server.on("POST", "/v1/whole", ScriptedReply::json(409, R"({"error":"x"})"));
    // The 307 leads to the stalling route, so Skip has to apply after the redirect too.
    server.on("POST", "/v1/old", ScriptedReply::empty(307).with_header("Location", "/v1/stall"));
    // The body bound is the only thing a client waiting for the stalled body could run into.
    HttpClient client(short_bounds);
    struct Case {
        std::string path;
        int status;
        std::string url;
    } cases[] = {
        {"/v1/stall", 202, base + "/v1/stall"},
        {"/v1/whole", 409, base + "/v1/whole"},
        {"/v1/old", 202, base + "/v1/stall"},  // judged by the head after the redirect
    };
    for (const auto& c : cases) {
        HttpRequest post{HttpMethod::Post, base + c.path, {}, std::nullopt};
        post.json_body("{}");
        // With ReplyBody::Skip, send returns once the head is in, leaving the body unread.
        auto r = client.send(post, ReplyBody::Skip);
        ASSERT_TRUE(r) << c.path << ": " << r.error().display();
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->url, c.url) << c.path;
        EXPECT_FALSE(r->body_error) << c.path << ": " << r->body_error->display();
        // A skipped body reads as empty, with no body error.
        EXPECT_EQ(std::move(*r).take_body().value_or("(body error)"), "") << c.path;
    }
    // A bodiless POST behaves the same, and headers of the skipped reply stay readable.
    auto stalled = client.send(HttpRequest{HttpMethod::Post, base + "/v1/stall", {}, std::nullopt}, ReplyBody::Skip);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->header("x-seen"), "yes");

    // Reading stays the default, and the client is still usable after a stop.
    server.on("GET", "/v1/ok", ScriptedReply::json(200, "[1]"));
    auto ok = client.send(get(base + "/v1/ok"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::move(*ok).take_body().value(), "[1]");
    server.on("GET", "/v1/stall-get", ScriptedReply::json(200, "{}").with_delivery(Delivery::StallAfterHead));
    // Without Skip, the body is read, so the stalled body runs into the short bound and fails with
    // the decode text.
    auto read = client.send(get(base + "/v1/stall-get"));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::move(*read).take_body().error().display(), "error decoding response body");
}

TEST(HttpClient, FollowsRedirectsAndReportsALoop) {
    ScriptedServer server;
    const std::string base = server.base_url();
    // A relative Location is resolved against the request's URL.
    server.on("GET", "/v1/old", ScriptedReply::empty(302).with_header("Location", "/v1/new"));
    server.on("GET", "/v1/new", ScriptedReply::json(200, R"({"moved":true})"));
    server.on("GET", "/v1/loop", ScriptedReply::empty(302).with_header("Location", "/v1/loop"));
    server.on("GET", "/v1/ftp", ScriptedReply::empty(302).with_header("Location", "ftp://127.0.0.1/x"));
    HttpClient client;

    const auto moved = client.send(get(base + "/v1/old"));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->status, 200);
    // The reply's URL is where the redirect led.
    EXPECT_EQ(moved->url, base + "/v1/new");
    EXPECT_EQ(moved->body, R"({"moved":true})");

    const auto loop = client.send(get(base + "/v1/loop"));
    ASSERT_FALSE(loop);
    // A redirect loop fails with the URL first requested.
    EXPECT_EQ(loop.error().display(), "error following redirect for url (" + base + "/v1/loop)");

    const auto ftp = client.send(get(base + "/v1/ftp"));
    ASSERT_FALSE(ftp);
    // A redirect to a scheme other than http fails as a Redirect kind.
    EXPECT_EQ(ftp.error().kind(), HttpErrorKind::Redirect);
}

// A body (a password) or a token goes only where the request was sent: a redirect to another
// origin (here another port on loopback) is refused before anything reaches it; within the
// origin, and for a bare GET, redirects are followed as before.
TEST(HttpClient, BodiesAndTokensAreNotRedirectedToAnotherOrigin) {
    ScriptedServer origin;
    ScriptedServer elsewhere;
    const std::string base = origin.base_url();
    // Anything that reaches elsewhere gets a 200, so only its request count shows whether a
    // redirect was followed.
    elsewhere.otherwise(ScriptedReply::json(200, "{}"));
    // Every redirect status, for each of the three methods, points to the other server.
    for (const int status : {301, 302, 303, 307, 308}) {
        const std::string path = "/v1/away" + std::to_string(status);
        origin.on("POST", path, ScriptedReply::empty(status).with_header("Location", elsewhere.base_url() + "/v1/login"));
        origin.on("PUT", path, ScriptedReply::empty(status).with_header("Location", elsewhere.base_url() + "/v1/x"));
        origin.on("GET", path, ScriptedReply::empty(status).with_header("Location", elsewhere.base_url() + "/v1/x"));
    }
    origin.on("POST", "/v1/here", ScriptedReply::empty(307).with_header("Location", "/v1/landed"));
    origin.on("POST", "/v1/landed", ScriptedReply::json(200, R"({"landed":true})"));
    HttpClient client(short_bounds);

    struct Case {
        const char* name;
        HttpMethod method;
        bool body;
        bool token;
        bool reaches_elsewhere;
    } cases[] = {
        {"POST with a password", HttpMethod::Post, true, false, false},
        {"GET with a token", HttpMethod::Get, false, true, false},
        {"PUT with a body and a token", HttpMethod::Put, true, true, false},
        {"bare GET", HttpMethod::Get, false, false, true},
    };
    for (const auto& c : cases) {
        for (const int status : {301, 302, 303, 307, 308}) {
            // Names the case and status in any failure message from this loop.
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
            const std::string url = base + "/v1/away" + std::to_string(status);
            HttpRequest r{c.method, url, {}, std::nullopt};
            if (c.body) r.json_body(R"({"password":"secret"})");
            // The header is added directly to the headers list, which still counts as a token.
            if (c.token) r.headers.push_back({"Authorization", "Bearer device-token"});
            // Counted before each send, so each case checks only its own effect.
            const std::size_t before = elsewhere.request_count();
            const auto reply = client.send(r);
            if (c.reaches_elsewhere) {
                ASSERT_TRUE(reply) << reply.error().display();
                EXPECT_EQ(reply->url, elsewhere.base_url() + "/v1/x");
                EXPECT_EQ(elsewhere.request_count(), before + 1);
            } else {
                ASSERT_FALSE(reply);
                // The refusal quotes the URL first requested.
                EXPECT_EQ(reply.error().display(), "error following redirect for url (" + url + ")");
                EXPECT_EQ(elsewhere.request_count(), before);
            }
        }
    }
    // A same-origin 307 keeps its body and token and is followed.
    HttpRequest same{HttpMethod::Post, base + "/v1/here", {{"Authorization", "Bearer t"}}, std::nullopt};
    same.json_body("{}");
    const auto landed = client.send(same);
    ASSERT_TRUE(landed) << landed.error().display();
    EXPECT_EQ(landed->url, base + "/v1/landed");
}

TEST(HttpClient, TlsIsRequiredWhereTheUrlSaysHttps) {
    ScriptedServer plain;
    HttpClient client(short_bounds);
    // An https URL pointing at a plain HTTP listener.
    const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/v1/login";
    const auto r = client.send(get(url));
    ASSERT_FALSE(r);
    // A failed TLS handshake is reported as a sending error.
    EXPECT_EQ(r.error().display(), "error sending request for url (" + url + ")");
}

// A loopback listener that takes one TLS ClientHello and hangs up: what the client offers in the
// handshake, without any certificate the client would have to trust.
class HelloCatcher {
public:
    // Aborts if no loopback listener can be set up, since nothing here could run without one.
    HelloCatcher() {
        fd_ = sock::open_stream();
        if (fd_ == sock::invalid || (port_ = sock::bind_loopback(fd_, 1)) == 0) std::abort();
        // The listener thread takes one connection and reads one TLS record from it.
        thread_ = std::thread([this] {
            const sock::Handle c = sock::accept_one(fd_);
            if (c == sock::invalid) return;
            // The record header, then the whole record it announces.
            while (hello_.size() < 5 || hello_.size() < 5 + (std::size_t{hello_[3]} << 8 | hello_[4])) {
                std::uint8_t chunk[4096];
                const long n = sock::recv_some(c, chunk, sizeof chunk);
                if (n <= 0) break;
                hello_.insert(hello_.end(), chunk, chunk + n);
            }
            sock::close(c);
        });
    }
    // Shutting the listener down lets a thread still waiting in accept return, so the join cannot
    // hang when no client connected.
    ~HelloCatcher() {
        sock::shutdown_both(fd_);
        if (thread_.joinable()) thread_.join();
        sock::close(fd_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Waits for the hello, then returns the protocol names of its ALPN extension, in the order
    // offered; empty when there is none.
    std::vector<std::string> alpn() {
        // Joins the listener thread, so this is called once, after the client has sent its hello
        // or given up.
        thread_.join();
        std::vector<std::string> names;
        const auto& h = hello_;
        // Reads a big-endian 16-bit length, or 0 past the end, so a short hello ends parsing
        // instead of reading beyond the data.
        auto u16 = [&h](std::size_t at) { return at + 2 <= h.size() ? std::size_t{h[at]} << 8 | h[at + 1] : 0; };
        // Record header 5, handshake header 4, version 2, random 32, then the session id.
        std::size_t at = 5 + 4 + 2 + 32;
        // Too short to hold a session id.
        if (at >= h.size()) return names;
        // Skips the session id's length byte and the id.
        at += 1 + h[at];
        at += 2 + u16(at);                      // cipher suites
        if (at >= h.size()) return names;
        at += 1 + h[at];                        // compression methods
        // The extensions block, clamped to the bytes actually received.
        const std::size_t end = std::min(h.size(), at + 2 + u16(at));
        // Each extension is a two-byte type, a two-byte length, then its data.
        for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) {
            if (u16(at) != 16) continue;  // application_layer_protocol_negotiation
            // ALPN data is a two-byte list length, then names each led by a one-byte length.
            const std::size_t list_end = std::min(end, at + 6 + u16(at + 4));
            // A name whose length would run past the list ends the scan.
            for (std::size_t p = at + 6; p < list_end && p + 1 + h[p] <= list_end; p += 1 + h[p])
                names.emplace_back(reinterpret_cast<const char*>(&h[p + 1]), h[p]);
        }
        return names;
    }

private:
    sock::Handle fd_ = sock::invalid;
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> hello_;
    std::thread thread_;
};

TEST(HttpClient, TlsHandshakeOffersOnlyHttp11) {
    HelloCatcher catcher;
    HttpClient client(short_bounds);
    const std::string url = "https://127.0.0.1:" + std::to_string(catcher.port()) + "/v1/login";
    // Only the hello matters here; the failed send is expected.
    EXPECT_FALSE(client.send(get(url)));  // the catcher hangs up after the hello
#ifdef _WIN32
    // curl's Schannel layer in a MinGW build offers no ALPN at all, which leaves HTTP/1.1 the
    // only protocol the server can answer in.
    EXPECT_EQ(catcher.alpn(), std::vector<std::string>{});
#else
    // Only HTTP/1.1 is offered.
    EXPECT_EQ(catcher.alpn(), std::vector<std::string>{"http/1.1"});
#endif
}

// The request line says HTTP/1.1, and no headers ask to switch protocols.
TEST(HttpClient, PlainRequestsSpeakHttp11WithoutAnUpgrade) {
    ScriptedServer server;
    server.on("GET", "/v1/x", ScriptedReply::json(200, "{}"));
    HttpClient client;
    ASSERT_TRUE(client.send(get(server.base_url() + "/v1/x")));
    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_FALSE(seen.header("upgrade"));
    // No settings header for a switch to HTTP/2 goes out either.
    EXPECT_FALSE(seen.header("http2-settings"));
}

using nimbra::testing::ScopedEnv;

TEST(HttpClient, ProxyComesFromTheEnvironment) {
    ScriptedServer proxy;
    proxy.otherwise(ScriptedReply::json(200, R"({"via":"proxy"})"));
    // The proxy is set for plain http, and the other three variables are given no value, so
    // nothing from the test's environment can send the request elsewhere or let it bypass the
    // proxy.
    const ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
    const ScopedEnv all_proxy("ALL_PROXY", nullptr);
    const ScopedEnv no_proxy("no_proxy", nullptr);
    const ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    HttpClient client;
    // The name never resolves: only the proxy can answer.
    const auto r = client.send(get("http://messages.invalid/v1/users"));
    // The reply can only have come from the proxy.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, R"({"via":"proxy"})");
    ASSERT_EQ(proxy.request_count(), 1u);
    // A proxy receives the full URL as the request target.
    EXPECT_EQ(proxy.requests()[0].target, "http://messages.invalid/v1/users");
}

}  // namespace
}  // namespace nimbra
