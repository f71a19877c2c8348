#include "server/hashing_queue.hpp"

#include <algorithm>

namespace nimbra::server {

HashingQueue::HashingQueue(std::size_t slots, std::size_t waiters,
                           std::chrono::milliseconds max_wait)
    : slots_(std::max<std::size_t>(1, slots)),
      max_waiters_(waiters),
      max_wait_(max_wait),
      free_(slots_) {}

std::optional<HashingQueue::Slot> HashingQueue::acquire(HashingLine line) {
    std::unique_lock lock(mutex_);
    // A free slot is taken at once unless someone who goes first is already waiting.
    const bool ahead = !clean_.empty() || (line == HashingLine::RecentlyFailing && !failing_.empty());
    if (free_ > 0 && !ahead) {
        --free_;
        return Slot(*this);
    }
    if (waiting() >= max_waiters_) {
        if (line == HashingLine::RecentlyFailing || failing_.empty()) return std::nullopt;
        failing_.back()->refused = true;
        failing_.pop_back();
        changed_.notify_all();
    }
    Waiter me{line};
    auto& mine = line == HashingLine::Clean ? clean_ : failing_;
    const auto place = mine.insert(mine.end(), &me);
    const bool decided = changed_.wait_for(lock, max_wait_, [&] { return me.granted || me.refused; });
    if (me.granted) return Slot(*this);
    if (!decided) mine.erase(place);
    return std::nullopt;
}

std::size_t HashingQueue::waiting_now() {
    std::lock_guard lock(mutex_);
    return waiting();
}

void HashingQueue::release() {
    std::lock_guard lock(mutex_);
    auto& next = !clean_.empty() ? clean_ : failing_;
    if (next.empty()) {
        ++free_;
        return;
    }
    // The slot passes straight to the first waiter, so a newcomer cannot take it in between.
    next.front()->granted = true;
    next.pop_front();
    changed_.notify_all();
}

}  // namespace nimbra::server
