// LogSummary: the server's log, in which a line that comes again and again (the same failure for
// every request on a full disk) is written once a minute with a count instead of each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbra::server {

class LogSummary {
public:
    using Sink = std::function<void(std::string_view)>;
    // Lines go to `out`; `now_ms` times them.
    LogSummary(Sink out, std::function<std::int64_t()> now_ms);
    // Writes the counts still open.
    ~LogSummary();
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // Writes `line`, unless the same line was written within the last minute: then it is only
    // counted, and the count is written with the line once that minute is over (at the next
    // line logged) or when the summary goes.
    void log(std::string_view line);

    static constexpr std::int64_t kWindowMs = 60'000;
    // Lines counted at once; past them a new line is written without being counted.
    static constexpr std::size_t kMaxCounted = 64;

private:
    struct Counted {
        std::int64_t written_at = 0;
        std::size_t again = 0;  // times it came since it was written
    };
    // Writes the count of `line` when it came again, and forgets it.
    void close(const std::string& line, const Counted& c);

    Sink out_;
    std::function<std::int64_t()> now_ms_;
    std::mutex mutex_;
    std::unordered_map<std::string, Counted> counted_;
};

}  // namespace nimbra::server
