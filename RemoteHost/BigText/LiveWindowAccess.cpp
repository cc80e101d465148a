/*
 * Finds, measures and moves client windows over X, converting between root pixels and global
 * points through space_. Each operation first goes through connection(), which opens the
 * connection when needed, and gives an empty result or false when there is none.
 */
#include "RemoteHost/BigText/LiveWindowAccess.hpp"

#include <cmath>

#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Window/X11WindowFrames.hpp"

namespace morlane {

LiveWindowAccess::LiveWindowAccess(std::string display) : name_(std::move(display)) {}

LiveWindowAccess::~LiveWindowAccess() = default;

X11Connection* LiveWindowAccess::connection() {
    // A broken connection is dropped and reopened within the same call. If opening fails the
    // result is null, and the next call tries again.
    if (connection_ && connection_->broken()) connection_.reset();
    if (!connection_) {
        connection_ = X11Connection::open(name_);
        if (connection_) space_ = X11Screen::pointSpace(*connection_);
    }
    return connection_.get();
}

std::vector<WindowRef> LiveWindowAccess::standardWindows(const ScreenRect& within, const std::vector<int>& pids) {
    std::vector<WindowRef> out;
    X11Connection* x = connection();
    if (!x) return out;
    // The point space follows the screen: the main monitor's corner may move with a mode change.
    space_ = X11Screen::pointSpace(*x);
    const std::vector<std::uint32_t> clients = X11WindowFrames::clients(*x);
    for (int pid : pids) {
        for (std::uint32_t window : clients) {
            // A pid listed twice yields its windows twice; the keeper's map folds them into one
            // entry.
            if (X11WindowFrames::pid(*x, window) != pid || !X11WindowFrames::standard(*x, window)) continue;
            const auto f = frame(window);
            if (!f) continue;
            const double cx = f->x + f->width / 2;
            const double cy = f->y + f->height / 2;
            // The far edges are excluded, so a centre on the border of two adjoining displays
            // belongs to one of them: with displays at 0–1920 and 1920–3840, x = 1920 counts for
            // the second.
            if (cx >= within.x && cx < within.maxX() && cy >= within.y && cy < within.maxY()) out.push_back(window);
        }
    }
    return out;
}

std::optional<ScreenRect> LiveWindowAccess::frame(WindowRef window) {
    X11Connection* x = connection();
    if (!x) return std::nullopt;
    const auto f = X11WindowFrames::frame(*x, window);
    if (!f) return std::nullopt;
    const auto [px, py] = space_.toPoints(f->x, f->y);
    return ScreenRect{px, py, space_.toPoints(f->width), space_.toPoints(f->height)};
}

bool LiveWindowAccess::setFrame(WindowRef window, const ScreenRect& frame) {
    X11Connection* x = connection();
    if (!x) return false;
    const auto [px, py] = space_.toPixels(frame.x, frame.y);
    // A size has no origin, so it takes the scale alone: 400.5 points at 2 pixels per point are
    // 801 pixels. Rounding to the nearest pixel keeps a value such as 639.9999 from being cut to
    // 639.
    const double scale = space_.pixelsPerPoint();
    return X11WindowFrames::setFrame(*x, window,
                                     {static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py)),
                                      static_cast<int>(std::lround(frame.width * scale)),
                                      static_cast<int>(std::lround(frame.height * scale))});
}

}  // namespace morlane
