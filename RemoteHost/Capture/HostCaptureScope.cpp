/*
 * Lists the applications and windows that can be shared and turns a chosen one into the source
 * rectangle and geometry to capture. refresh rebuilds the target list from a content snapshot,
 * options and target read that list, and resolve checks a target again against a snapshot, because
 * its window or process may be gone by then. Processes are identified by pid and launch date
 * together. x11ShareableContent builds such a snapshot from the X server.
 */
#include "RemoteHost/Capture/HostCaptureScope.hpp"

#include <algorithm>
#include <map>

#include "Foundation/Uuid.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "RemoteHost/Capture/CaptureError.hpp"

namespace morlane {

namespace {

CaptureError unavailable() { return CaptureError(CaptureError::Kind::targetUnavailable, "target unavailable"); }

// The pointer leads into `content` and is valid only as long as that snapshot.
const HostDisplay* findDisplay(const ShareableContent& content, std::uint32_t id) {
    for (const auto& display : content.displays)
        if (display.id == id) return &display;
    return nullptr;
}

}  // namespace

bool HostCaptureTarget::matches(int otherPid, const std::optional<double>& otherLaunchDate) const {
    if (pid < 1 || otherPid != pid) return false;
    // The process must still run, and be the same process (not a new one under a reused pid).
    const auto liveLaunch = processLaunchDate(pid);
    if (!liveLaunch) return false;
    if (launchDate.has_value() != otherLaunchDate.has_value()) return false;
    // The stored, the listed and the live launch date must all agree. If a target was recorded
    // with launch 100 and its pid now belongs to a process launched at 250, it is refused even
    // when the snapshot still says 100. Without dates on either side, the pid and a running
    // process are enough.
    if (launchDate && (*launchDate != *otherLaunchDate || *liveLaunch != *launchDate)) return false;
    return true;
}

HostCaptureScope::HostCaptureScope(ShareableContentSource source, int ownPid)
    : source_(std::move(source)), ownPid_(ownPid) {}

std::vector<HostCaptureScopeOption> HostCaptureScope::options() const {
    // The whole display is the first row, even before any refresh. Its id is not in targets_, so
    // target("display") finds nothing.
    std::vector<HostCaptureScopeOption> rows{{"display", "Entire display"}};
    for (const auto& target : targets_)
        rows.push_back({target.id, (target.kind == CaptureScopeFrame::Kind::application ? "App: " : "Window: ") +
                                       target.name});
    return rows;
}

std::optional<HostCaptureTarget> HostCaptureScope::target(const std::string& id) const {
    for (const auto& target : targets_)
        if (target.id == id) return target;
    return std::nullopt;
}

// Throws when the display is not in the snapshot, and the previous targets then stay in place.
void HostCaptureScope::refresh(std::uint32_t displayID) {
    // If the counter was 4, the token is 4 and the counter becomes 5. Should another refresh begin
    // while source_() runs, the counter reads 6 afterwards and this older call leaves without
    // touching targets_.
    const std::uint64_t token = refreshGeneration_++;
    const ShareableContent content = source_();
    if (refreshGeneration_ != token + 1) return;  // a newer refresh started meanwhile
    if (!findDisplay(content, displayID)) throw unavailable();
    const auto old = targets_;
    // Keeps the id of a target that is unchanged in kind, display, window, pid and launch date, so
    // a choice held by id survives a refresh. A restarted application has another launch date and
    // gets a new id.
    auto reuse = [&](CaptureScopeFrame::Kind kind, std::optional<std::uint32_t> window, int pid,
                     const std::optional<double>& launch) {
        for (const auto& t : old)
            if (t.kind == kind && t.displayID == displayID && t.windowID == window && t.pid == pid &&
                t.launchDate == launch)
                return t.id;
        return Uuid::random().uppercaseString();
    };
    std::vector<HostCaptureTarget> fresh;
    // Holds each pid once, in the order its first window appears, which fixes the order of the
    // rows.
    std::vector<int> order;
    for (const auto& w : content.windows)
        if (std::find(order.begin(), order.end(), w.pid) == order.end()) order.push_back(w.pid);
    for (const int pid : order) {
        // Windows without a known process carry pid 0 and are dropped here, as are this host's
        // own.
        if (pid < 1 || pid == ownPid_) continue;
        std::vector<const ShareableWindow*> windows;
        for (const auto& w : content.windows)
            if (w.pid == pid && w.normalLayer) windows.push_back(&w);
        if (windows.empty() || !windows.front()->launchDate) continue;  // no process to tie the target to
        const auto launch = windows.front()->launchDate;
        // The front window's title stands in for a missing application name, and the application
        // name in turn for an untitled window below.
        const std::string appName =
            windows.front()->applicationName.empty() ? windows.front()->title : windows.front()->applicationName;
        fresh.push_back({reuse(CaptureScopeFrame::Kind::application, std::nullopt, pid, launch),
                         CaptureScopeFrame::Kind::application, displayID, std::nullopt, pid, launch, appName});
        for (const auto* w : windows) {
            fresh.push_back({reuse(CaptureScopeFrame::Kind::window, w->id, pid, launch), CaptureScopeFrame::Kind::window,
                             displayID, w->id, pid, launch, w->title.empty() ? appName : w->title});
        }
    }
    // Replaced only once the new list is complete, so an exception on the way leaves the old one
    // usable.
    targets_ = std::move(fresh);
}

HostResolvedCaptureScope HostCaptureScope::resolve(const HostCaptureTarget& target,
                                                   const ShareableContentSource& source) {
    return resolve(target, source());
}

// Accepts application and window targets only; a display target throws, as wholeDisplay handles
// that case.
HostResolvedCaptureScope HostCaptureScope::resolve(const HostCaptureTarget& target, const ShareableContent& content) {
    const HostDisplay* display = findDisplay(content, target.displayID);
    if (!display || target.kind == CaptureScopeFrame::Kind::display) throw unavailable();
    const ShareableWindow* found = nullptr;
    for (const auto& w : content.windows) {
        if (!w.normalLayer || !target.matches(w.pid, w.launchDate)) continue;
        // A window target needs its exact window. For an application, the first normal window of
        // the process is proof enough that it is still there.
        if (target.kind == CaptureScopeFrame::Kind::window && (!target.windowID || *target.windowID != w.id)) continue;
        found = &w;
        break;
    }
    if (!found) throw unavailable();
    HostResolvedCaptureScope resolved;
    resolved.display = *display;
    resolved.target = target;
    if (target.kind == CaptureScopeFrame::Kind::window) {
        // The source rectangle is in pixels, the geometry in points: a window of 1600 by 1200
        // pixels at scale 2 has a geometry of 800 by 600.
        resolved.source = {CaptureSource::Kind::window, found->x, found->y, found->width, found->height, found->id, 0};
        resolved.geometry = {{found->width / display->pointPixelScale, found->height / display->pointPixelScale},
                             display->pointPixelScale};
    } else {
        // An application is captured over the rectangle of its whole display, with the pid to
        // select it; the window found above lends neither its position nor its size.
        resolved.source = {CaptureSource::Kind::application, display->x, display->y, display->pixelWidth,
                           display->pixelHeight, 0, target.pid};
        resolved.geometry = display->geometry();
    }
    return resolved;
}

HostResolvedCaptureScope HostCaptureScope::wholeDisplay(const HostDisplay& display) {
    HostResolvedCaptureScope resolved;
    resolved.display = display;
    resolved.source = {CaptureSource::Kind::display, display.x, display.y, display.pixelWidth, display.pixelHeight, 0, 0};
    resolved.geometry = display.geometry();
    return resolved;
}

// Throws serverGone when the display cannot be opened, unlike the targetUnavailable of a failed
// resolve.
ShareableContent x11ShareableContent(const std::string& displayName) {
    auto connection = X11Connection::open(displayName);
    if (!connection) throw CaptureError(CaptureError::Kind::serverGone, "cannot open the X display");
    ShareableContent content;
    const double scale = X11Screen::pointPixelScale(*connection);
    const auto monitors = X11Screen::monitors(*connection);
    const auto main = X11Screen::mainMonitor(monitors);
    for (const auto& m : monitors)
        content.displays.push_back(
            {m.id, m.name, m.x, m.y, m.width, m.height, scale, main && main->id == m.id, m.refreshHz});
    // Looks up each process once, so all its windows carry the same launch date. refresh relies on
    // this when it takes the front window's date for the whole application.
    std::map<int, std::optional<double>> launches;
    std::set<std::uint32_t> listed;
    for (const auto& w : X11Screen::topLevelWindows(*connection)) {
        ShareableWindow window{w.id, w.pid.value_or(0), std::nullopt, w.title, w.applicationName,
                               w.x, w.y, w.width, w.height, w.normalLayer};
        if (w.pid) {
            if (!launches.count(*w.pid)) launches[*w.pid] = processLaunchDate(*w.pid);
            window.launchDate = launches[*w.pid];
        }
        listed.insert(w.id);
        content.windows.push_back(std::move(window));
    }
    // The other windows of the screen (unmapped ones, override-redirect ones, frames) are listed
    // by number only, never to be shared, so that a window lookup (an exclusion) finds them.
    for (const auto id : X11Screen::rootChildren(*connection)) {
        // Windows already added with their details are skipped, so no id is listed twice.
        if (listed.contains(id)) continue;
        ShareableWindow window;
        window.id = id;
        window.normalLayer = false;
        content.windows.push_back(std::move(window));
    }
    return content;
}

}  // namespace morlane

namespace morlane {

// Sizes in points come from geometry() and sizes in pixels from the display itself; the order of
// the displays is kept.
std::vector<HostDisplayCatalog::Display> catalogDisplays(const std::vector<HostDisplay>& displays) {
    std::vector<HostDisplayCatalog::Display> out;
    for (const auto& d : displays) {
        const auto g = d.geometry();
        out.push_back({d.id, d.name, g.size.width, g.size.height, d.pixelWidth, d.pixelHeight, d.main});
    }
    return out;
}

}  // namespace morlane
