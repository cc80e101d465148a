/*
 * Formats the counts as one line of text, with refusals in the map's sorted key order, so equal
 * counters give equal text.
 */
#include "RemoteShared/Media/ControlChannelCounters.hpp"

namespace morlane {

std::string ControlChannelCounters::summary() const {
    std::string refusals;
    for (const auto& [word, count] : refused) {
        // No space before the first entry; an empty map leaves refused=[].
        if (!refusals.empty()) refusals += ' ';
        refusals += word + "=" + std::to_string(count);
    }
    return "sent=" + std::to_string(sent) + " refused=[" + refusals + "] received=" + std::to_string(received) +
           " heldBeforeGate=" + std::to_string(heldBeforeGate) + " releasedAfterGate=" + std::to_string(releasedAfterGate) +
           " droppedAtGate=" + std::to_string(droppedAtGate);
}

}  // namespace morlane
