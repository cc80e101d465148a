/*
 * Keeps one entry per reason and compares the clock with its last admitted time.
 */
#include "Foundation/LogPace.hpp"

namespace morlane {

std::optional<std::uint64_t> LogPace::admit(std::string_view reason) {
    const auto now = clock_.uptime();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(reason);
    if (found == entries_.end()) {
        entries_.emplace(std::string(reason), Entry{now, 0});
        return 0;
    }
    Entry& entry = found->second;
    // Uptime is read before locking, so the difference can be negative; that too holds the event
    // back.
    if (now - entry.written < interval_) {
        ++entry.heldBack;
        return std::nullopt;
    }
    const std::uint64_t heldBack = entry.heldBack;
    entry = Entry{now, 0};
    return heldBack;
}

}  // namespace morlane
