// ServerOptions: everything that shapes one running message server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "server/rate_limiter.hpp"

namespace nimbra::server {

inline constexpr std::size_t kMiB = 1024 * 1024;

// How much a client's connection may take of the server before anything is buffered.
struct ConnectionLimits {
    std::size_t max_head_bytes = 32 * 1024;     // request line and headers together (431 past it)
    std::size_t max_header_lines = 100;         // header fields of one request (431 past it)
    std::chrono::milliseconds head_timeout{10'000};   // a whole request head
    std::chrono::milliseconds idle_timeout{5'000};    // keep-alive wait for the next request
    std::chrono::milliseconds body_grace{10'000};     // a body's time on top of its byte rate
    std::size_t min_body_rate = 16 * 1024;            // bytes per second a body must keep up
    std::chrono::milliseconds write_stall{15'000};    // longest wait for a reply write to progress
    std::size_t requests_per_connection = 1000;
    std::size_t max_connections = 4096;               // open connections in total
    std::size_t max_connections_per_address = 256;
    // Reply bodies built and not yet taken by their readers, over all connections: a reader that
    // reads slowly, or not at all, holds its reply whole until then. Past it, a reply longer than
    // kAlwaysSentReply is answered with 503 instead.
    std::size_t max_reply_bytes_held = 24 * kMiB;
};

// A reply body this short always goes out (errors among them), whatever the others hold.
inline constexpr std::size_t kAlwaysSentReply = 16 * 1024;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port (see MessageServer::port)
    // Both set: HTTPS with this certificate chain and private key (PEM files).
    std::string tls_cert;
    std::string tls_key;

    std::size_t attachment_limit = 100 * kMiB;  // larger uploads get 413
    // Where an upload's body is written while it arrives (as a file without a name): the data
    // folder, so that it is on the disk that takes the attachment; the system's temporary
    // folder when empty.
    std::string spool_folder;
    // Key uploads, message posts and acknowledgements, which carry up to a thousand entries.
    std::size_t json_limit = 1 * kMiB;
    // Every other request: sign-in, registration and enrolment carry a few short texts (names of
    // at most 64 and 128 bytes, passwords of at most 1024, keys and signatures of under 100),
    // which fit even with every byte escaped; requests without a body take no more.
    std::size_t small_body_limit = 8 * 1024;
    std::size_t queue_page = 100;               // envelopes per GET "/v1/messages"
    std::size_t queue_page_bytes = 4 * kMiB;    // envelope text per page (one envelope at least)
    // Per recipient device; a POST's envelopes for a device they would take past either are
    // dropped (the reply names the device), and the POST gets 507 when that is every device.
    std::size_t queue_envelopes = 10000;
    std::size_t queue_bytes = 256 * kMiB;
    // Attachment bytes per account, stored and announced by uploads still arriving together.
    std::size_t attachment_quota = 1024 * kMiB;
    // Free space on the spool folder's file system (the data folder's) kept for the database:
    // an upload is refused from its head when it, with the uploads in flight, could take the
    // space below it, so that attachments never stop messaging.
    std::size_t disk_reserve = 256 * kMiB;
    std::int64_t attachment_retention_ms = 30LL * 24 * 3600 * 1000;
    std::int64_t attachment_sweep_ms = 10 * 60 * 1000;    // how often retention is applied
    std::size_t max_envelopes_per_post = 1000;
    std::size_t max_keys_per_upload = 1000;
    // Unclaimed one-time keys one device holds; an upload that would pass it gets 507. A client
    // publishes 50 at enrolment.
    std::size_t max_one_time_keys = 1000;
    std::int64_t account_token_ttl_ms = 5 * 60 * 1000;

    // Login attempts per user name and client address together, and registrations per client
    // address; the defaults follow common homeserver practice (a burst of three, then about one
    // attempt every six seconds). Counting per name alone would let anyone lock a user out.
    RatePolicy login_limit{};
    RatePolicy register_limit{};
    // Login attempts per client address, whatever the names tried.
    RatePolicy login_address_limit{30, 0.5};

    // Minimal is for tests only: it makes stored password hashes cheap to attack.
    PasswordCost password_cost = PasswordCost::Interactive;
    // Password hashes computed at once, and sign-ins and registrations waiting for one (each at
    // most `hashing_wait`); past them the request gets 503 at once. Together at most half of
    // `threads`, so that the other half is always free for everything else. Each check of a
    // stored interactive-cost hash takes 64 MiB while it runs, so the slots are what bounds the
    // memory hashing takes: one slot keeps it at 64 MiB, and since clean addresses go first a
    // real user's sign-in still waits for at most about one hash.
    std::size_t hashing_slots = 1;
    std::size_t hashing_waiters = 16;
    std::chrono::milliseconds hashing_wait{5'000};

    int threads = 64;  // requests that may wait for a hash or a commit, served at once
    ConnectionLimits connections{};
    bool log_requests = false;

    // Unix milliseconds; the system clock when empty.
    std::function<std::int64_t()> now_ms;
    // One line without a final line break; standard error when empty. Never given a secret.
    std::function<void(std::string_view)> log;
};

}  // namespace nimbra::server
