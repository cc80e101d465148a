#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QRect>

#include "RemoteHost/Model/HostCouchPanel.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

class LogindSessionDictionary;
class X11Connection;

// The X screen's monitors as couch mode maps input over them: the RandR 1.5 monitors (ids as the
// capture layer gives them), main = the primary one, a monitor whose outputs share a CRTC with an
// earlier monitor's mirrors it. Bounds are in the input's global points (the main monitor's
// corner is the origin; pixels ÷ the desktop scale). Any X error: no displays.
HostCouchDisplays::Listing x11CouchDisplays(X11Connection& connection);
// The main monitor in screen pixels; none when the screen cannot be read.
std::optional<QRect> x11MainMonitorPixels(X11Connection& connection);
// The same on the X display `display` (empty: $DISPLAY), opened for the one question.
std::optional<QRect> x11MainMonitorPixels(const std::string& display);

// Couch mode on this desktop: logind's session, the X monitors and the couch panel the
// application hands it (none: nothing shows).
class LinuxCouchDesk final : public HostCouchDesk {
public:
    LinuxCouchDesk(std::string display, std::unique_ptr<HostCouchPanel> panel);
    ~LinuxCouchDesk() override;

    std::optional<Json> sessionDictionary() override;
    HostCouchDisplays::Listing displays() override;
    void showPanel() override;
    void hidePanel() override;

private:
    std::string display_;
    std::unique_ptr<LogindSessionDictionary> session_;
    std::unique_ptr<HostCouchPanel> panel_;
};

}  // namespace morlane
