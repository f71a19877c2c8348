/*
 * Writes each line to the sink unless the same text is already being counted within its window.
 * log() first closes every entry whose minute has passed, writing its count, and then either
 * counts a repeat or writes a new line. One mutex guards the map, and the destructor closes
 * whatever is left.
 */
#include "server/log_summary.hpp"

#include <fmt/format.h>

namespace nimbra::server {

LogSummary::LogSummary(Sink out, std::function<std::int64_t()> now_ms)
    : out_(std::move(out)), now_ms_(std::move(now_ms)) {}

LogSummary::~LogSummary() {
    for (const auto& [line, c] : counted_) close(line, c);
}

void LogSummary::close(const std::string& line, const Counted& c) {
    if (c.again > 0) out_(fmt::format("{} ({} more times within {} s)", line, c.again, kWindowMs / 1000));
}

void LogSummary::log(std::string_view line) {
    const std::int64_t now = now_ms_();
    std::lock_guard lock(mutex_);
    for (auto it = counted_.begin(); it != counted_.end();) {
        if (now - it->second.written_at < kWindowMs) {
            ++it;
            continue;
        }
        close(it->first, it->second);
        it = counted_.erase(it);
    }
    const std::string key(line);
    if (auto it = counted_.find(key); it != counted_.end()) {
        ++it->second.again;
        return;
    }
    // Once 64 lines are counted, a new line is still written, but nothing records it, so each
    // repeat of it is written as well.
    if (counted_.size() < kMaxCounted) counted_.emplace(key, Counted{now, 0});
    out_(line);
}

}  // namespace nimbra::server
