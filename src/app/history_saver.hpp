// HistorySaver: writes the history off the GUI thread. The frame hands over the newest history
// and goes on; one save runs at a time on the saver's own thread, and a history handed over
// while one runs waits in a single slot, where a newer one replaces it (a burst of messages costs
// one save after the running one, of the newest history). The exit waits for the last save.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "app/history.hpp"

namespace nimbra {

class HistorySaver {
  public:
    // What one save does: write `history` as `user_name`'s history file; the error is the text
    // the status line shows after "błąd: ".
    using Sink = std::function<tl::expected<void, std::string>(const std::string& user_name,
                                                               const HistorySnapshot& history)>;

    // The sink defaults to the sealed history file (write_history_file). The thread starts with
    // the first save.
    explicit HistorySaver(Sink sink = default_sink());
    // Waits for the pending and the running save, then ends the thread.
    ~HistorySaver();
    HistorySaver(const HistorySaver&) = delete;
    HistorySaver& operator=(const HistorySaver&) = delete;

    // Hands `history` over to be written under `user_name`, replacing a history handed over
    // before that has not started yet. Never waits for a save.
    void submit(std::string user_name, HistorySnapshot history);

    // Waits until no save is pending or running.
    void wait_idle();

    // The error of the latest save when it failed, once; none when the latest save succeeded
    // (a newer history was written after all) or its failure was taken already.
    [[nodiscard]] std::optional<std::string> take_failure();

  private:
    struct Job {
        std::string user_name;
        HistorySnapshot history;
    };

    static Sink default_sink();
    void run();
    // Keeps the outcome of the latest save; under the lock.
    void record(tl::expected<void, std::string> saved);

    Sink sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Job> pending_;
    bool running_ = false;
    bool stopping_ = false;
    std::optional<std::string> failure_;
    std::thread thread_;
};

}  // namespace nimbra
