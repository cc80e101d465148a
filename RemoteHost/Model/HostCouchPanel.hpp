#pragma once

namespace morlane {

// The couch panel as couch mode drives it: the floating note that the phone steers the desktop
// without a picture. The application makes it (a view) and hands it to the couch desk. Main
// thread.
class HostCouchPanel {
public:
    virtual ~HostCouchPanel() = default;
    // Shows the panel now and hides it 3 s later; a repeated call restarts the 3 s.
    virtual void show() = 0;
    // Hides at once and cancels a pending hide; harmless when nothing shows.
    virtual void hide() = 0;
};

}  // namespace morlane
