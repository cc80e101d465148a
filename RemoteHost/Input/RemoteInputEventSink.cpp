/*
 * Maps mouse buttons and phase words to posted event values, and decides frame by frame whether a
 * momentum scroll goes through. The gate is a small state machine: gestureEnded names a candidate
 * stream, momentumBegan promotes it to active, momentumChanged extends its deadline, and
 * momentumEnded or interrupt clears it. Times come from the caller, so every call must use the
 * same clock.
 */
#include "RemoteHost/Input/RemoteInputEventSink.hpp"

namespace morlane {

MouseEventType RemoteMouseButtons::downType(RemoteMouseButton b) {
    switch (b) {
    case RemoteMouseButton::left: return MouseEventType::leftMouseDown;
    case RemoteMouseButton::right: return MouseEventType::rightMouseDown;
    default: return MouseEventType::otherMouseDown;
    }
}

MouseEventType RemoteMouseButtons::upType(RemoteMouseButton b) {
    switch (b) {
    case RemoteMouseButton::left: return MouseEventType::leftMouseUp;
    case RemoteMouseButton::right: return MouseEventType::rightMouseUp;
    default: return MouseEventType::otherMouseUp;
    }
}

std::optional<RemoteMouseButton> RemoteMouseButtons::auxiliary(std::string_view name) {
    if (name == "back") return RemoteMouseButton::back;
    if (name == "forward") return RemoteMouseButton::forward;
    return std::nullopt;
}

ScrollEventPhases ScrollEventPhases::values(std::string_view phase) {
    if (phase == "began") return {1, 0};
    if (phase == "changed") return {2, 0};
    if (phase == "ended") return {4, 0};
    if (phase == "cancelled") return {8, 0};
    if (phase == "momentumBegan") return {0, 1};
    if (phase == "momentumChanged") return {0, 2};
    if (phase == "momentumEnded") return {0, 3};
    return {0, 0};
}

ScrollMomentumGate::Verdict ScrollMomentumGate::admit(ScrollMomentumPhase phase, const std::string& stream,
                                                      double now) {
    switch (phase) {
    case ScrollMomentumPhase::momentumBegan:
        // An active stream blocks a new one until momentumEnded or interrupt clears it; a passed
        // deadline alone does not.
        if (active) return Verdict::drop;
        // The limit is exclusive: a gesture that ended at 10.0 can start momentum before 10.35,
        // not at it.
        if (candidate == stream && now < candidateUntil) {
            candidate.reset();
            active = stream;
            deadline = now + frameWindow;
            return Verdict::pass;
        }
        return Verdict::drop;
    case ScrollMomentumPhase::momentumChanged:
        if (active == stream && now < deadline) {
            deadline = now + frameWindow;
            return Verdict::pass;
        }
        return Verdict::drop;
    case ScrollMomentumPhase::momentumEnded:
        // No deadline test here, so a late end still closes its stream.
        if (active == stream) {
            active.reset();
            return Verdict::pass;
        }
        return Verdict::drop;
    }
    return Verdict::drop;
}

bool ScrollMomentumGate::interrupt() {
    // Dropped even when the result is false, so momentum about to begin is cancelled too.
    candidate.reset();
    if (!active) return false;
    active.reset();
    return true;
}

void ScrollMomentumGate::gestureEnded(const std::string& stream, double now) {
    candidate = stream;
    candidateUntil = now + candidateWindow;
}

}  // namespace morlane
