#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace morlane {

// The "control" data channel's counts for one media session; never reset within it. A plain
// value: its owner says which thread touches it.
struct ControlChannelCounters {
    std::int64_t sent = 0;
    std::map<std::string, std::int64_t> refused;  // refusal word → count
    std::int64_t received = 0;
    std::int64_t heldBeforeGate = 0;
    std::int64_t releasedAfterGate = 0;
    std::int64_t droppedAtGate = 0;

    // "sent=12 refused=[buffered=2 gate=1] received=40 heldBeforeGate=3 releasedAfterGate=3 droppedAtGate=0".
    std::string summary() const;

    bool operator==(const ControlChannelCounters&) const = default;
};

// Whether the count-th event of a counter is logged: the first three, then every 50th.
constexpr bool logsCountedEvent(std::int64_t count) { return count <= 3 || count % 50 == 0; }

}  // namespace morlane
