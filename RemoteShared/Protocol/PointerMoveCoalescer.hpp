#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

// Holds back the latest pointer move while the control channel is backlogged and folds later
// moves of the same kind into it: summed motion for "move", the newest position for "moveTo".
// Any other action first flushes the held move, so the order of actions never changes. A plain
// value with no clock or thread: the caller passes the backlog state and the time.
struct PointerMoveCoalescer {
    std::optional<RemoteAction> pending;
    double pendingSince = 0;              // system uptime (s) when the held batch started
    std::optional<std::string> pendingEnvelope;  // comparison form of the held move
    std::int64_t merged = 0;              // merges since the caller last drained this

    // The actions to send now, in order; updates the held state.
    std::vector<RemoteAction> offer(const RemoteAction& action, bool backlogged, double now);

    // Takes the held move out (the flush task's send), clearing it and its comparison form.
    std::optional<RemoteAction> takePending();

    // The comparison form of a move: coordinates zeroed and pointerSync removed, encoded with
    // sorted keys. Two moves are of the same kind when their forms are byte-equal. Nothing when
    // the move cannot be encoded.
    static std::optional<std::string> comparisonForm(const RemoteAction& move);

    bool operator==(const PointerMoveCoalescer&) const = default;

private:
    void hold(const RemoteAction& action, double now);
    std::optional<RemoteAction> combine(const RemoteAction& held, const RemoteAction& incoming) const;
};

}  // namespace morlane
