#include "Platform/Input/OwnPostLedger.hpp"

#include <chrono>

namespace morlane {

double OwnPostLedger::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void OwnPostLedger::prune(double now) {
    while (!entries_.empty() && (now - entries_.front().at > window || entries_.size() > capacity)) {
        entries_.pop_front();
    }
}

void OwnPostLedger::record(Kind kind, std::uint32_t code, bool press, double now) {
    MutexLock lock(mutex_);
    entries_.push_back({kind, code, press, now});
    prune(now);
}

bool OwnPostLedger::claim(Kind kind, std::uint32_t code, bool press, double now) {
    MutexLock lock(mutex_);
    prune(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->kind == kind && it->code == code && it->press == press && it->at <= now) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t OwnPostLedger::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

}  // namespace morlane
