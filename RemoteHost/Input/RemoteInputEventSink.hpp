#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteHost/Input/RemoteInputKeys.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/PencilFrame.hpp"
#include "RemoteShared/Records/ScrollMomentum.hpp"

namespace morlane {

// Mouse event kinds the driver posts.
enum class MouseEventType {
    leftMouseDown, leftMouseUp, rightMouseDown, rightMouseUp, mouseMoved, leftMouseDragged,
    otherMouseDown, otherMouseUp,
};

// The five buttons the phone can press, with their button numbers (left 0, right 1, middle 2,
// back 3, forward 4) and down/up event kinds.
enum class RemoteMouseButton { left, right, middle, back, forward };

struct RemoteMouseButtons {
    static int button(RemoteMouseButton b) { return static_cast<int>(b); }
    static MouseEventType downType(RemoteMouseButton b);
    static MouseEventType upType(RemoteMouseButton b);
    // "back" and "forward"; absent for any other name.
    static std::optional<RemoteMouseButton> auxiliary(std::string_view name);
};

// The scroll and momentum phase field values of a phase word (0: leave the field unset).
struct ScrollEventPhases {
    std::int64_t scroll = 0;
    std::int64_t momentum = 0;
    static ScrollEventPhases values(std::string_view phase);
    bool operator==(const ScrollEventPhases&) const = default;
};

// The boundary through which every remote input event leaves the driver: six posting
// closures. Each returns false when its events could not be made; nothing of that call is
// posted then. Called on the driver's owner's serial context only.
struct RemoteInputEventSink {
    struct MouseEvent {
        MouseEventType type = MouseEventType::mouseMoved;
        Point point;
        int button = 0;
        std::int64_t count = 1;  // the click state
        EventFlags flags = 0;
        std::optional<PencilFrame> pencil;
        Size delta;
        bool operator==(const MouseEvent&) const = default;
    };

    std::function<Point()> pointerLocation;
    std::function<bool(const std::vector<MouseEvent>&)> mouseSequence;
    std::function<bool(Point, double dx, double dy)> scroll;
    std::function<bool(Point, double dx, double dy, const std::string& phase)> scrollDetailed;  // optional
    std::function<bool(const std::u16string&)> text;
    std::function<bool(std::uint16_t code, EventFlags flags)> key;
};

// Decides which of the phone's momentum frames may be posted: momentum may follow only a
// gesture that ended within 0.35 s, and continues only while frames keep coming within 0.5 s.
// A plain value held by the driver.
struct ScrollMomentumGate {
    enum class Verdict { pass, drop };

    std::optional<std::string> candidate;
    double candidateUntil = 0;
    std::optional<std::string> active;
    double deadline = 0;

    static constexpr double candidateWindow = 0.35;
    static constexpr double frameWindow = 0.5;

    Verdict admit(ScrollMomentumPhase phase, const std::string& stream, double now);
    // Drops the candidate and any active stream; true when one was active.
    bool interrupt();
    void gestureEnded(const std::string& stream, double now);

    bool operator==(const ScrollMomentumGate&) const = default;
};

}  // namespace morlane
