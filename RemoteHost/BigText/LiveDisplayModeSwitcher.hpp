#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Display/X11DisplayModes.hpp"
#include "RemoteHost/BigText/DisplayModeSwitching.hpp"

namespace morlane {

// A RandR mode as big text sees it at a desktop scale (pixels per point): logical size = pixel
// size ÷ scale, none when the scale does not divide it; usable for the desktop unless interlaced
// or doubly scanned. On a display turned a quarter (`turned`) width and height are swapped, as the
// mode lies on the screen.
std::optional<DisplayModeInfo> displayModeInfo(const RandrMode& mode, double scale, bool turned = false);

// Display modes through RandR on a connection of the main thread. Displays are RandR monitors
// named by their name's atom; each call reads the server afresh.
class LiveDisplayModeSwitcher final : public DisplayModeSwitching {
public:
    // `scale` is the desktop's pixels per point (Xft.dpi / 96).
    LiveDisplayModeSwitcher(std::shared_ptr<X11Connection> connection, double scale);

    std::vector<DisplayModeInfo> modes(std::uint32_t display) override;
    OnlineDisplays onlineDisplays() override;
    std::optional<DisplayModeInfo> liveMode(std::uint32_t display) override;
    std::optional<ScreenRect> bounds(std::uint32_t display) override;
    DisplayModeApplyResult apply(const DisplayModeInfo& mode, std::uint32_t display) override;

    // Every display's bounds and live mode at one moment, from a single read.
    BigTextScreenSnapshot snapshot() override;

private:
    std::shared_ptr<X11Connection> connection_;
    double scale_;
};

// The same from one read of the server (pure).
BigTextScreenSnapshot screenSnapshot(const RandrScreen& screen, double scale);
std::optional<DisplayModeInfo> liveMode(const RandrScreen& screen, std::uint32_t display, double scale);
std::vector<DisplayModeInfo> displayModes(const RandrScreen& screen, std::uint32_t display, double scale);

}  // namespace morlane
