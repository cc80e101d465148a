#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Platform/Capture/PointSpace.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "RemoteHost/Input/RemoteInputEventSink.hpp"

namespace morlane {

// Turns pixel scroll deltas into wheel clicks: a click for every `pixelsPerClick` gathered on
// an axis, the remainder kept for the next delta (and dropped when the direction turns).
struct WheelAccumulator {
    static constexpr double pixelsPerClick = 40;
    static constexpr double limit = 2000;  // largest delta taken from one event

    double x = 0;
    double y = 0;

    struct Clicks {
        int up = 0, down = 0, left = 0, right = 0;
        bool operator==(const Clicks&) const = default;
    };
    // dy > 0 scrolls up (the wheel turned away from the user), dx > 0 scrolls left.
    Clicks add(double dx, double dy);
};

// The live event sink on an X11 desktop: every closure posts through XTest on one connection
// and flushes. Mouse buttons left/right/middle/back/forward are X buttons 1/3/2/8/9; event
// flags become modifier key presses around the events (X11 carries no flags on a synthetic
// event); scrolling of every phase becomes wheel clicks (buttons 4 to 7); pencil data has no
// X11 form and is left out. Points are global display points, turned into the screen's pixels
// by `space` (and the pointer's pixels back into points).
// Used on the input executor's queue under its lock, like the poster it drives.
class X11EventSink {
public:
    explicit X11EventSink(XTestPoster& poster, PointSpace space = {});

    RemoteInputEventSink sink();
    // The window's frame in global points, for the driver's input area.
    std::optional<Rect> windowBounds(std::uint32_t window);

    static unsigned xButton(int button);

private:
    bool mouseSequence(const std::vector<RemoteInputEventSink::MouseEvent>& events);
    bool wheel(double dx, double dy, Point at);
    void moveTo(Point at);

    XTestPoster& poster_;
    PointSpace space_;
    WheelAccumulator accumulator_;
};

}  // namespace morlane
