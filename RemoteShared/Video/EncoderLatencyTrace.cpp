/*
 * Prunes stale entries first, then takes one pending entry out together with those queued ahead of
 * it, so list order is what exposes skipped frames.
 */
#include "RemoteShared/Video/EncoderLatencyTrace.hpp"

#include <algorithm>

namespace morlane {

void EncoderLatencyTrace::prune(double now) {
    std::erase_if(pending, [&](const Entry& e) { return now - e.atMs > staleAfterMs; });
}

std::optional<EncoderLatencyTrace::Sample> EncoderLatencyTrace::completed(std::int64_t key, double now) {
    prune(now);
    if (pending.empty()) return std::nullopt;
    std::size_t i = 0;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (pending[k].key == key) {
            i = k;
            break;
        }
    }
    const Entry entry = pending[i];
    // A match at index 2 adds two drops and erases three entries, the matched one included.
    silentDrops += static_cast<int>(i);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return Sample{std::max(now - entry.atMs, 0.0), entry.inFlight};
}

}  // namespace morlane
