#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Display/X11DisplayModes.hpp"
#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"

namespace morlane {

// The reconfiguration notices that lead from one RandR configuration to the next, one per display
// (RandR monitor) that changed: a CRTC's new mode is set-mode, a new position alone is moved; an
// output connected or disconnected (or a monitor appearing or going) is added or removed; a CRTC
// switched on or off is enabled or disabled; a CRTC that comes to drive several outputs is mirror,
// and back is unmirror. X11 sends nothing before a change, so there is never a begin notice.
std::vector<DisplayReconfigurationEvent> reconfigurationEvents(const RandrScreen& before, const RandrScreen& after);

// Watches RandR on a connection of its own. The main loop watches fileDescriptor() and calls
// processPending() when it is readable; the handler then receives the notices on that thread.
class RandrReconfigurationMonitor {
public:
    using Handler = std::function<void(const DisplayReconfigurationEvent&)>;
    // Nothing watched (fileDescriptor() is -1) when the server cannot be reached.
    RandrReconfigurationMonitor(const std::string& display, Handler handler);
    ~RandrReconfigurationMonitor();

    int fileDescriptor() const;
    void processPending();

private:
    std::unique_ptr<X11Connection> connection_;
    Handler handler_;
    RandrScreen last_;
    int eventBase_ = 0;
};

}  // namespace morlane
