#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The keys and buttons this process posted in the last 250 ms, so that a watch on local
// input (the privacy curtain's key monitor, away mode) can tell the host's own events from the
// user's. One ledger is shared by the poster, which records, and every watcher, which claims.
// Each watcher takes its own token and claims each posted event at most once for itself, so two
// watchers of the same stream both see every post. Pointer motion is recorded without a code:
// every posted move is one motion. Thread-safe: the poster records on the input queue, watchers
// claim from their own threads.
class OwnPostLedger {
public:
    enum class Kind { key, button, motion };
    using Watcher = unsigned;

    static constexpr std::size_t maxWatchers = 32;

    static constexpr double window = 0.25;  // seconds
    static constexpr std::size_t capacity = 4096;

    // Seconds of the steady clock: the clock that poster and watchers share unless a test
    // gives the poster another.
    static double now();
    // The process's one ledger: every poster and watcher of this process's own display shares it
    // unless a test gives it another.
    static const std::shared_ptr<OwnPostLedger>& process();

    // `now` is seconds of a monotonic clock (the same one the watcher uses).
    void record(Kind kind, std::uint32_t code, bool press, double now);
    // A new watcher's token (at most `maxWatchers`; later ones share the last token).
    Watcher watcher();
    // True, and marks the entry used for this watcher, when a matching post was recorded within
    // the window and this watcher has not claimed it yet.
    bool claim(Watcher watcher, Kind kind, std::uint32_t code, bool press, double now);
    std::size_t size() const;
    // How many watchers took a token.
    std::size_t watchers() const;

private:
    struct Entry {
        Kind kind;
        std::uint32_t code;
        bool press;
        double at;
        std::uint32_t claimedBy;  // one bit per watcher
    };
    void prune(double now) MORLANE_REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::deque<Entry> entries_ MORLANE_GUARDED_BY(mutex_);
    Watcher watchers_ MORLANE_GUARDED_BY(mutex_) = 0;
};

}  // namespace morlane
