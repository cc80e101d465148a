#pragma once

#include <cstdint>
#include <deque>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The keys and buttons this process posted in the last 250 ms, so that a watch on local
// input (the privacy curtain's key monitor, away mode) can tell the host's own events from the
// user's. One ledger is shared by the poster, which records, and every watcher, which claims.
// Each posted press or release is claimed at most once. Thread-safe: the poster records on the
// input queue, watchers claim from their own threads.
class OwnPostLedger {
public:
    enum class Kind { key, button };

    static constexpr double window = 0.25;  // seconds
    static constexpr std::size_t capacity = 4096;

    // Seconds of the steady clock: the clock that poster and watchers share unless a test
    // gives the poster another.
    static double now();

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
