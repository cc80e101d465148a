#pragma once

#include <memory>
#include <string>

#include "Platform/Capture/PointSpace.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "RemoteHost/BigText/BigTextWindowKeeper.hpp"

namespace morlane {

// The keeper's windows through the window manager (EWMH), on an X connection of its own that the
// keeper's queue opens on first use and alone uses. Frames are in global points.
class LiveWindowAccess final : public WindowAccess {
public:
    // `display` names the X server ("" for $DISPLAY).
    explicit LiveWindowAccess(std::string display);
    ~LiveWindowAccess() override;

    std::vector<WindowRef> standardWindows(const ScreenRect& within, const std::vector<int>& pids) override;
    std::optional<ScreenRect> frame(WindowRef window) override;
    bool setFrame(WindowRef window, const ScreenRect& frame) override;

private:
    X11Connection* connection();

    std::string name_;
    std::unique_ptr<X11Connection> connection_;
    PointSpace space_;
};

}  // namespace morlane
