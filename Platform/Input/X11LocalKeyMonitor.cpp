/*
 * Watches the display's key presses from a dedicated thread. start() opens a connection, selects
 * raw key events on the root window and creates a wake pipe, then hands the connection to run(),
 * which owns it and closes it on the way out. run() drains the event queue, marks repeats and
 * presses claimed from the ledger, calls the callback and sleeps in poll(). stop() wakes that
 * poll() through the pipe, joins the thread and then closes the pipe. The callback runs on the
 * watching thread, so calling stop() from it would make the thread join itself.
 */
#include "Platform/Input/X11LocalKeyMonitor.hpp"

#include <bitset>
#include <cerrno>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

X11LocalKeyMonitor::X11LocalKeyMonitor(std::string displayName, std::shared_ptr<OwnPostLedger> ledger)
    : displayName_(std::move(displayName)), ledger_(std::move(ledger)), watcher_(ledger_ ? ledger_->watcher() : 0) {}

X11LocalKeyMonitor::~X11LocalKeyMonitor() { stop(); }

bool X11LocalKeyMonitor::start(std::function<void(const X11KeyPress&)> onPress, std::string& error) {
    // A thread that ended by itself, because the connection broke, is still joinable: start() then
    // returns true without a restart until stop() has been called.
    if (thread_.joinable()) return true;
    Display* display = openX11Display(displayName_);
    if (!display) {
        error = "cannot open the X display";
        return false;
    }
    int opcode = 0, event = 0, errorBase = 0, major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &errorBase) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        closeX11Display(display);
        error = "the X server lacks XInput 2";
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // The round trip makes the server handle the selection before start() returns.
    XSync(display, False);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeX11Display(display);
        error = "cannot make a pipe";
        return false;
    }
    // Set before the thread exists, because run() reads the callback and the pipe without a lock.
    onPress_ = std::move(onPress);
    const auto escape = static_cast<std::uint32_t>(XKeysymToKeycode(display, XK_Escape));
    thread_ = std::thread([this, display, opcode, escape] { run(display, opcode, escape); });
    return true;
}

void X11LocalKeyMonitor::stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    // Join first: run() may still be polling the read end of the pipe.
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void X11LocalKeyMonitor::run(void* opaque, int opcode, std::uint32_t escapeKeycode) {
    Display* display = static_cast<Display*>(opaque);
    std::bitset<256> down;  // keys pressed and not yet released: a second press is a repeat
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Events Xlib has already read into its own queue no longer make the socket readable, so
        // the queue has to be empty before poll() blocks.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // The mask keeps the code below 256, the size of the bitset.
            const auto keycode = static_cast<std::uint32_t>(raw->detail) & 0xff;
            if (cookie->evtype == XI_RawKeyRelease) {
                down.reset(keycode);
                // Each posted event explains one seen event: the poster's release is used up here.
                if (ledger_) ledger_->claim(watcher_, OwnPostLedger::Kind::key, keycode, false, OwnPostLedger::now());
            } else if (cookie->evtype == XI_RawKeyPress) {
                X11KeyPress press;
                press.keycode = keycode;
                press.escape = keycode == escapeKeycode;
                press.timestamp = static_cast<double>(raw->time) / 1000.0;
                // Press, press, release, press of one key gives false, true, false, false for the
                // release-tracked part of this test.
                press.isRepeat = down.test(keycode) || (raw->flags & XIKeyRepeat) != 0;
                press.injected =
                    ledger_ && ledger_->claim(watcher_, OwnPostLedger::Kind::key, keycode, true, OwnPostLedger::now());
                down.set(keycode);
                onPress_(press);
            }
            XFreeEventData(display, cookie);
        }
        if (x11DisplayBroken(display)) break;  // the server went away
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    closeX11Display(display);
}

}  // namespace morlane
