/*
 * Gives couch mode its view of a Linux desktop: the logind session, the X monitors in input points
 * and an optional panel. rawMonitors copies the RandR replies into plain structs and frees them;
 * x11CouchDisplays then picks the main monitor, places and scales all of them relative to it and
 * marks mirrors. The desk opens a new X connection for each displays call, so a listing reflects
 * the monitors of that moment.
 */
#include "RemoteHost/Model/LinuxCouchDesk.hpp"

#include <QDBusConnection>

#include <algorithm>
#include <set>

#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Session/LogindSessionDictionary.hpp"

// Xlib's macros stay below the Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace morlane {

namespace {

struct RawMonitor {
    std::uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    std::set<RRCrtc> crtcs;
};

// The RandR 1.5 monitors with the CRTCs of their outputs; none on an error or without RandR 1.5.
std::optional<std::vector<RawMonitor>> rawMonitors(X11Connection& connection) {
    Display* display = connection.display();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors belongs to RandR 1.5, so 1.4 is refused while 1.5 and 2.0 pass.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        !(major > 1 || (major == 1 && minor >= 5))) {
        return std::nullopt;
    }
    // Xlib reports errors to a handler and not through the failing call, so the count is noted
    // here and compared at the end; a change discards the whole list.
    const std::uint64_t errors = connection.errorCount();
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display, connection.root(), True, &count);
    if (!list) return std::nullopt;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
    std::vector<RawMonitor> out;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = list[i];
        RawMonitor monitor{static_cast<std::uint32_t>(m.name), m.x, m.y, m.width, m.height, m.primary != 0, {}};
        for (int o = 0; resources && o < m.noutput; ++o) {
            if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, m.outputs[o])) {
                // An output that is off has CRTC 0; storing it would make two such outputs look
                // like mirrors.
                if (info->crtc) monitor.crtcs.insert(info->crtc);
                XRRFreeOutputInfo(info);
            }
        }
        out.push_back(std::move(monitor));
    }
    if (resources) XRRFreeScreenResources(resources);
    XRRFreeMonitors(list);
    // Placed after the frees so that this return leaks nothing.
    if (connection.syncFailed() || connection.errorCount() != errors) return std::nullopt;
    return out;
}

}  // namespace

HostCouchDisplays::Listing x11CouchDisplays(X11Connection& connection) {
    HostCouchDisplays::Listing listing;
    const auto monitors = rawMonitors(connection);
    if (!monitors || monitors->empty()) return listing;
    const double scale = X11Screen::pointPixelScale(connection);
    // The origin of the point space: the main monitor's corner (see PointSpace).
    const RawMonitor* main = nullptr;
    // The first primary monitor wins, then one at the pixel origin, then the first listed. The
    // !main test keeps the earliest hit, as the loops do not stop.
    for (const auto& m : *monitors)
        if (!main && m.primary) main = &m;
    for (const auto& m : *monitors)
        if (!main && m.x == 0 && m.y == 0) main = &m;
    if (!main) main = &monitors->front();
    listing.main = main->id;
    std::set<RRCrtc> seen;
    for (const auto& m : *monitors) {
        HostCouchDisplays::Display d;
        d.id = m.id;
        // With the main monitor at x 1920 and a scale of 2, a 1920 pixel wide monitor at x 0 gets
        // x -960 and width 960.
        d.bounds = Rect((m.x - main->x) / scale, (m.y - main->y) / scale, m.width / scale, m.height / scale);
        // Tested before the monitor's own CRTCs are added, or it would match itself. Of two
        // monitors sharing a CRTC, the later one is the mirror.
        d.mirrorsAnother = std::any_of(m.crtcs.begin(), m.crtcs.end(), [&](RRCrtc c) { return seen.contains(c); });
        seen.insert(m.crtcs.begin(), m.crtcs.end());
        listing.displays.push_back(d);
    }
    return listing;
}

std::optional<QRect> x11MainMonitorPixels(X11Connection& connection) {
    const auto main = X11Screen::mainMonitor(X11Screen::monitors(connection));
    if (!main) return std::nullopt;
    return QRect(main->x, main->y, main->width, main->height);
}

std::optional<QRect> x11MainMonitorPixels(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return std::nullopt;
    return x11MainMonitorPixels(*connection);
}

LinuxCouchDesk::LinuxCouchDesk(std::string display, std::unique_ptr<HostCouchPanel> panel)
    : display_(std::move(display)),
      session_(std::make_unique<LogindSessionDictionary>(QDBusConnection::systemBus())),
      panel_(std::move(panel)) {
    // Follows the session from now on: its dictionary is there when couch mode first asks.
    session_->read();
}

// Defined here because the header only forward-declares LogindSessionDictionary, and destroying
// the unique_ptr needs the full type.
LinuxCouchDesk::~LinuxCouchDesk() = default;

std::optional<Json> LinuxCouchDesk::sessionDictionary() { return session_->read(); }

HostCouchDisplays::Listing LinuxCouchDesk::displays() {
    auto connection = X11Connection::open(display_);
    if (!connection) return {};
    return x11CouchDisplays(*connection);
}

void LinuxCouchDesk::showPanel() {
    if (panel_) panel_->show();
}
void LinuxCouchDesk::hidePanel() {
    if (panel_) panel_->hide();
}

}  // namespace morlane
