// Api: the request table of the message server and its handlers, independent of the HTTP library.
// The HTTP layer (http_server.*) asks `lookup` before it reads a body and `handle` once it has.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/hashing_queue.hpp"
#include "server/log_summary.hpp"
#include "server/options.hpp"
#include "server/rate_limiter.hpp"
#include "server/store.hpp"

namespace nimbra::server {

// The bytes of reply bodies built and held for their readers, over all connections (see
// ConnectionLimits::max_reply_bytes_held).
class ReplyBudget {
public:
    explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Some of the budget, given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(Share&& o) noexcept
            : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
        Share& operator=(Share&& o) noexcept {
            std::swap(budget_, o.budget_);
            std::swap(bytes_, o.bytes_);
            return *this;
        }
        ~Share() {
            if (budget_) budget_->held_.fetch_sub(bytes_);
        }

    private:
        friend class ReplyBudget;
        Share(ReplyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
        ReplyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // A share of `bytes`, or nothing when it would take the budget past its limit; a body of at
    // most kAlwaysSentReply always gets one.
    [[nodiscard]] std::optional<Share> hold(std::size_t bytes) {
        std::size_t held = held_.load();
        do {
            if (bytes > kAlwaysSentReply && held + bytes > limit_) return std::nullopt;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        return Share(*this, bytes);
    }

    // A share of as much of `bytes` as there is room for (nothing at all when it is full).
    [[nodiscard]] Share hold_up_to(std::size_t bytes) {
        std::size_t held = held_.load();
        std::size_t take = 0;
        do {
            take = std::min(bytes, limit_ - std::min(held, limit_));
        } while (!held_.compare_exchange_weak(held, held + take));
        return Share(*this, take);
    }
    [[nodiscard]] std::size_t bytes(const Share& s) const { return s.bytes_; }

private:
    std::atomic<std::size_t> held_{0};
    std::size_t limit_;
};

struct ApiRequest {
    std::string_view method;         // "GET", "POST", "PUT", ...
    std::string_view path;           // percent-decoded, without the query
    std::string authorization;       // the "Authorization" header, empty when absent
    std::string_view body;
    std::string_view remote_addr;    // the client's address, for per-address limits
    // The body length the head announces (0 without one): limits and quotas that the length
    // alone decides are applied before any body byte is read.
    std::size_t content_length = 0;
    // Set when the body was kept in a file as it arrived (an upload) instead of in `body`, which
    // is then empty: a reader of its `content_length` bytes.
    PieceSource read_body;
};

struct ApiResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Set for a reply sent in pieces instead of `body`: its length, and a reader of the piece at
    // an offset (at most the given length; empty or an error ends the reply early).
    std::size_t stream_length = 0;
    std::function<StoreResult<std::string>(std::size_t offset, std::size_t length)> stream;
};

// What is known of a request from its method and path alone.
struct RouteLookup {
    int status = 200;             // 200 when a route matches, else 404 or 405
    std::size_t body_limit = 0;   // largest body the route takes
    bool body_to_file = false;    // the body is raw bytes, kept in a file as it arrives
    bool needs_token = false;     // the caller must be a signed-in device
    bool waits_long = false;      // the handler may wait for password hashing or a commit
    std::string allow;            // for 405: the methods the path takes, e.g. "GET, POST"
};

class Api {
public:
    Api(Store& store, ServerOptions options);

    [[nodiscard]] RouteLookup lookup(std::string_view method, std::string_view path) const;
    // Runs the request whole: route, body limit, token, handler. Never throws for bad input.
    // Waits for the reply, also for one that waits for a commit.
    [[nodiscard]] ApiResponse handle(const ApiRequest& request);
    // The same with the caller already authorized by `authorize` (the HTTP layer checks the
    // token from the head, before it reads a body).
    [[nodiscard]] ApiResponse handle(const ApiRequest& request, std::optional<DeviceAuth> device);
    // Gets the reply.
    using Reply = std::function<void(ApiResponse)>;
    // The same without waiting: `done` gets the reply once, before this returns or, for a
    // request that waits for its commit (a message post), later from the store's completion
    // executor, with no thread held meanwhile. Nothing of `request` is used after the return.
    void handle(const ApiRequest& request, std::optional<DeviceAuth> device, Reply done);
    // The token check of the request's route: the calling device (none for an open route), or
    // the refusal. Needs the head only.
    [[nodiscard]] tl::expected<std::optional<DeviceAuth>, ApiResponse> authorize(
        const ApiRequest& request);

    // The token of an "Authorization" header ("Bearer", any case, then the token), when it has
    // one of the right form; nothing else is known of it then.
    [[nodiscard]] static std::optional<std::string_view> bearer_token(std::string_view header);

    // The reply for a refused request: {"error": text}.
    [[nodiscard]] static ApiResponse error(int status, std::string_view text);
    // The reply for a long reply that the reply budget has no room for.
    [[nodiscard]] static ApiResponse replies_waiting();
    // What reply bodies held for their readers may take; the HTTP layer holds each body's share
    // until its reader has taken it.
    [[nodiscard]] ReplyBudget& replies() { return replies_; }

    [[nodiscard]] std::int64_t now() const { return options_.now_ms(); }
    // A line for the log; one that keeps coming is summarised (see LogSummary).
    void log(std::string_view line) const { log_.log(line); }
    // A line for the log written each time (the request log, which is one line per request).
    void log_each(std::string_view line) const { options_.log(line); }
    [[nodiscard]] const ServerOptions& options() const { return options_; }

    struct Route;
    struct Call {
        const ApiRequest& request;
        std::string_view param;     // the path's last part for routes that take one
        const DeviceAuth* device;   // the caller, for routes that need a token
    };

private:
    ApiResponse health(const Call& c);
    ApiResponse register_account(const Call& c);
    ApiResponse login(const Call& c);
    ApiResponse enroll_device(const Call& c);
    ApiResponse list_devices(const Call& c);
    ApiResponse upload_one_time_keys(const Call& c);
    ApiResponse list_users(const Call& c);
    ApiResponse get_user(const Call& c);
    ApiResponse claim_bundle(const Call& c);
    void post_messages(const Call& c, Reply done);
    ApiResponse get_messages(const Call& c);
    void ack_messages(const Call& c, Reply done);
    ApiResponse post_attachment(const Call& c);
    ApiResponse get_attachment(const Call& c);

    // Checks a route makes on the head alone, with the caller known: the refusal, if any.
    std::optional<ApiResponse> attachment_fits(const ApiRequest& request, DeviceAuth& device);

    ApiResponse store_failure(const StoreError& e) const;
    // The reply to a message post once its envelopes are queued, or not.
    ApiResponse queued_reply(const StoreResult<std::vector<Uuid>>& queued,
                             const std::vector<OutgoingItem>& items) const;
    // Password hashing and checking run in the hashing queue, in the line of the client's
    // address: f's result, or nothing when the queue is full.
    template <typename F>
    auto with_hashing_slot(std::string_view address, F&& f) -> std::optional<decltype(f())>;
    const std::string& dummy_password_hash();

    static const std::vector<Route>& routes();
    struct Match {
        const Route* route = nullptr;
        std::string_view param;
        RouteLookup lookup;
    };
    Match match(std::string_view method, std::string_view path) const;

    Store& store_;
    ServerOptions options_;
    mutable LogSummary log_;
    ReplyBudget replies_;
    // Deletes attachments past their retention, at most once per sweep interval.
    void sweep_attachments();

    RateLimiter login_limiter_;          // per user name and client address together
    RateLimiter login_address_limiter_;  // per client address, whatever the name
    RateLimiter register_limiter_;
    // Addresses whose recent sign-in failed: one failure spends the only attempt, which comes
    // back after a few minutes or with a successful sign-in. They wait in the hashing queue's
    // second line.
    RateLimiter recent_failures_;
    std::atomic<std::int64_t> next_sweep_ms_{0};
    // The announced lengths of the uploads between their head and their end, per account and
    // in all; shared with the holds that let go of them.
    struct UploadsInFlight {
        std::mutex mutex;
        std::unordered_map<Uuid, std::size_t> by_account;
        std::size_t total = 0;
    };
    std::shared_ptr<UploadsInFlight> uploads_ = std::make_shared<UploadsInFlight>();
    HashingQueue hashing_;
    std::once_flag dummy_once_;
    std::string dummy_hash_;
};

}  // namespace nimbra::server
