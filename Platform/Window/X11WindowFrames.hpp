#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// A window's frame on the root window in pixels, the window manager's decorations included.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Client windows through the window manager's EWMH properties and requests.
namespace X11WindowFrames {

// _NET_CLIENT_LIST, in the window manager's order.
std::vector<std::uint32_t> clients(X11Connection& connection);
// _NET_ACTIVE_WINDOW; none when no window is active.
std::optional<std::uint32_t> activeWindow(X11Connection& connection);
// _NET_WM_PID; none when unset.
std::optional<int> pid(X11Connection& connection, std::uint32_t window);
// A standard window: of no type or of type NORMAL, neither hidden (minimised) nor full screen.
bool standard(X11Connection& connection, std::uint32_t window);
// The frame: the window's inside on the root window grown by _NET_FRAME_EXTENTS. None when the
// window is gone.
std::optional<PixelRect> frame(X11Connection& connection, std::uint32_t window);
// Asks the window manager to give the window this frame, size first, then position
// (_NET_MOVERESIZE_WINDOW); false when a request failed.
bool setFrame(X11Connection& connection, std::uint32_t window, const PixelRect& frame);

}  // namespace X11WindowFrames

}  // namespace morlane
