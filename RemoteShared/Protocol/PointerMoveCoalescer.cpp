/*
 * Merges pointer moves while the sender is backlogged, so that at most one move waits at a time.
 * Each action goes through offer, which returns what to send now, in order. A held move is stored
 * with a comparison form that tells whether a later move differs only in position. An action that
 * is not a move flushes the held one first, so a click cannot overtake the movement before it.
 */
#include "RemoteShared/Protocol/PointerMoveCoalescer.hpp"

#include <cmath>

namespace morlane {

namespace {
constexpr double coordinateLimit = 20000;

bool isMove(const RemoteAction& action) { return action.action == "move" || action.action == "moveTo"; }
}  // namespace

// Blanks the position and pointerSync and writes the rest as canonical JSON, so equal texts mean
// the remaining written fields agree. An action that cannot be written gives nothing, and combine
// then refuses to merge it.
std::optional<std::string> PointerMoveCoalescer::comparisonForm(const RemoteAction& move) {
    RemoteAction form = move;
    form.x = 0;
    form.y = 0;
    form.pointerSync.reset();
    try {
        return writeJson(form.toJson(), JsonForm::canonical);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PointerMoveCoalescer::hold(const RemoteAction& action, double now) {
    pending = action;
    pendingSince = now;
    pendingEnvelope = comparisonForm(action);
}

std::optional<RemoteAction> PointerMoveCoalescer::takePending() {
    std::optional<RemoteAction> held = std::move(pending);
    // Moving from an optional leaves it engaged, so without this reset pending would still count
    // as occupied.
    pending.reset();
    pendingEnvelope.reset();
    return held;
}

std::optional<RemoteAction> PointerMoveCoalescer::combine(const RemoteAction& held,
                                                          const RemoteAction& incoming) const {
    if (held.action != incoming.action) return std::nullopt;
    // The comparison form leaves pointerSync out, so its presence is compared here. Its content
    // may differ, and the newer one is kept.
    if (held.pointerSync.has_value() != incoming.pointerSync.has_value()) return std::nullopt;
    if (!pendingEnvelope) return std::nullopt;
    auto form = comparisonForm(incoming);
    if (!form || *form != *pendingEnvelope) return std::nullopt;
    // Starting from the newer action means moveTo keeps the latest x and y. For move the two are
    // added: held (3, 4) and incoming (2, -1) give (5, 3).
    RemoteAction result = incoming;
    if (incoming.action == "move") {
        const double sx = held.x + incoming.x;
        const double sy = held.y + incoming.y;
        // A NaN fails both comparisons and so refuses the merge.
        if (!(std::fabs(sx) <= coordinateLimit) || !(std::fabs(sy) <= coordinateLimit)) return std::nullopt;
        result.x = sx;
        result.y = sy;
    }
    return result;
}

std::vector<RemoteAction> PointerMoveCoalescer::offer(const RemoteAction& action, bool backlogged, double now) {
    std::vector<RemoteAction> out;
    if (!isMove(action)) {
        if (auto held = takePending()) out.push_back(std::move(*held));
        out.push_back(action);
        return out;
    }
    if (!pending) {
        if (backlogged) {
            hold(action, now);
        } else {
            out.push_back(action);
        }
        return out;
    }
    if (auto mergedAction = combine(*pending, action)) {
        ++merged;
        if (backlogged) {
            // pendingSince stays at the time of the first held move. pendingEnvelope needs no
            // update, because combine has just found both forms equal.
            pending = std::move(*mergedAction);
        } else {
            pending.reset();
            pendingEnvelope.reset();
            out.push_back(std::move(*mergedAction));
        }
        return out;
    }
    // The two moves cannot be merged, so the held one goes out first to keep the order, even
    // during a backlog. The new one then takes its place or follows it at once.
    out.push_back(*takePending());
    if (backlogged) {
        hold(action, now);
    } else {
        out.push_back(action);
    }
    return out;
}

}  // namespace morlane
