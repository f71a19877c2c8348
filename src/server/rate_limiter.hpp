// Token-bucket rate limits keyed by a text (a user name, a client address): a small burst of
// attempts, then one more attempt each time a refill interval passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbra::server {

struct RatePolicy {
    double burst = 3;                   // attempts available at once; 0 turns the limit off
    double refill_per_second = 0.17;    // attempts regained per second
};

struct Admission {
    bool allowed = true;
    std::int64_t retry_after_ms = 0;  // when refused: time until the next attempt is possible
};

class RateLimiter {
public:
    RateLimiter(RatePolicy policy, std::function<std::int64_t()> now_ms);

    // Spends one attempt for `key` when one is available. Thread-safe.
    [[nodiscard]] Admission try_acquire(std::string_view key);
    // Whether an attempt for `key` is available now, without spending it. Thread-safe.
    [[nodiscard]] bool available(std::string_view key) const;
    // Gives `key` its whole burst again. Thread-safe.
    void forget(std::string_view key);

    // Keys held at most: past it the least recently used keys are forgotten.
    static constexpr std::size_t kMaxKeys = 65536;
    [[nodiscard]] std::size_t keys() const;

private:
    struct Bucket {
        double tokens;
        std::int64_t stamp_ms;
    };
    // Keys are kept as a hash of fixed size: a key's text (a name a client chose) never stays.
    using Key = std::array<std::uint8_t, 16>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    static Key key_of(std::string_view text);
    double refilled(const Bucket& b, std::int64_t now) const;
    void forget_full_buckets(std::int64_t now);
    void forget_oldest_half();

    RatePolicy policy_;
    std::function<std::int64_t()> now_ms_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Bucket, KeyHash> buckets_;
    // Past this many keys the map drops buckets that have refilled completely: they carry no
    // state a fresh bucket would not have.
    static constexpr std::size_t kPruneAbove = 4096;
    std::size_t prune_at_ = kPruneAbove;
};

}  // namespace nimbra::server
