#include "app/history_saver.hpp"

#include <system_error>
#include <utility>

namespace nimbra {

HistorySaver::Sink HistorySaver::default_sink() {
    return [](const std::string& user_name, const HistorySnapshot& history) {
        return write_history_file(user_name, history);
    };
}

HistorySaver::HistorySaver(Sink sink) : sink_(std::move(sink)) {}

HistorySaver::~HistorySaver() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HistorySaver::submit(std::string user_name, HistorySnapshot history) {
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(Job{std::move(user_name), std::move(history)});
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to be had: this save runs here, as every save once did.
            }
        }
    }
    if (thread_.joinable()) {
        changed_.notify_all();
        return;
    }
    std::optional<Job> job;
    {
        std::lock_guard lock(mutex_);
        job.swap(pending_);
    }
    if (!job) return;
    auto saved = sink_(job->user_name, job->history);
    std::lock_guard lock(mutex_);
    record(std::move(saved));
}

void HistorySaver::record(tl::expected<void, std::string> saved) {
    if (saved) {
        failure_.reset();
    } else {
        failure_ = std::move(saved.error());
    }
}

void HistorySaver::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_ && (!pending_ || !thread_.joinable()); });
}

std::optional<std::string> HistorySaver::take_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
}

void HistorySaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The last history handed over is written even when the saver is being ended.
        changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
        if (!pending_) return;
        Job job = std::move(*pending_);
        pending_.reset();
        running_ = true;
        lock.unlock();
        auto saved = sink_(job.user_name, job.history);
        // The records are released here, off the GUI thread, when this was their last holder.
        job = Job{};
        lock.lock();
        running_ = false;
        record(std::move(saved));
        changed_.notify_all();
    }
}

}  // namespace nimbra
