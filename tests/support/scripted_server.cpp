/*
 * Runs the scripted HTTP/1.1 server: the constructor binds a loopback listener and starts an
 * acceptor thread, which starts one thread per connection running serve. serve reads each request
 * head and its Content-Length body, records the request and picks a handler under mutex_, then
 * writes the reply as its Delivery mode says and loops for the next request on the same
 * connection. Routes, the fallback, recorded requests and connection threads all share mutex_.
 * Shutdown sets stopping_ and writes to the wake pair, which every poll in this file watches, so
 * blocked threads return and can be joined.
 */
#include "scripted_server.hpp"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbra::test_support {

namespace {

// ASCII-only case folding: only A to Z gain 32, other bytes compare as they are, and the lengths
// must match first.
bool iequal(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view usual_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

// Setup failures end the whole program, printing errno from the call that failed.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ScriptedServer: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Repeats partial sends until all of `data` is out; EINTR retries, while 0 or an error returns
// false, which callers take as the client being gone.
bool send_all(sock::Handle fd, std::string_view data) {
    while (!data.empty()) {
        const long n = sock::send_some(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A trailing '\r' is trimmed too, so no carriage return ends up in a header value.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Parses the head in `head` (without the blank line); false for a malformed one.
bool parse_head(std::string_view head, RecordedRequest& out) {
    // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the
    // target "/a b"; a line with one space or none is rejected.
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = line.substr(sp2 + 1);
    // Each later line must hold a colon; name and value are trimmed, and repeated names are all
    // kept in order.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) return false;
        out.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
    return true;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// A linear scan that returns the first match.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::empty(int status) {
    ScriptedReply r;
    r.status = status;
    return r;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
    ScriptedReply r = empty(status);
    r.body = std::move(body);
    // json and text put Content-Type first; with_header appends after it.
    return std::move(r).with_header("Content-Type", "application/json");
}

ScriptedReply ScriptedReply::text(int status, std::string body) {
    ScriptedReply r = empty(status);
    r.body = std::move(body);
    return std::move(r).with_header("Content-Type", "text/plain");
}

ScriptedReply& ScriptedReply::with_reason(std::string phrase) & {
    reason = std::move(phrase);
    return *this;
}
// The && overloads let chains on temporaries, such as ScriptedReply::json(...).with_delivery(...),
// stay rvalues that move into on().
ScriptedReply&& ScriptedReply::with_reason(std::string phrase) && { return std::move(with_reason(std::move(phrase))); }

ScriptedReply& ScriptedReply::with_header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
ScriptedReply&& ScriptedReply::with_header(std::string name, std::string value) && {
    return std::move(with_header(std::move(name), std::move(value)));
}

ScriptedReply& ScriptedReply::with_delivery(Delivery d) & {
    delivery = d;
    return *this;
}
ScriptedReply&& ScriptedReply::with_delivery(Delivery d) && { return std::move(with_delivery(d)); }

// ---- the server ------------------------------------------------------------------------------

ScriptedServer::ScriptedServer() {
    // An ephemeral port is never in use yet, so no SO_REUSEADDR is needed.
    listen_fd_ = sock::open_stream();
    if (listen_fd_ == sock::invalid) fail("socket");
    port_ = sock::bind_loopback(listen_fd_, 64);
    if (port_ == 0) fail("bind");
    if (!sock::make_wake_pair(wake_)) fail("wake pair");
    // Set before the acceptor starts, so reply_for always has a handler.
    fallback_ = [](const RecordedRequest&) { return ScriptedReply::empty(404); };
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    // stopping_ comes before the wake so every thread leaving a poll sees it. The wake byte is
    // never read, so the read end stays readable and also ends any later poll.
    stopping_ = true;
    sock::wake(wake_);
    // The acceptor is joined first, so no connection thread is added after the swap below.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Joined outside the lock because connection threads take mutex_ in reply_for.
    for (auto& t : connections) t.join();
    sock::close(listen_fd_);
    sock::close(wake_);
}

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::on(std::string method, std::string path, ScriptedReply reply) {
    // The reply is captured once and copied out for each matching request.
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void ScriptedServer::on(std::string method, std::string path, ReplyHandler handler) {
    std::lock_guard lock(mutex_);
    // Drops an earlier route with the same method and path, so the new one replaces it.
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void ScriptedServer::otherwise(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool ScriptedServer::wait_readable(sock::Handle fd) const {
    for (;;) {
        // stopping_ is checked before each poll; a wake or a poll failure also counts as stopping.
        if (stopping_) return false;
        bool ready = false;
        bool woken = false;
        const int n = sock::poll_two(fd, wake_.read, -1, ready, woken);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || woken) return false;
        if (ready) return true;
    }
}

void ScriptedServer::accept_loop() {
    while (wait_readable(listen_fd_)) {
        const sock::Handle fd = sock::accept_one(listen_fd_);
        // A failed accept is skipped, and the loop waits again.
        if (fd == sock::invalid) continue;
        std::lock_guard lock(mutex_);
        // Each connection thread closes its own socket once serve returns.
        connections_.emplace_back([this, fd] {
            serve(fd);
            sock::close(fd);
        });
    }
}

ScriptedReply ScriptedServer::reply_for(const RecordedRequest& request) {
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before a handler is picked, so replies that close or stall are counted too.
        requests_.push_back(request);
        const std::string path = request.path();
        handler = fallback_;
        for (const auto& r : routes_) {
            if (r.method != request.method) continue;
            const bool prefix = !r.path.empty() && r.path.back() == '*';
            if (prefix ? path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1)) : path == r.path) {
                handler = r.handler;
            }
        }
    }
    // The handler runs outside the lock so it may call requests() or request_count().
    return handler(request);
}

void ScriptedServer::serve(sock::Handle fd) {
    std::string buffer;
    auto read_more = [&] {
        char chunk[4096];
        if (!wait_readable(fd)) return false;
        const long n = sock::recv_some(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) return;
            // Not a request line (a TLS hello, say): hang up at once instead of waiting for one.
            if (buffer.front() < 'A' || buffer.front() > 'Z') return;
        }
        RecordedRequest request;
        if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) {
            send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Drops the head and its blank line (4 bytes); pipelined bytes after it stay for the next
        // request.
        buffer.erase(0, head_end + 4);
        // Chunked bodies are not read, so any Transfer-Encoding gets 501 and the connection
        // closes.
        if (request.header("transfer-encoding")) {
            send_all(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const auto expect = request.header("expect");
        // Sends the interim reply so clients that wait for it send their body.
        if (expect && iequal(*expect, "100-continue")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        // A missing Content-Length means no body; strtoull turns text that is not a number into 0.
        const std::size_t length = std::strtoull(request.header("content-length").value_or("0").c_str(), nullptr, 10);
        while (buffer.size() < length) {
            if (!read_more()) return;
        }
        // Bytes past `length` stay in buffer as the start of the next request.
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        const bool client_closes = iequal(request.header("connection").value_or(""), "close");

        ScriptedReply reply = reply_for(request);
        if (reply.delivery == Delivery::CloseWithoutReply) return;
        if (reply.delivery == Delivery::StallBeforeHead) {
            while (read_more()) {
            }
            return;
        }
        // Content-Length is always written by the server itself, after the reply's headers.
        std::uint64_t promised = reply.body.size();
        if (reply.delivery == Delivery::Flood) promised = flood_body_bytes;
        if (reply.delivery == Delivery::StallAfterHead || reply.delivery == Delivery::CutBody ||
            reply.delivery == Delivery::LateBody) {
            // Raised to at least 1 so the client expects body bytes even for an empty body; an
            // empty CutBody promises 1 and sends 0.
            promised = std::max<std::size_t>(promised, 1);
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           reply.reason.value_or(std::string(usual_reason(reply.status))) + "\r\n";
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
        head += "Content-Length: " + std::to_string(promised) + "\r\n\r\n";
        switch (reply.delivery) {
            case Delivery::Whole:
                // Whole replies keep the connection for the next request unless the client sent
                // "Connection: close".
                if (!send_all(fd, head + reply.body) || client_closes) return;
                break;
            case Delivery::StallAfterHead:
                if (!send_all(fd, head)) return;
                // Reads and throws away input until the client hangs up or the server stops.
                while (read_more()) {
                }
                return;
            case Delivery::LateBody: {
                if (!send_all(fd, head)) return;
                // Anything readable now is the client hanging up (it sends nothing more while it
                // waits for this reply); a lapse means it is still waiting, so the body goes out.
                int n;
                do {
                    bool ready = false;
                    bool woken = false;
                    n = sock::poll_two(fd, wake_.read, late_body_delay_ms, ready, woken);
                } while (n < 0 && errno == EINTR);
                // Anything but a lapse (an event on fd, a wake or a poll failure) ends the
                // connection without the body.
                if (n != 0) return;
                // An empty body is replaced by one space so the single promised byte goes out.
                if (!send_all(fd, reply.body.empty() ? std::string(" ") : reply.body)) return;
                ++late_bodies_sent_;
                break;
            }
            case Delivery::CutBody:
                // A 10-byte body sends 5 bytes and then closes, short of the promised 10.
                send_all(fd, head + reply.body.substr(0, reply.body.size() / 2));
                return;
            case Delivery::Flood: {
                if (!send_all(fd, head)) return;
                // A failed send is the client hanging up; a stopping server ends the flood too.
                const std::string chunk(64 * 1024, ' ');
                // 1 GiB in 64 KiB chunks is at most 16384 sends.
                for (std::uint64_t sent = 0; sent < flood_body_bytes && !stopping_; sent += chunk.size()) {
                    if (!send_all(fd, chunk)) return;
                    flood_bytes_sent_ += chunk.size();
                }
                return;
            }
            case Delivery::StallBeforeHead:
            case Delivery::CloseWithoutReply:
                return;
        }
    }
}

// Binding with backlog 0 skips listen; once the socket is closed, nothing listens on the returned
// port.
std::uint16_t closed_loopback_port() {
    const sock::Handle fd = sock::open_stream();
    if (fd == sock::invalid) fail("socket");
    const std::uint16_t port = sock::bind_loopback(fd, 0);
    if (port == 0) fail("bind");
    sock::close(fd);
    return port;
}

}  // namespace nimbra::test_support
