#include "Platform/Capture/X11WindowCompositor.hpp"

#include <algorithm>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

namespace morlane {

X11WindowCompositor::X11WindowCompositor(X11Connection& connection) : connection_(connection), image_(connection) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 2;
    available_ = XCompositeQueryExtension(connection.display(), &eventBase, &errorBase) &&
                 XCompositeQueryVersion(connection.display(), &major, &minor) && (major > 0 || minor >= 2);
}

X11WindowCompositor::~X11WindowCompositor() {
    while (!tracked_.empty()) forget(tracked_.begin()->first);
}

void X11WindowCompositor::forget(std::uint32_t window) {
    const auto it = tracked_.find(window);
    if (it == tracked_.end()) return;
    if (!connection_.broken()) {
        if (it->second.pixmap) XFreePixmap(connection_.display(), it->second.pixmap);
        XCompositeUnredirectWindow(connection_.display(), window, CompositeRedirectAutomatic);
    }
    tracked_.erase(it);
}

void X11WindowCompositor::keepOnly(const std::vector<X11Window>& windows) {
    std::vector<std::uint32_t> gone;
    for (const auto& [id, tracked] : tracked_) {
        if (std::none_of(windows.begin(), windows.end(), [&](const X11Window& w) { return w.id == id; }))
            gone.push_back(id);
    }
    for (auto id : gone) forget(id);
    if (!gone.empty()) connection_.syncFailed();
}

unsigned long X11WindowCompositor::pixmapFor(const X11Window& window) {
    Display* display = connection_.display();
    auto it = tracked_.find(window.id);
    if (it == tracked_.end()) {
        // Automatic redirection keeps the window on the screen as before and gives it contents
        // of its own, whole even where other windows cover it.
        XCompositeRedirectWindow(display, window.id, CompositeRedirectAutomatic);
        it = tracked_.emplace(window.id, Tracked{}).first;
    }
    Tracked& tracked = it->second;
    if (tracked.pixmap && (tracked.width != window.width || tracked.height != window.height)) {
        XFreePixmap(display, tracked.pixmap);
        tracked.pixmap = 0;
    }
    if (!tracked.pixmap) {
        tracked.pixmap = XCompositeNameWindowPixmap(display, window.id);
        tracked.width = window.width;
        tracked.height = window.height;
        if (connection_.syncFailed()) {
            tracked.pixmap = 0;
            return 0;
        }
    }
    return tracked.pixmap;
}

const X11ShmImage* X11WindowCompositor::read(const X11Window& window) {
    if (!available_ || !window.viewable || window.width < 1 || window.height < 1) return nullptr;
    const unsigned long pixmap = pixmapFor(window);
    if (!pixmap) return nullptr;
    if (!image_.read(pixmap, 0, 0, window.width, window.height, window.depth)) {
        forget(window.id);
        return nullptr;
    }
    return &image_;
}

bool X11WindowCompositor::paint(const std::vector<X11Window>& windows, int originX, int originY, PixelBuffer& canvas) {
    return paintArea(windows, originX, originY, canvas.width(), canvas.height(), canvas.plane(0), canvas.stride(0),
                     originX, originY);
}

bool X11WindowCompositor::paintArea(const std::vector<X11Window>& windows, int ax, int ay, int aw, int ah,
                                    std::uint8_t* pixels, int stride, int originX, int originY) {
    for (int row = 0; row < ah; ++row)
        std::memset(pixels + static_cast<std::ptrdiff_t>(ay - originY + row) * stride + (ax - originX) * 4, 0,
                    static_cast<std::size_t>(aw) * 4);
    bool complete = true;
    for (const auto& window : windows) {
        if (!window.viewable || !available_) continue;
        const int left = std::max(window.x, ax);
        const int top = std::max(window.y, ay);
        const int right = std::min(window.x + window.width, ax + aw);
        const int bottom = std::min(window.y + window.height, ay + ah);
        if (right <= left || bottom <= top) continue;
        const unsigned long pixmap = pixmapFor(window);
        if (!pixmap || !image_.read(pixmap, left - window.x, top - window.y, right - left, bottom - top, window.depth)) {
            if (pixmap) forget(window.id);
            complete = false;
            continue;
        }
        for (int row = 0; row < bottom - top; ++row) {
            const std::uint8_t* src = image_.data() + static_cast<std::ptrdiff_t>(row) * image_.stride();
            std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(top - originY + row) * stride + (left - originX) * 4;
            std::memcpy(dst, src, static_cast<std::size_t>(right - left) * 4);
        }
    }
    return complete && available_;
}

}  // namespace morlane
