// HashingQueue: admission to password hashing (Argon2id in registration and login).
//
// Each hash takes tens of MiB and tens of milliseconds, so only a few run at once. A request
// that finds them all busy may wait, but only while the waiting line is short: past it the
// request is refused at once (the caller answers 503), so that a storm of sign-in attempts
// holds a bounded number of worker threads and every other request keeps its threads.
//
// Fairness: waiters are served in two lines. Clients whose recent attempts failed (see
// Api::login) wait in the second line and get a slot only when nobody waits in the first; a
// client of the first line who finds the waiting line full takes the place of the newest
// waiter of the second line, which is refused. A guessing storm from many addresses therefore
// competes only with itself once each of its addresses has failed, while a user who has not
// been failing still gets through within about one hash's time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace nimbra::server {

enum class HashingLine : std::uint8_t { Clean, RecentlyFailing };

class HashingQueue {
public:
    // `slots` hashes at once (at least one), `waiters` requests waiting at most, each for at
    // most `max_wait`.
    HashingQueue(std::size_t slots, std::size_t waiters, std::chrono::milliseconds max_wait);

    // A slot held until destroyed.
    class Slot {
    public:
        explicit Slot(HashingQueue& q) : queue_(&q) {}
        Slot(Slot&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (queue_) queue_->release();
        }

    private:
        HashingQueue* queue_;
    };

    // A slot, after waiting in `line` when none is free; nothing when the waiting line is full
    // (or this request's place in it was given to a clean one) or the wait took too long.
    [[nodiscard]] std::optional<Slot> acquire(HashingLine line);

    // Requests waiting now (for monitoring and tests).
    [[nodiscard]] std::size_t waiting_now();

private:
    struct Waiter {
        HashingLine line;
        bool granted = false;
        bool refused = false;
    };
    void release();
    std::size_t waiting() const { return clean_.size() + failing_.size(); }

    const std::size_t slots_;
    const std::size_t max_waiters_;
    const std::chrono::milliseconds max_wait_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;
    std::list<Waiter*> clean_;    // oldest first
    std::list<Waiter*> failing_;  // oldest first
};

}  // namespace nimbra::server
