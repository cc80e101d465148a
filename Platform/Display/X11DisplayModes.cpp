/*
 * Reads the X server's RandR layout into plain structures and switches one monitor to another
 * mode. read takes a snapshot, whose lookups lead from a monitor to its output and on to its CRTC.
 * rearranged computes the new layout without touching the server. apply holds a server grab while
 * it reads, plans, enlarges the screen, sets the CRTCs and trims the screen, and puts the snapshot
 * back if a step fails.
 */
#include "Platform/Display/X11DisplayModes.hpp"

#include <algorithm>
#include <cmath>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace morlane {

// Like the other lookups, returns a pointer into the snapshot's own vector, valid only while that
// vector is unchanged, or null for an unknown id.
const RandrMode* RandrScreen::mode(std::uint64_t id) const {
    for (const auto& m : modes)
        if (m.id == id) return &m;
    return nullptr;
}

const RandrCrtc* RandrScreen::crtc(std::uint64_t id) const {
    for (const auto& c : crtcs)
        if (c.id == id) return &c;
    return nullptr;
}

const RandrOutput* RandrScreen::output(std::uint64_t id) const {
    for (const auto& o : outputs)
        if (o.id == id) return &o;
    return nullptr;
}

const RandrMonitor* RandrScreen::monitor(std::uint32_t id) const {
    for (const auto& m : monitors)
        if (m.id == id) return &m;
    return nullptr;
}

const RandrOutput* RandrScreen::outputOf(std::uint32_t id) const {
    const RandrMonitor* m = monitor(id);
    // A monitor spanning several outputs, or having none, has no single output whose mode could be
    // changed, so it yields null.
    if (!m || m->outputs.size() != 1) return nullptr;
    return output(m->outputs.front());
}

const RandrCrtc* RandrScreen::crtcOf(std::uint32_t id) const {
    const RandrOutput* o = outputOf(id);
    // Id 0 is X's None: an output without a CRTC is not driven, and a CRTC without a mode is
    // switched off. Both yield null, so a non-null result is an active CRTC.
    if (!o || o->crtc == 0) return nullptr;
    const RandrCrtc* c = crtc(o->crtc);
    return c && c->mode != 0 ? c : nullptr;
}

namespace {

bool swapsAxes(int rotation) { return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0; }
static_assert((RR_Rotate_90 | RR_Rotate_270) == (2 | 8), "RandrCrtc::swapsAxes names these bits");

RandrMode modeOf(const XRRModeInfo& info) {
    RandrMode mode;
    mode.id = info.id;
    mode.width = static_cast<int>(info.width);
    mode.height = static_cast<int>(info.height);
    mode.interlaced = (info.modeFlags & RR_Interlace) != 0;
    mode.doubleScan = (info.modeFlags & RR_DoubleScan) != 0;
    // Pixel clock divided by total pixels per frame, blanking included: 148500000 / (2200 * 1125)
    // = 60 Hz. Interlaced modes count fields, two per frame, so 74250000 with the same totals is
    // 30 frames but also 60 Hz. Double scan draws each line twice, which halves the rate. If a
    // factor is zero, refreshHz keeps its initial value.
    if (info.dotClock != 0 && info.hTotal != 0 && info.vTotal != 0) {
        double rate = static_cast<double>(info.dotClock) /
                      (static_cast<double>(info.hTotal) * static_cast<double>(info.vTotal));
        if (mode.interlaced) rate *= 2;
        if (mode.doubleScan) rate /= 2;
        mode.refreshHz = rate;
    }
    return mode;
}

// Version 1.5 is the first with monitor objects, which read needs for XRRGetMonitors.
bool randr15(Display* display) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

// Ungrabs the server when it leaves scope.
struct ServerGrab {
    explicit ServerGrab(Display* d) : display(d) { XGrabServer(display); }
    ~ServerGrab() {
        XUngrabServer(display);
        // XUngrabServer is only buffered by Xlib. The sync sends it at once, as other clients stay
        // blocked until the server has processed it.
        XSync(display, False);
    }
    Display* display;
};

}  // namespace

RandrScreen X11DisplayModes::read(X11Connection& connection) {
    Display* display = connection.display();
    RandrScreen screen;
    // Without RandR 1.5 the result is an empty snapshot, in which every lookup returns null.
    if (!randr15(display)) return screen;
    // The root window's geometry, not Xlib's cached screen size, which lags behind changes.
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(display, connection.root(), &rootReturn, &x, &y, &width, &height, &border, &depth)) {
        screen.width = static_cast<int>(width);
        screen.height = static_cast<int>(height);
    }
    // The "Current" variant returns what the server already knows instead of probing the hardware
    // for changes, which can be slow.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
    if (!resources) return screen;
    for (int i = 0; i < resources->nmode; ++i) screen.modes.push_back(modeOf(resources->modes[i]));
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        // A CRTC or output whose details cannot be fetched is left out, so ids found elsewhere in
        // the snapshot may have no entry and lookups must be checked for null.
        if (!info) continue;
        RandrCrtc crtc;
        crtc.id = resources->crtcs[i];
        crtc.x = info->x;
        crtc.y = info->y;
        crtc.width = static_cast<int>(info->width);
        crtc.height = static_cast<int>(info->height);
        crtc.mode = info->mode;
        crtc.rotation = info->rotation;
        for (int k = 0; k < info->noutput; ++k) crtc.outputs.push_back(info->outputs[k]);
        screen.crtcs.push_back(std::move(crtc));
        XRRFreeCrtcInfo(info);
    }
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) continue;
        RandrOutput output;
        output.id = resources->outputs[i];
        output.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        output.connected = info->connection == RR_Connected;
        output.crtc = info->crtc;
        for (int k = 0; k < info->nmode; ++k) output.modes.push_back(info->modes[k]);
        screen.outputs.push_back(std::move(output));
        XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    int count = 0;
    // True asks for active monitors only.
    if (XRRMonitorInfo* list = XRRGetMonitors(display, connection.root(), True, &count)) {
        for (int i = 0; i < count; ++i) {
            RandrMonitor monitor;
            // A monitor is identified by its name atom. Atoms are 32-bit values in the X protocol
            // although Xlib stores them in an unsigned long, so the cast loses nothing.
            monitor.id = static_cast<std::uint32_t>(list[i].name);
            monitor.x = list[i].x;
            monitor.y = list[i].y;
            monitor.width = list[i].width;
            monitor.height = list[i].height;
            monitor.primary = list[i].primary;
            for (int k = 0; k < list[i].noutput; ++k) monitor.outputs.push_back(list[i].outputs[k]);
            screen.monitors.push_back(std::move(monitor));
        }
        XRRFreeMonitors(list);
    }
    return screen;
}

std::vector<RandrCrtc> X11DisplayModes::rearranged(const std::vector<RandrCrtc>& crtcs, std::uint64_t changed,
                                                   std::uint64_t mode, int width, int height) {
    std::vector<RandrCrtc> out = crtcs;
    const auto it = std::find_if(crtcs.begin(), crtcs.end(), [&](const RandrCrtc& c) { return c.id == changed; });
    if (it == crtcs.end()) return out;
    // Refers to the input, not to the copy, so the old edges stay fixed while the loop rewrites
    // out.
    const RandrCrtc& old = *it;
    // A mode's size is unrotated while a CRTC's is as shown: a 2560x1440 mode turned by 90 degrees
    // covers 1440x2560.
    if (swapsAxes(old.rotation)) std::swap(width, height);
    const int dW = width - old.width;
    const int dH = height - old.height;
    for (RandrCrtc& c : out) {
        if (c.id == changed) {
            c.mode = mode;
            c.width = width;
            c.height = height;
            continue;
        }
        if (c.mode == 0) continue;
        // Only CRTCs starting at or beyond the old right edge move. With two 1920x1080 screens
        // side by side, changing the left to 1280x720 gives dW = -640 and moves the right from x
        // 1920 to 1280. Its y of 0 is above the old bottom edge 1080, so it stays.
        if (c.x >= old.x + old.width) c.x += dW;
        if (c.y >= old.y + old.height) c.y += dH;
    }
    return out;
}

RandrApplyResult X11DisplayModes::apply(X11Connection& connection, std::uint32_t monitor, std::uint64_t mode) {
    Display* display = connection.display();
    const Window root = connection.root();
    // Taken before the read, so no other client can alter the layout between the snapshot and the
    // last request. As it is declared first, it is released last, after any rollback.
    ServerGrab grab(display);
    const RandrScreen screen = read(connection);
    const RandrOutput* output = screen.outputOf(monitor);
    const RandrCrtc* crtc = screen.crtcOf(monitor);
    const RandrMode* target = screen.mode(mode);
    // The mode must be listed by this very output; being known to the screen is not enough.
    if (!output || !crtc || !target ||
        std::find(output->modes.begin(), output->modes.end(), mode) == output->modes.end()) {
        return {RandrApplyResult::unlistedMode};
    }
    const std::vector<RandrCrtc> planned = rearranged(screen.crtcs, crtc->id, mode, target->width, target->height);
    // Smallest screen, measured from the origin, that holds every active CRTC of the plan.
    // Starting at 1 keeps the size positive.
    int boxW = 1;
    int boxH = 1;
    for (const RandrCrtc& c : planned) {
        if (c.mode == 0) continue;
        boxW = std::max(boxW, c.x + c.width);
        boxH = std::max(boxH, c.y + c.height);
    }
    const int number = DefaultScreen(display);
    // The physical size keeps the screen's pixel density (Xlib's cached size and millimetres
    // belong to the same moment, so their ratio holds).
    const double mmPerPixelX = DisplayWidth(display, number) > 0
                                   ? static_cast<double>(DisplayWidthMM(display, number)) / DisplayWidth(display, number)
                                   : 25.4 / 96;
    const double mmPerPixelY = DisplayHeight(display, number) > 0
                                   ? static_cast<double>(DisplayHeightMM(display, number)) / DisplayHeight(display, number)
                                   : 25.4 / 96;
    // Scales the millimetres with the pixels: at 508 mm for 1920 pixels, a width of 2560 gives 677
    // mm. At least 1 mm is always sent.
    auto setSize = [&](int w, int h) {
        XRRSetScreenSize(display, root, w, h, std::max(1, static_cast<int>(std::lround(w * mmPerPixelX))),
                         std::max(1, static_cast<int>(std::lround(h * mmPerPixelY))));
    };
    // Each call carries the configuration time of a fresh read: a screen size change moves it on.
    auto setCrtc = [&](const RandrCrtc& c) -> int {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
        if (!resources) return BadImplementation;
        std::vector<RROutput> outs(c.outputs.begin(), c.outputs.end());
        const Status status = XRRSetCrtcConfig(display, resources, c.id, CurrentTime, c.x, c.y, c.mode,
                                               static_cast<Rotation>(c.rotation), outs.data(),
                                               static_cast<int>(outs.size()));
        XRRFreeScreenResources(resources);
        // Zero stands for success throughout apply, and any other RandR status is passed on as the
        // error.
        return status == RRSetConfigSuccess ? 0 : static_cast<int>(status);
    };
    const std::uint64_t errorsBefore = connection.errorCount();
    auto protocolError = [&]() -> int {
        // Xlib reports errors of one-way requests later, so the sync waits until the server has
        // handled everything sent. max keeps the result non-zero even if the recorded code is 0.
        XSync(display, False);
        return connection.errorCount() != errorsBefore ? std::max(1, connection.lastErrorCode()) : 0;
    };

    int error = 0;
    // The server refuses a CRTC reaching outside the screen and a screen too small for its active
    // CRTCs, so the screen first takes the larger of old and new sizes. If two 1920-wide screens
    // become 2560 + 1920, it grows from 3840 to 4480 beforehand; for 1280 + 1920 it stays at 3840
    // and shrinks to 3200 only at the end.
    const int growW = std::max(screen.width, boxW);
    const int growH = std::max(screen.height, boxH);
    if (growW != screen.width || growH != screen.height) {
        setSize(growW, growH);
        error = protocolError();
    }
    // The changed CRTC first, then those pushed aside by it.
    std::vector<const RandrCrtc*> order;
    for (const RandrCrtc& c : planned)
        if (c.id == crtc->id) order.push_back(&c);
    for (const RandrCrtc& c : planned) {
        if (c.id == crtc->id || c.mode == 0) continue;
        const RandrCrtc* was = screen.crtc(c.id);
        // CRTCs whose position is unchanged are not reconfigured.
        if (was && (was->x != c.x || was->y != c.y)) order.push_back(&c);
    }
    std::size_t done = 0;
    for (; error == 0 && done < order.size(); ++done) {
        error = setCrtc(*order[done]);
        if (error == 0) error = protocolError();
    }
    if (error == 0 && (boxW != growW || boxH != growH)) {
        setSize(boxW, boxH);
        error = protocolError();
    }
    if (error != 0) {
        // Put back every CRTC that may have changed, then the screen size.
        for (std::size_t i = 0; i <= done && i < order.size(); ++i) {
            if (const RandrCrtc* was = screen.crtc(order[i]->id)) setCrtc(*was);
        }
        setSize(screen.width, screen.height);
        XSync(display, False);
    }
    // Zero on success, otherwise the first error met; failures during the rollback are not
    // reported.
    return {error};
}

}  // namespace morlane
