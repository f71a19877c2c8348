// ServerOptions: everything that shapes one running message server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "server/rate_limiter.hpp"

namespace nimbra::server {

inline constexpr std::size_t kMiB = 1024 * 1024;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port (see MessageServer::port)
    // Both set: HTTPS with this certificate chain and private key (PEM files).
    std::string tls_cert;
    std::string tls_key;

    std::size_t attachment_limit = 100 * kMiB;  // larger uploads get 413
    std::size_t json_limit = 1 * kMiB;          // every other request body
    std::size_t queue_page = 100;               // envelopes per GET "/v1/messages"
    std::size_t max_envelopes_per_post = 1000;
    std::size_t max_keys_per_upload = 1000;
    std::int64_t account_token_ttl_ms = 5 * 60 * 1000;

    // Login attempts per user name and registrations per client address; the defaults follow
    // common homeserver practice (a burst of three, then about one attempt every six seconds).
    RatePolicy login_limit{};
    RatePolicy register_limit{};

    // Minimal is for tests only: it makes stored password hashes cheap to attack.
    PasswordCost password_cost = PasswordCost::Interactive;

    int threads = 64;  // concurrent connections served
    bool log_requests = false;

    // Unix milliseconds; the system clock when empty.
    std::function<std::int64_t()> now_ms;
    // One line without a final line break; standard error when empty. Never given a secret.
    std::function<void(std::string_view)> log;
};

}  // namespace nimbra::server
