/*
 * Opens a separate X connection, selects raw input on the root window and hands the connection to
 * a worker thread that sorts local events from the process's own posts. start finds the XTEST
 * devices before the thread exists, so run reads their ids without a lock. run passes counting
 * events to counts, which posts a hop to the main executor. A generation number in the shared
 * state tells a hop whether its start is still current; stop raises it, wakes the thread through a
 * pipe and joins it.
 */
#include "Platform/Input/X11LocalInputWatch.hpp"

#include <cerrno>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

// The token is taken once and kept across restarts. Without a ledger, XTEST events count like real
// ones.
X11LocalInputWatch::X11LocalInputWatch(std::string displayName, std::shared_ptr<OwnPostLedger> ledger, Executor& main)
    : displayName_(std::move(displayName)),
      ledger_(std::move(ledger)),
      watcher_(ledger_ ? ledger_->watcher() : 0),
      main_(main) {}

X11LocalInputWatch::~X11LocalInputWatch() { stop(); }

bool X11LocalInputWatch::start(std::function<void()> onLocalInput, std::string& error) {
    if (thread_.joinable()) return true;
    Display* display = openX11Display(displayName_);
    if (!display) {
        error = "cannot open the X display";
        return false;
    }
    int opcode = 0, event = 0, errorBase = 0, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &errorBase) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        closeX11Display(display);
        error = "the X server lacks XInput 2";
        return false;
    }
    // The server's two synthetic devices: every XTest post, ours or another client's, comes from them.
    xtestPointer_ = xtestKeyboard_ = -1;
    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i) {
            const std::string name = devices[i].name ? devices[i].name : "";
            // A device not found leaves its id at -1, which no event's source matches, so its
            // events count as local.
            if (devices[i].use == XISlavePointer && name.find("XTEST pointer") != std::string::npos)
                xtestPointer_ = devices[i].deviceid;
            if (devices[i].use == XISlaveKeyboard && name.find("XTEST keyboard") != std::string::npos)
                xtestKeyboard_ = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    // Touch events came with XInput 2.2.
    if (major > 2 || minor >= 2) XISetMask(bits, XI_RawTouchBegin);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
        closeX11Display(display);
        error = "cannot select raw input events";
        return false;
    }
    XSync(display, False);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeX11Display(display);
        error = "cannot make a pipe";
        return false;
    }
    const std::uint64_t generation = ++shared_->generation;
    shared_->onLocalInput = std::move(onLocalInput);
    // From here the thread owns the connection; run closes it on the way out.
    thread_ = std::thread([this, display, opcode, generation] { run(display, opcode, generation); });
    return true;
}

void X11LocalInputWatch::stop() {
    if (!thread_.joinable()) return;
    // Raised before the join, so hops already queued find a newer generation and do nothing.
    ++shared_->generation;
    shared_->onLocalInput = nullptr;
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    // Joined before the pipe is closed, as the thread may still be polling its read end.
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void X11LocalInputWatch::counts(std::uint64_t generation) {
    shared_->counted.fetch_add(1);
    // While a hop waits, further events only raise the count: fifty motions before it runs still
    // make one call.
    if (shared_->hopPending.exchange(true)) return;
    // Holds a weak pointer rather than `this`, as the watch may be destroyed before the hop runs.
    main_.post([weak = std::weak_ptr<Shared>(shared_), generation] {
        const auto shared = weak.lock();
        if (!shared) return;
        // Cleared before the handler runs, so an event arriving during it can post the next hop.
        shared->hopPending.store(false);
        if (shared->generation != generation || !shared->onLocalInput) return;
        const auto handler = shared->onLocalInput;  // the handler may stop the watch
        handler();
    });
}

void X11LocalInputWatch::run(void* opaque, int opcode, std::uint64_t generation) {
    Display* display = static_cast<Display*>(opaque);
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Drained before polling, since Xlib may already hold events in its own queue that leave
        // the socket quiet.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const auto detail = static_cast<std::uint32_t>(raw->detail);
            bool own = false;
            if (ledger_ && (raw->sourceid == xtestPointer_ || raw->sourceid == xtestKeyboard_)) {
                // The time of reading on the ledger's clock, not the event's server timestamp: a
                // post read more than 250 ms late no longer matches and counts as local.
                const double now = OwnPostLedger::now();
                switch (cookie->evtype) {
                case XI_RawKeyPress:
                    own = ledger_->claim(watcher_, OwnPostLedger::Kind::key, detail & 0xff, true, now);
                    break;
                case XI_RawButtonPress:
                    own = ledger_->claim(watcher_, OwnPostLedger::Kind::button, detail, true, now);
                    break;
                case XI_RawMotion:
                    own = ledger_->claim(watcher_, OwnPostLedger::Kind::motion, 0, true, now);
                    break;
                default:
                    break;
                }
            }
            const bool watched = cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawButtonPress ||
                                 cookie->evtype == XI_RawMotion || cookie->evtype == XI_RawTouchBegin;
            // Frees what `raw` points to, so source and detail are read above.
            XFreeEventData(display, cookie);
            if (watched && !own) counts(generation);
        }
        if (x11DisplayBroken(display)) break;  // the server went away
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    closeX11Display(display);
}

}  // namespace morlane
