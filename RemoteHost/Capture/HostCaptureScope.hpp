#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureStream.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/DisplayGeometry.hpp"

namespace morlane {

// One display of the desktop as capture sees it: a monitor rectangle in screen pixels.
struct HostDisplay {
    std::uint32_t id = 0;
    std::string name;
    int x = 0;
    int y = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double pointPixelScale = 1;
    bool main = false;
    std::optional<double> refreshHz;

    DisplayGeometry geometry() const {
        return {{pixelWidth / pointPixelScale, pixelHeight / pointPixelScale}, pointPixelScale};
    }
    bool operator==(const HostDisplay&) const = default;
};

// A top-level window that may be shared, with its owning process.
struct ShareableWindow {
    std::uint32_t id = 0;
    int pid = 0;
    std::optional<double> launchDate;  // seconds since 2001, of the owning process
    std::string title;
    std::string applicationName;
    int x = 0, y = 0, width = 0, height = 0;  // screen pixels
    bool normalLayer = true;                  // a plain application window (not a dock or desktop)
    bool operator==(const ShareableWindow&) const = default;
};

// What may be captured now: the displays and the top-level windows, bottom to top, followed by
// the screen's other windows (unmapped, override-redirect, frames) by number only and never of
// the normal layer.
struct ShareableContent {
    std::vector<HostDisplay> displays;
    std::vector<ShareableWindow> windows;
};

// Answers the current shareable content; throws CaptureError when it cannot be listed.
using ShareableContentSource = std::function<ShareableContent()>;

// One choice of the picker: an application or one of its windows on a display.
struct HostCaptureTarget {
    std::string id;
    CaptureScopeFrame::Kind kind = CaptureScopeFrame::Kind::application;
    std::uint32_t displayID = 0;
    std::optional<std::uint32_t> windowID;
    int pid = 0;
    std::optional<double> launchDate;
    std::string name;

    // Whether the process `pid` with `launchDate` is still the very process this target was made
    // for (alive, same launch date).
    bool matches(int otherPid, const std::optional<double>& otherLaunchDate) const;
    bool operator==(const HostCaptureTarget&) const = default;
};

struct HostCaptureScopeOption {
    std::string id;
    std::string name;
    bool operator==(const HostCaptureScopeOption&) const = default;
};

// A target resolved against live content: the display, the capture source and the target.
struct HostResolvedCaptureScope {
    HostDisplay display;
    CaptureSource source;
    std::optional<HostCaptureTarget> target;
    DisplayGeometry geometry;  // of what is captured, in points
    std::set<std::uint32_t> excludedWindows;  // whole display only: windows left out from the first frame
};

// The host's scope chooser: lists the applications and windows that may be shared, keeping
// each choice's identifier across refreshes, and resolves a chosen target. Main thread only.
class HostCaptureScope {
public:
    explicit HostCaptureScope(ShareableContentSource source, int ownPid);

    const std::vector<HostCaptureTarget>& targets() const { return targets_; }
    std::vector<HostCaptureScopeOption> options() const;
    // Rebuilds the targets for a display; throws CaptureError (targetUnavailable when the
    // display is not listed, or the source's error). Identifiers survive for the same process and
    // window.
    void refresh(std::uint32_t displayID);
    std::optional<HostCaptureTarget> target(const std::string& id) const;

    // Resolves a target against fresh content (throws the source's error or targetUnavailable).
    static HostResolvedCaptureScope resolve(const HostCaptureTarget& target, const ShareableContentSource& source);
    static HostResolvedCaptureScope resolve(const HostCaptureTarget& target, const ShareableContent& content);

    // The resolved whole-display scope.
    static HostResolvedCaptureScope wholeDisplay(const HostDisplay& display);

private:
    ShareableContentSource source_;
    int ownPid_;
    std::vector<HostCaptureTarget> targets_;
    std::uint64_t refreshGeneration_ = 0;
};

// Live shareable content of an X display: RandR monitors and the top-level windows.
ShareableContent x11ShareableContent(const std::string& displayName);


}  // namespace morlane

#include "RemoteShared/Records/HostDisplayCatalog.hpp"

namespace morlane {

// The display catalog's input for the desktop's displays: size in points, pixel size of the
// monitor, the main display marked.
std::vector<HostDisplayCatalog::Display> catalogDisplays(const std::vector<HostDisplay>& displays);

}  // namespace morlane
