#pragma once

#include <cstdint>
#include <deque>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The keys and buttons this process posted in the last 250 ms, so that a watch on local
// input (the privacy curtain, away mode) can tell the host's own events from the user's.
// Each posted press or release is claimed at most once. Thread-safe.
class OwnPostLedger {
public:
    enum class Kind { key, button };

    static constexpr double window = 0.25;  // seconds
    static constexpr std::size_t capacity = 4096;

    // `now` is seconds of a monotonic clock (the same one the watcher uses).
    void record(Kind kind, std::uint32_t code, bool press, double now);
    // True, and forgets the entry, when a matching post was recorded within the window.
    bool claim(Kind kind, std::uint32_t code, bool press, double now);
    std::size_t size() const;

private:
    struct Entry {
        Kind kind;
        std::uint32_t code;
        bool press;
        double at;
    };
    void prune(double now) MORLANE_REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::deque<Entry> entries_ MORLANE_GUARDED_BY(mutex_);
};

}  // namespace morlane
