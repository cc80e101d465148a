#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/PointSpace.hpp"
#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// One RandR 1.5 monitor. `id` is the monitor name's atom: non-zero and stable while the server runs.
struct X11Monitor {
    std::uint32_t id = 0;
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;   // pixels
    int height = 0;
    bool primary = false;
    // Refresh of the monitor's first output's mode: dot clock / (hTotal × vTotal); none when the
    // server reports no timing (Xvfb).
    std::optional<double> refreshHz;
    bool operator==(const X11Monitor&) const = default;
};

// A top-level window, in stacking order bottom to top.
struct X11Window {
    std::uint32_t id = 0;
    std::optional<int> pid;       // _NET_WM_PID
    std::string title;            // _NET_WM_NAME, else WM_NAME
    std::string applicationName;  // the class part of WM_CLASS, else its instance part
    int x = 0;                    // position of the window's inside on the root window, pixels
    int y = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
    bool viewable = false;
    // An ordinary application window: not override-redirect, of window type normal or dialog
    // (or of no type), and not kept off the taskbar. Docks, desktops, panels, menus, tooltips,
    // notifications and splash screens are not.
    bool normalLayer = true;
    bool operator==(const X11Window&) const = default;
};

namespace X11Screen {

// The monitors, in the server's order; when RandR offers none, the whole screen as one monitor.
std::vector<X11Monitor> monitors(X11Connection& connection);
// The main monitor of a list: the primary one, else the one at the origin, else the first.
std::optional<X11Monitor> mainMonitor(const std::vector<X11Monitor>& monitors);
// Pixels per point: Xft.dpi / 96 when the desktop sets it, else 1.
double pointPixelScale(X11Connection& connection);
// The global point space of the screen: the main monitor's corner and the point scale.
PointSpace pointSpace(X11Connection& connection);

// Client windows from _NET_CLIENT_LIST_STACKING, or without a window manager the mapped
// InputOutput children of the root window that are not override-redirect.
std::vector<X11Window> topLevelWindows(X11Connection& connection);
// Every viewable child of the root window (frames, override-redirect windows included) with its
// geometry and depth, bottom to top: what makes up the picture of the screen. No names read.
std::vector<X11Window> stackedChildren(X11Connection& connection);
// Every child of the root window, bottom to top, whatever its kind or state. No names read.
std::vector<std::uint32_t> rootChildren(X11Connection& connection);
// The child of the root window that holds `window` (itself when it is one); 0 when it is gone.
std::uint32_t rootChildHolding(X11Connection& connection, std::uint32_t window);
// Title, application name, pid and geometry of one window; nothing when it no longer exists.
std::optional<X11Window> describe(X11Connection& connection, std::uint32_t window);

}  // namespace X11Screen

// A process's launch date in seconds since 2001-01-01 from /proc; none when it is gone.
std::optional<double> processLaunchDate(int pid);

}  // namespace morlane
