#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace morlane {

// What the in-flight gate has done; the counts only grow, except that a failed submission
// takes its `submitted` back.
struct EncoderInFlightCounts {
    int submitted = 0;
    int droppedByLimit = 0;
    int superseded = 0;
    int retiredByTimeout = 0;
    int lateCallbacksIgnored = 0;
    int accepted = 0;

    bool operator==(const EncoderInFlightCounts&) const = default;
};

// Bounds how many frames the owned encoder has inside its compression session. Under load
// the newest frame wins: plain frames beyond the limit are dropped, a key frame beyond it
// pushes out everything pending, and frames pending for more than 100 ms are given up (at
// most once a second). A plain value used only on the encoder's queue; times are the owner's
// milliseconds.
template <class Entry>
struct EncoderInFlightGate {
    struct Pending {
        double at = 0;
        Entry entry;
    };
    struct Decision {
        bool admitted = false;
        int retired = 0;
        int superseded = 0;

        static Decision admit(int retired, int superseded) { return {true, retired, superseded}; }
        static Decision drop() { return {}; }
    };

    std::optional<int> limit;
    EncoderInFlightCounts counts;
    std::map<std::uint64_t, Pending> pending;
    std::deque<std::uint64_t> discarded;  // oldest first, at most 64
    std::optional<double> lastRetireMs;

    Decision admit(bool key, bool enabled, double now) {
        int retired = 0;
        const bool stale = std::any_of(pending.begin(), pending.end(),
                                       [&](const auto& p) { return now - p.second.at > 100.0; });
        if (stale && (!lastRetireMs || now - *lastRetireMs >= 1000.0)) {
            retired = discardPending();
            lastRetireMs = now;
            counts.retiredByTimeout += retired;
        }
        if (!enabled || !limit) return Decision::admit(retired, 0);
        const bool fits = *limit >= 1 ? static_cast<int>(pending.size()) < *limit : pending.empty();
        if (fits) return Decision::admit(retired, 0);
        if (key) {
            const int superseded = discardPending();
            counts.superseded += superseded;
            return Decision::admit(retired, superseded);
        }
        counts.droppedByLimit += 1;
        return Decision::drop();
    }

    std::optional<Entry> complete(std::uint64_t id) {
        const auto found = pending.find(id);
        if (found != pending.end()) {
            Entry entry = std::move(found->second.entry);
            pending.erase(found);
            return entry;
        }
        const auto late = std::find(discarded.begin(), discarded.end(), id);
        if (late != discarded.end()) {
            discarded.erase(late);
            counts.lateCallbacksIgnored += 1;
        }
        return std::nullopt;
    }

private:
    int discardPending() {
        // The map is ordered by identifier, so the identifiers come out ascending.
        const int n = static_cast<int>(pending.size());
        for (const auto& p : pending) discarded.push_back(p.first);
        pending.clear();
        while (discarded.size() > 64) discarded.pop_front();
        return n;
    }
};

}  // namespace morlane
