/*
 * Holds one token bucket per hashed key in a map guarded by a mutex. try_acquire refills a bucket
 * by the time since its stamp, then either spends a token or reports the wait; available() looks
 * without spending. Only try_acquire prunes the map: first it drops full buckets, then the older
 * half by stamp, and afterwards it moves the prune mark.
 */
#include "server/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "crypto/primitives.hpp"

namespace nimbra::server {

std::size_t RateLimiter::KeyHash::operator()(const Key& k) const noexcept {
    // The key bytes are already digest output, so taking the first of them as the hash spreads
    // keys without hashing again.
    std::size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

std::size_t RateLimiter::keys() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

void RateLimiter::forget_oldest_half() {
    std::vector<std::int64_t> stamps;
    stamps.reserve(buckets_.size());
    for (const auto& kv : buckets_) stamps.push_back(kv.second.stamp_ms);
    auto middle = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() / 2);
    std::nth_element(stamps.begin(), middle, stamps.end());
    // Buckets stamped before the median stamp go: stamps 1, 2, 3 and 4 give a cut of 3 and keep
    // the buckets stamped 3 and 4.
    const std::int64_t cut = *middle;
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.stamp_ms < cut; });
    // Many equal stamps (one burst within a millisecond): drop arbitrary ones down to half.
    for (auto it = buckets_.begin(); it != buckets_.end() && buckets_.size() > kMaxKeys / 2;)
        it = buckets_.erase(it);
}

RateLimiter::RateLimiter(RatePolicy policy, std::function<std::int64_t()> now_ms)
    : policy_(policy), now_ms_(std::move(now_ms)) {}

RateLimiter::Key RateLimiter::key_of(std::string_view text) {
    const auto digest = hash256(text);
    Key k{};
    std::memcpy(k.data(), digest.data(), k.size());
    return k;
}

bool RateLimiter::available(std::string_view key) const {
    if (policy_.burst <= 0) return true;
    const Key k = key_of(key);
    const std::int64_t now = now_ms_();
    std::lock_guard lock(mutex_);
    const auto it = buckets_.find(k);
    return it == buckets_.end() || refilled(it->second, now) >= 1.0;
}

void RateLimiter::forget(std::string_view key) {
    const Key k = key_of(key);
    std::lock_guard lock(mutex_);
    buckets_.erase(k);
}

double RateLimiter::refilled(const Bucket& b, std::int64_t now) const {
    // A clock that went back gives no refill rather than a negative one, and the cap at burst
    // keeps a long idle time from banking more than one burst.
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
        if (buckets_.size() > kMaxKeys / 4 * 3) forget_oldest_half();
        // Doubling the mark keeps the cost of pruning constant per attempt on average.
        prune_at_ = std::min(kMaxKeys, std::max(kPruneAbove, 2 * buckets_.size()));
    }
    // A new key starts with a full burst, so with burst at 1 or more its first attempt is allowed.
    Bucket& b = buckets_.try_emplace(key_of(key), Bucket{policy_.burst, now}).first->second;
    b.tokens = refilled(b, now);
    b.stamp_ms = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return {};
    }
    if (policy_.refill_per_second <= 0) return {false, INT64_MAX};
    const double wait_s = (1.0 - b.tokens) / policy_.refill_per_second;
    // With 0 tokens at 0.17 per second the wait is 1 / 0.17 = 5.88 s, which rounds up to 5883 ms,
    // so a retry made then finds a whole token.
    return {false, static_cast<std::int64_t>(std::ceil(wait_s * 1000.0))};
}

}  // namespace nimbra::server
