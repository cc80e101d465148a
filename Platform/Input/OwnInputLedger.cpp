/*
 * Matches presses a monitor sees against posted ones in a mutex-guarded queue, removing an entry
 * once it is claimed.
 */
#include "Platform/Input/OwnInputLedger.hpp"

namespace morlane {

void OwnInputLedger::record(Kind kind, std::uint32_t code, std::chrono::steady_clock::time_point at) {
    MutexLock lock(mutex_);
    while (!entries_.empty() && at - entries_.front().at > horizon) entries_.pop_front();
    entries_.push_back({kind, code, at});
}

bool OwnInputLedger::claim(Kind kind, std::uint32_t code, std::chrono::steady_clock::time_point at) {
    MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->kind != kind || it->code != code) continue;
        // Needed because claim drops no stale entries itself: a post 251 ms old is skipped, one
        // exactly 250 ms old matches.
        if (it->at > at || at - it->at > horizon) continue;
        entries_.erase(it);
        return true;
    }
    return false;
}

}  // namespace morlane
