// MessageServer: the message server on HTTP (or HTTPS), runnable inside another program. Tests and
// benchmarks start it on port 0 and ask for the port it bound; nimbra-server runs one until a
// signal arrives.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "server/options.hpp"
#include "server/store.hpp"

namespace nimbra::server {

class MessageServer {
public:
    // Binds options.host:options.port (0: any free port) and starts serving on threads of its
    // own. Fails with a text when the address cannot be bound or the TLS files do not load.
    [[nodiscard]] static tl::expected<std::unique_ptr<MessageServer>, std::string> start(
        std::unique_ptr<Store> store, ServerOptions options);

    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;
    ~MessageServer();  // stops

    [[nodiscard]] int port() const;
    // "http://" or "https://", the host and the bound port.
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] Store& store();

    // Stops accepting and closes every connection, whatever its clients do; handlers already
    // running finish first, queued ones never start. Joins the threads. Idempotent.
    // With a `grace`, first closes only the connections waiting for a request head (or the rest
    // of one), and gives the requests whose head has come up to `grace` to be finished and
    // answered (a message post's reply after its commit included), each connection closing after
    // its reply.
    void stop(std::chrono::milliseconds grace = {});

    struct Impl;

private:
    explicit MessageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::server
