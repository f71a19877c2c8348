#include "server/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra::server {
namespace {

}  // namespace

RateLimiter::RateLimiter(RatePolicy policy, std::function<std::int64_t()> now_ms)
    : policy_(policy), now_ms_(std::move(now_ms)) {}

double RateLimiter::refilled(const Bucket& b, std::int64_t now) const {
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, now - b.stamp_ms)) / 1000.0;
    return std::min(policy_.burst, b.tokens + elapsed * policy_.refill_per_second);
}

void RateLimiter::forget_full_buckets(std::int64_t now) {
    std::erase_if(buckets_, [&](const auto& kv) { return refilled(kv.second, now) >= policy_.burst; });
}

Admission RateLimiter::try_acquire(std::string_view key) {
    if (policy_.burst <= 0) return {};
    const std::int64_t now = now_ms_();
    std::lock_guard lock(mutex_);
    if (buckets_.size() > prune_at_) {
        forget_full_buckets(now);
        // Doubling the mark keeps the cost of pruning constant per attempt on average.
        prune_at_ = std::max(kPruneAbove, 2 * buckets_.size());
    }
    Bucket& b = buckets_.try_emplace(std::string(key), Bucket{policy_.burst, now}).first->second;
    b.tokens = refilled(b, now);
    b.stamp_ms = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return {};
    }
    if (policy_.refill_per_second <= 0) return {false, INT64_MAX};
    const double wait_s = (1.0 - b.tokens) / policy_.refill_per_second;
    return {false, static_cast<std::int64_t>(std::ceil(wait_s * 1000.0))};
}

}  // namespace nimbra::server
