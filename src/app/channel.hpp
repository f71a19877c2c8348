// Unbounded first-in-first-out channels between the GUI thread and the network worker.
//
// make_channel<T>() gives one Sender and one Receiver over a shared queue. A send never blocks;
// a value sent after the Receiver is gone is dropped (send reports it). try_recv never waits and
// tells an empty channel from a closed one (empty and every Sender gone); recv blocks until a
// value arrives or the channel is closed. Both ends are move-only; destroying an end closes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace nimbra {

namespace channel_detail {
template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool receiver_alive = true;
    bool sender_alive = true;
};
}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Queues `value`; false (and the value is released) when the receiving end is gone.
    bool send(T value) const {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->ready.notify_one();
        return true;
    }

    [[nodiscard]] bool valid() const { return static_cast<bool>(shared_); }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
    void close() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->sender_alive = false;
        }
        shared_->ready.notify_all();
        shared_.reset();
    }
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// What try_recv found when it has no value.
enum class RecvStatus : unsigned char { Empty, Closed };

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest queued value, or Empty / Closed, without waiting. Values queued before the
    // sender went away are still handed out before Closed.
    std::variant<T, RecvStatus> try_recv() const {
        if (!shared_) return RecvStatus::Closed;
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty()) {
            T v = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return v;
        }
        return shared_->sender_alive ? RecvStatus::Empty : RecvStatus::Closed;
    }

    // Blocks for the next value; nullopt once the channel is empty and closed.
    std::optional<T> recv() const {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || !shared_->sender_alive; });
        if (shared_->queue.empty()) return std::nullopt;
        T v = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return v;
    }

    [[nodiscard]] bool valid() const { return static_cast<bool>(shared_); }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue);  // released outside the lock
        }
        shared_.reset();
    }
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace nimbra
