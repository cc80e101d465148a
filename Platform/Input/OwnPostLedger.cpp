/*
 * Keeps recent posts in one queue where a claim only sets the watcher's token bit, leaving the
 * entry for others until record or claim prunes it for age or overflow.
 */
#include "Platform/Input/OwnPostLedger.hpp"

#include <chrono>

namespace morlane {

double OwnPostLedger::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::shared_ptr<OwnPostLedger>& OwnPostLedger::process() {
    static const auto ledger = std::make_shared<OwnPostLedger>();
    return ledger;
}

void OwnPostLedger::prune(double now) {
    while (!entries_.empty() && (now - entries_.front().at > window || entries_.size() > capacity)) {
        entries_.pop_front();
    }
}

void OwnPostLedger::record(Kind kind, std::uint32_t code, bool press, double now) {
    MutexLock lock(mutex_);
    // Motion is normalized to code 0 and pressed, as claim does with its arguments, or the two
    // would not compare equal.
    entries_.push_back({kind, kind == Kind::motion ? 0 : code, kind == Kind::motion || press, now, 0});
    prune(now);
}

OwnPostLedger::Watcher OwnPostLedger::watcher() {
    MutexLock lock(mutex_);
    const Watcher token = watchers_;
    // Stops at 31: the 32nd watcher and later ones get token 31 and share its claim bit.
    if (watchers_ + 1 < maxWatchers) ++watchers_;
    return token;
}

bool OwnPostLedger::claim(Watcher watcher, Kind kind, std::uint32_t code, bool press, double now) {
    MutexLock lock(mutex_);
    prune(now);
    if (kind == Kind::motion) {
        code = 0;
        press = true;
    }
    const std::uint32_t bit = 1u << (watcher % maxWatchers);
    for (auto& entry : entries_) {
        // The oldest unclaimed match wins, so two posts of one key answer two events; a post later
        // than `now` is skipped.
        if (entry.kind == kind && entry.code == code && entry.press == press && entry.at <= now &&
            (entry.claimedBy & bit) == 0) {
            entry.claimedBy |= bit;
            return true;
        }
    }
    return false;
}

std::size_t OwnPostLedger::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

std::size_t OwnPostLedger::watchers() const {
    MutexLock lock(mutex_);
    return watchers_;
}

}  // namespace morlane
