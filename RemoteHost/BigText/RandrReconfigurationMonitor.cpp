/*
 * Turns RandR events into per-display change notices by comparing two readings of the screen
 * instead of decoding the events. The constructor subscribes and takes the first reading. After
 * that, each processPending() call drains the queue, reads the screen once more and passes the
 * differences from the stored reading to the handler.
 */
#include "RemoteHost/BigText/RandrReconfigurationMonitor.hpp"

#include <set>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace morlane {

std::vector<DisplayReconfigurationEvent> reconfigurationEvents(const RandrScreen& before, const RandrScreen& after) {
    using Event = DisplayReconfigurationEvent;
    // The union of both sides, so a monitor present in only one reading is still visited, and each
    // id is visited once in ascending order.
    std::set<std::uint32_t> ids;
    for (const auto& m : before.monitors) ids.insert(m.id);
    for (const auto& m : after.monitors) ids.insert(m.id);
    std::vector<Event> events;
    for (std::uint32_t id : ids) {
        const RandrMonitor* was = before.monitor(id);
        const RandrMonitor* now = after.monitor(id);
        std::uint32_t flags = 0;
        if (!was) flags |= Event::added;
        if (!now) flags |= Event::removed;
        if (was && now) {
            const RandrOutput* outWas = before.outputOf(id);
            const RandrOutput* outNow = after.outputOf(id);
            if (outWas && outNow && outWas->connected != outNow->connected) {
                flags |= outNow->connected ? Event::added : Event::removed;
            }
            const RandrCrtc* crtcWas = before.crtcOf(id);
            const RandrCrtc* crtcNow = after.crtcOf(id);
            if (!crtcWas && crtcNow) flags |= Event::enabled;
            if (crtcWas && !crtcNow) flags |= Event::disabled;
            if (crtcWas && crtcNow) {
                // Mode or rotation wins over position: a CRTC that gets a new mode and also goes
                // from x 0 to x 1920 reports only setMode.
                if (crtcWas->mode != crtcNow->mode || crtcWas->rotation != crtcNow->rotation) {
                    flags |= Event::setMode;
                } else if (crtcWas->x != crtcNow->x || crtcWas->y != crtcNow->y) {
                    flags |= Event::moved;
                }
                const bool sharedWas = crtcWas->outputs.size() > 1;
                const bool sharedNow = crtcNow->outputs.size() > 1;
                if (!sharedWas && sharedNow) flags |= Event::mirrored;
                if (sharedWas && !sharedNow) flags |= Event::unmirrored;
            }
            // Reached with no flag when neither output nor CRTC explains the change, yet the
            // monitor's own rectangle differs. It must stay ahead of the setMain test, or a new
            // primary would hide the changed rectangle.
            if (flags == 0 && (was->x != now->x || was->y != now->y || was->width != now->width ||
                               was->height != now->height)) {
                flags |= Event::desktopShapeChanged;
            }
            // Only the display that gains primary is flagged; losing it adds nothing.
            if (was->primary != now->primary && now->primary) flags |= Event::setMain;
        }
        if (flags != 0) events.push_back({id, flags});
    }
    return events;
}

RandrReconfigurationMonitor::RandrReconfigurationMonitor(const std::string& display, Handler handler)
    : connection_(X11Connection::open(display)), handler_(std::move(handler)) {
    if (!connection_) return;
    int errorBase = 0;
    // Dropping the connection here gives the same state as a failed open: the descriptor is -1 and
    // processPending() returns at once.
    if (!XRRQueryExtension(connection_->display(), &eventBase_, &errorBase)) {
        connection_.reset();
        return;
    }
    // Subscribing comes before the first reading, so a change between the two still raises an
    // event.
    XRRSelectInput(connection_->display(), connection_->root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    last_ = X11DisplayModes::read(*connection_);
    XFlush(connection_->display());
}

RandrReconfigurationMonitor::~RandrReconfigurationMonitor() = default;

int RandrReconfigurationMonitor::fileDescriptor() const {
    return connection_ ? ConnectionNumber(connection_->display()) : -1;
}

void RandrReconfigurationMonitor::processPending() {
    if (!connection_ || connection_->broken()) return;
    Display* display = connection_->display();
    bool changed = false;
    // XPending() guards XNextEvent(), which would otherwise block the calling thread on an empty
    // queue.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Xlib caches the screen size and refreshes it only when it is handed these events.
        XRRUpdateConfiguration(&event);
        if (event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify) changed = true;
    }
    if (!changed) return;
    RandrScreen now = X11DisplayModes::read(*connection_);
    const auto events = reconfigurationEvents(last_, now);
    // Stored before the handler runs, so a nested call compares against the new reading and does
    // not report the same changes twice.
    last_ = std::move(now);
    for (const auto& e : events) {
        if (handler_) handler_(e);
    }
}

}  // namespace morlane
