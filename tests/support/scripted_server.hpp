// ScriptedServer: a small HTTP/1.1 server for client tests. It listens on 127.0.0.1 on a port the
// system picks, answers each route with a canned (or computed) reply, and records every request
// it got. Replies can also misbehave on purpose: stall before or after the head, cut the body
// short, or close without answering.
//
//     ScriptedServer server;
//     server.on("POST", "/v1/login", ScriptedReply::json(200, R"({"account_token":"t"})"));
//     server.on("GET", "/v1/users/*", [](const RecordedRequest& r) { ... });  // prefix route
//     ... point the client at server.base_url() ...
//     EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer x");
//
// Requests without a route get 404 with an empty body. Connections are kept alive as HTTP/1.1
// wants; the destructor wakes every stalled reply and joins all threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.hpp"

namespace nimbra::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    HeaderList headers;
    std::string body;
    std::string version;  // the request line's protocol, "HTTP/1.1"

    // The path without the query.
    [[nodiscard]] std::string path() const;
    // First header with that name (ASCII case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class Delivery : std::uint8_t {
    Whole,              // head and body, connection kept open
    StallBeforeHead,    // read the request, then answer nothing until the client gives up
    StallAfterHead,     // send the head (Content-Length at least 1), then no body byte
    CutBody,            // send the head (Content-Length at least 1), half the body, then close
    CloseWithoutReply,  // read the request, then close
    // Send the head (Content-Length at least 1), then hold the body back until the client hangs
    // up or late_body_delay passes; a body sent after all is counted (late_bodies_sent).
    LateBody,
    // Send a head that promises flood_body_bytes, then body bytes until the client hangs up or
    // all of them are out (counted in flood_bytes_sent): a reply far larger than any request
    // may legitimately get.
    Flood,
};

inline constexpr int late_body_delay_ms = 10'000;
inline constexpr std::uint64_t flood_body_bytes = 1ull << 30;

struct ScriptedReply {
    int status = 200;
    // Sent as the status line's reason phrase. Without one, common codes get their usual phrase
    // and every other code an empty one ("HTTP/1.1 599 ").
    std::optional<std::string> reason;
    HeaderList headers;
    std::string body;
    Delivery delivery = Delivery::Whole;

    [[nodiscard]] static ScriptedReply json(int status, std::string body);
    [[nodiscard]] static ScriptedReply text(int status, std::string body);
    [[nodiscard]] static ScriptedReply empty(int status);

    ScriptedReply& with_reason(std::string phrase) &;
    ScriptedReply&& with_reason(std::string phrase) &&;
    ScriptedReply& with_header(std::string name, std::string value) &;
    ScriptedReply&& with_header(std::string name, std::string value) &&;
    ScriptedReply& with_delivery(Delivery d) &;
    ScriptedReply&& with_delivery(Delivery d) &&;
};

using ReplyHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class ScriptedServer {
public:
    // Listens at once; aborts the test program when no loopback socket can be had.
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;

    // Routes match the method and the path exactly (the query is ignored); a path ending in "*"
    // matches every path that begins with the part before it. A later route for the same method
    // and path replaces the earlier one.
    void on(std::string method, std::string path, ScriptedReply reply);
    void on(std::string method, std::string path, ReplyHandler handler);
    // The reply for requests without a route (404, empty body, unless set).
    void otherwise(ScriptedReply reply);

    // Every request so far, in the order they arrived.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // How many LateBody replies sent their body because the client was still waiting for it.
    [[nodiscard]] std::size_t late_bodies_sent() const { return late_bodies_sent_; }
    // Body bytes that Flood replies have sent so far, over all connections.
    [[nodiscard]] std::uint64_t flood_bytes_sent() const { return flood_bytes_sent_; }

private:
    struct Route {
        std::string method;
        std::string path;
        ReplyHandler handler;
    };

    void accept_loop();
    void serve(sock::Handle fd);
    ScriptedReply reply_for(const RecordedRequest& request);
    // Waits until `fd` is readable or the server stops; false when stopping.
    bool wait_readable(sock::Handle fd) const;

    sock::Handle listen_fd_ = sock::invalid;
    sock::WakePair wake_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> late_bodies_sent_{0};
    std::atomic<std::uint64_t> flood_bytes_sent_{0};

    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    ReplyHandler fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A loopback port that nothing listens on (bound, then released).
[[nodiscard]] std::uint16_t closed_loopback_port();

}  // namespace nimbra::test_support
