/*
 * Translates between RandR's pixel-based screen state and the logical points big text works in.
 * The free functions compute modes, frames and snapshots from a RandrScreen already read, while
 * the class methods fetch a fresh one over the connection and hand it to them with scale_.
 * Switching goes the other way and needs only the mode's id.
 */
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"

#include <cmath>

namespace morlane {
namespace {

// At scale 2, 1366 pixels give 683 points, while 1365 would give 682.5 and so none. The small
// tolerance absorbs floating-point error in the division, and the negated test also turns away a
// NaN scale.
std::optional<int> logical(int pixels, double scale) {
    if (!(scale > 0)) return std::nullopt;
    const double points = pixels / scale;
    const double whole = std::round(points);
    if (std::abs(points - whole) > 1e-9) return std::nullopt;
    return static_cast<int>(whole);
}

// Points count from the main monitor's corner: the primary one, else the one at the origin,
// else the first.
std::pair<int, int> origin(const RandrScreen& screen) {
    for (const auto& m : screen.monitors)
        if (m.primary) return {m.x, m.y};
    for (const auto& m : screen.monitors)
        if (m.x == 0 && m.y == 0) return {0, 0};
    if (screen.monitors.empty()) return {0, 0};
    return {screen.monitors.front().x, screen.monitors.front().y};
}

// With the main monitor at pixel x 1920 and another at 0, scale 2 puts the other at (0 - 1920) / 2
// = -960 points, so monitors left of or above the main one have negative coordinates.
ScreenRect frameOf(const RandrScreen& screen, const RandrMonitor& m, double scale) {
    const auto [ox, oy] = origin(screen);
    return {(m.x - ox) / scale, (m.y - oy) / scale, m.width / scale, m.height / scale};
}

}  // namespace

std::optional<DisplayModeInfo> displayModeInfo(const RandrMode& mode, double scale, bool turned) {
    // A 1920×1080 mode on a turned display counts as 1080×1920, which at scale 2 is 540×960
    // points.
    const int pixelWidth = turned ? mode.height : mode.width;
    const int pixelHeight = turned ? mode.width : mode.height;
    const auto width = logical(pixelWidth, scale);
    const auto height = logical(pixelHeight, scale);
    if (!width || !height) return std::nullopt;
    return DisplayModeInfo{static_cast<std::int64_t>(mode.id), *width, *height, pixelWidth, pixelHeight,
                           mode.refreshHz, !mode.interlaced && !mode.doubleScan};
}

// Whether the display's CRTC is turned a quarter, so that its modes show on their side.
static bool turned(const RandrScreen& screen, std::uint32_t display) {
    const RandrCrtc* crtc = screen.crtcOf(display);
    // A display without a CRTC counts as upright, so its modes can still be listed.
    return crtc && crtc->swapsAxes();
}

std::optional<DisplayModeInfo> liveMode(const RandrScreen& screen, std::uint32_t display, double scale) {
    const RandrCrtc* crtc = screen.crtcOf(display);
    if (!crtc) return std::nullopt;
    // None also when the CRTC's mode is not in the screen's list, or when the scale doesn't divide
    // its size.
    const RandrMode* mode = screen.mode(crtc->mode);
    if (!mode) return std::nullopt;
    return displayModeInfo(*mode, scale, crtc->swapsAxes());
}

BigTextScreenSnapshot screenSnapshot(const RandrScreen& screen, double scale) {
    BigTextScreenSnapshot snapshot;
    for (const auto& m : screen.monitors) {
        snapshot.frames[m.id] = frameOf(screen, m, scale);
        // A display without a readable live mode keeps its frame but gets no mode id.
        // BigTextScreenSnapshot::matches wants both maps to cover the same displays, so such a
        // snapshot can't match.
        if (const auto mode = liveMode(screen, m.id, scale)) snapshot.modeIDs[m.id] = mode->ioModeID;
    }
    return snapshot;
}

LiveDisplayModeSwitcher::LiveDisplayModeSwitcher(std::shared_ptr<X11Connection> connection, double scale)
    : connection_(std::move(connection)), scale_(scale > 0 && std::isfinite(scale) ? scale : 1) {}

std::vector<DisplayModeInfo> displayModes(const RandrScreen& screen, std::uint32_t display, double scale) {
    std::vector<DisplayModeInfo> out;
    const RandrOutput* output = screen.outputOf(display);
    if (!output) return out;
    // The display's present rotation applies to all its listed modes, so their sizes compare
    // directly with the live mode's.
    const bool sideways = turned(screen, display);
    for (std::uint64_t id : output->modes) {
        if (const RandrMode* mode = screen.mode(id)) {
            if (auto info = displayModeInfo(*mode, scale, sideways)) out.push_back(*info);
        }
    }
    return out;
}

std::vector<DisplayModeInfo> LiveDisplayModeSwitcher::modes(std::uint32_t display) {
    return displayModes(X11DisplayModes::read(*connection_), display, scale_);
}

OnlineDisplays LiveDisplayModeSwitcher::onlineDisplays() {
    OnlineDisplays online;
    for (const auto& m : X11DisplayModes::read(*connection_).monitors) online.insert(m.id);
    return online;
}

std::optional<DisplayModeInfo> LiveDisplayModeSwitcher::liveMode(std::uint32_t display) {
    // The qualifier is needed because the member of the same name hides the free function.
    return morlane::liveMode(X11DisplayModes::read(*connection_), display, scale_);
}

std::optional<ScreenRect> LiveDisplayModeSwitcher::bounds(std::uint32_t display) {
    // One monitor's bounds still need the whole screen, as points count from the main monitor's
    // corner.
    const RandrScreen screen = X11DisplayModes::read(*connection_);
    const RandrMonitor* m = screen.monitor(display);
    if (!m) return std::nullopt;
    return frameOf(screen, *m, scale_);
}

DisplayModeApplyResult LiveDisplayModeSwitcher::apply(const DisplayModeInfo& mode, std::uint32_t display) {
    const RandrApplyResult result =
        X11DisplayModes::apply(*connection_, display, static_cast<std::uint64_t>(mode.ioModeID));
    if (result.applied()) return DisplayModeApplyResult::ok();
    return DisplayModeApplyResult::refused(result.error);
}

BigTextScreenSnapshot LiveDisplayModeSwitcher::snapshot() {
    // The inherited version would read the server anew for the display list and for each frame and
    // mode, so a change midway could mix old and new state.
    return screenSnapshot(X11DisplayModes::read(*connection_), scale_);
}

}  // namespace morlane
