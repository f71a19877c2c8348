// The connection layer under httplib's request handling.
//
// httplib alone gives every connection a thread for its whole life: a client that trickles its
// request head, or just keeps an idle connection open, holds one of the threads, and a few
// dozen such clients stop the server from answering anyone. Here connections live in one
// polling thread while they wait for the next request: the request head is collected there,
// within a size, line-count and time limit, and only a complete head is handed to a worker
// thread, which runs httplib's request processing on it. After the reply the connection goes
// back to the poller (or is closed: see ConnectionState::reusable).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "server/options.hpp"

namespace nimbra::server {

// What the request handlers tell the connection layer about the request being served. Reached
// through `current_connection()` from the handlers, which run on the serving thread.
struct ConnectionState {
    // Set once the request's body is known to be consumed whole (or it has none). A request
    // whose body was left unread leaves its bytes in the stream, where they would be taken for
    // the next request: the connection is then closed after the reply.
    bool reusable = false;
    // Resets the read deadline for a body of `length` bytes, from now.
    std::function<void(std::size_t length)> expect_body;
};

// The state of the request this thread is serving, or nullptr outside of one.
ConnectionState* current_connection();

// Runs the connection layer for `server` (an httplib::Server or SSLServer whose
// process_and_close_socket is overridden to call `adopt`).
class ConnectionHub {
public:
    // `serve` runs httplib's processing of one request; `tls` is null for plain HTTP.
    using ServeRequest = std::function<bool(httplib::Stream& stream, bool last_request,
                                            bool& connection_closed)>;
    ConnectionHub(ConnectionLimits limits, SSL_CTX* tls, ServeRequest serve,
                  std::function<void(std::function<void()>)> run_on_worker);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // Takes over a freshly accepted socket (closes it when over a connection cap or stopping).
    void adopt(socket_t sock);
    // Closes every waiting connection, makes serving threads give up their waits and refuses
    // new connections. Idempotent.
    void stop();
    [[nodiscard]] bool stopping() const;
    [[nodiscard]] std::size_t open_connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::server
