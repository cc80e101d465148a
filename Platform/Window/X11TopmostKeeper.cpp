#include "Platform/Window/X11TopmostKeeper.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Capture/X11Screen.hpp"

namespace morlane {

namespace {

using Clock = std::chrono::steady_clock;

// Covered again after this many raises within `fightWindow`: the windows are given up.
constexpr int maxRaises = 20;
constexpr auto fightWindow = std::chrono::seconds(2);

// After a raise that brought no news of the stacking (a window manager may answer a raise
// later, or not at all), the stacking is looked at again this long after it.
constexpr auto recheckAfterRaise = std::chrono::milliseconds(50);

// A channel of `rgb` scaled into a visual's mask.
unsigned long scaled(unsigned long mask, unsigned channel) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return ((channel * top + 127) / 255) << shift;
}

// Gives a true-colour window a background of `rgb` (opaque where the visual has alpha bits).
void fillBackground(Display* display, Window window, std::uint32_t rgb) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || !attributes.visual) return;
    const Visual* visual = attributes.visual;
    if (visual->c_class != TrueColor) return;
    unsigned long pixel = scaled(visual->red_mask, (rgb >> 16) & 0xff) | scaled(visual->green_mask, (rgb >> 8) & 0xff) |
                          scaled(visual->blue_mask, rgb & 0xff);
    if (attributes.depth == 32) pixel |= 0xffffffffUL & ~(visual->red_mask | visual->green_mask | visual->blue_mask);
    XSetWindowBackground(display, window, pixel);
}

// Where the kept windows lie among the root window's children.
struct Stacking {
    std::vector<Window> shown;  // the kept windows that are viewable, in their stacking order
    bool covered = false;       // another viewable window lies above one of them
};

Stacking readStacking(X11Connection& connection, const std::set<std::uint32_t>& kept) {
    Display* display = connection.display();
    Stacking stacking;
    Window rootReturn = None, parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, connection.root(), &rootReturn, &parent, &list, &count)) return stacking;
    const std::vector<Window> children(list, list + count);
    if (list) XFree(list);
    // Each kept window and the root child that holds it (itself, or a window manager's frame).
    std::vector<std::pair<Window, std::size_t>> holders;
    for (const auto window : kept) {
        auto at = std::find(children.begin(), children.end(), window);
        if (at == children.end()) {
            const auto holder = X11Screen::rootChildHolding(connection, window);
            at = std::find(children.begin(), children.end(), holder);
        }
        if (at == children.end()) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) continue;
        holders.emplace_back(window, static_cast<std::size_t>(at - children.begin()));
    }
    connection.syncFailed();  // windows that vanished meanwhile are simply left out
    if (holders.empty()) return stacking;
    std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& holder : holders) stacking.shown.push_back(holder.first);
    for (std::size_t i = holders.front().second + 1; i < children.size() && !stacking.covered; ++i) {
        if (std::any_of(holders.begin(), holders.end(), [i](const auto& h) { return h.second == i; })) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        stacking.covered = attributes.c_class == InputOutput && attributes.map_state == IsViewable;
    }
    connection.syncFailed();
    return stacking;
}

}  // namespace

X11TopmostKeeper::X11TopmostKeeper(std::string displayName) : displayName_(std::move(displayName)) {}

X11TopmostKeeper::~X11TopmostKeeper() { stop(); }

bool X11TopmostKeeper::start(std::set<std::uint32_t> windows, std::optional<std::uint32_t> fill,
                             std::function<void()> onLost, std::string& error) {
    stop();
    auto connection = X11Connection::open(displayName_);
    if (!connection) {
        error = "cannot open the X display";
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot make a pipe";
        return false;
    }
    Display* display = connection->display();
    if (fill)
        for (const auto window : windows) fillBackground(display, window, *fill);
    // Selected before the first look, so that no change after it goes unnoticed.
    XSelectInput(display, connection->root(), SubstructureNotifyMask);
    connection->syncFailed();
    windows_ = std::move(windows);
    onLost_ = std::move(onLost);
    thread_ = std::thread([this, c = connection.release()] { run(c); });
    return true;
}

void X11TopmostKeeper::stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    onLost_ = nullptr;
}

void X11TopmostKeeper::run(void* opaque) {
    std::unique_ptr<X11Connection> connection(static_cast<X11Connection*>(opaque));
    Display* display = connection->display();
    std::deque<Clock::time_point> raised;  // the raises within the last `fightWindow`
    bool stale = true;
    auto recheckAt = Clock::time_point::max();  // none while it is the greatest time
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case MapNotify:
            case ConfigureNotify:
            case CirculateNotify:
            case ReparentNotify: stale = true; break;
            default: break;
            }
        }
        if (Clock::now() >= recheckAt) stale = true;
        if (stale) {
            stale = false;
            recheckAt = Clock::time_point::max();
            const auto stacking = readStacking(*connection, windows_);
            if (stacking.covered) {
                const auto now = Clock::now();
                while (!raised.empty() && now - raised.front() > fightWindow) raised.pop_front();
                if (static_cast<int>(raised.size()) >= maxRaises) {
                    onLost_();
                    break;
                }
                raised.push_back(now);
                for (const auto window : stacking.shown) XRaiseWindow(display, window);
                XFlush(display);
                recheckAt = now + recheckAfterRaise;
            }
        }
        // Events that came in while the stacking was read wait in Xlib's queue, not on the socket.
        if (XPending(display) > 0) continue;
        int timeout = -1;
        if (recheckAt != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(recheckAt - Clock::now()).count()));
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
        if (connection->broken()) return;
    }
    // Lost: nothing more to do but wait to be stopped.
    pollfd wake{wake_[0], POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace morlane
