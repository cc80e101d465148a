#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/PointSpace.hpp"
#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// A cursor image: premultiplied ARGB pixels (one 32-bit word each, rows top to bottom) and its
// hot spot. `serial` identifies the server's current cursor (0 for a theme image).
struct CursorImage {
    std::uint64_t serial = 0;
    std::string name;  // the cursor's name when the client named it (themed cursors are)
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<std::uint32_t> argb;
};

// The live pointer and the current cursor of an X display, on its own connection. Used by one
// thread at a time (the main thread for pointer telemetry).
class X11Pointer {
public:
    // nullptr when the display cannot be opened. An empty name uses $DISPLAY.
    static std::unique_ptr<X11Pointer> open(const std::string& display);

    // The pointer's position on the root window (global display coordinates), or nothing when
    // the pointer is on another screen or the server does not answer.
    std::optional<std::pair<double, double>> position();
    // The same in global display points of `space` (what pointer telemetry and the locator read).
    std::optional<std::pair<double, double>> position(const PointSpace& space);
    // The current cursor with its pixels; nothing without XFixes.
    std::optional<CursorImage> currentCursor();
    // A cursor of the user's cursor theme (the theme and size the display's clients use).
    std::optional<CursorImage> themeCursor(const std::string& name);

    X11Connection& connection() { return *connection_; }

private:
    explicit X11Pointer(std::unique_ptr<X11Connection> connection, bool xfixes);
    std::unique_ptr<X11Connection> connection_;
    bool xfixes_;
};

}  // namespace morlane
