#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/Focus/HostTextFocusProbe.hpp"
#include "RemoteHost/Wake/HostWakeTarget.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/WakeReply.hpp"

namespace morlane {

class HostCursorShapeSampler;

// What the phone's requests reach on this desktop besides the session itself. Each operation
// answers a neutral value here; makePhoneDesk() gives the desktop's own. Main thread.
class HostPhoneDesk {
public:
    virtual ~HostPhoneDesk() = default;
    // Wakes the display as the user's own activity would.
    virtual void wakeDisplay() {}
    // The cursor's position in global display pixels (the root window's); none when it cannot be read.
    virtual std::optional<Point> pointerPosition() { return std::nullopt; }
    // The wake service's send step: one packet for a registered target.
    virtual WakeReply::Status sendWakePacket(const HostWakeTarget&) { return WakeReply::Status::unsupported; }
    // Whether the named interface can carry a wake packet now.
    virtual bool wakeInterfaceUsable(const std::string&) { return false; }
    // The processes of the desktop's ordinary applications (those with a normal client window),
    // in the window manager's order, without repeats.
    virtual std::vector<int> regularApplicationPIDs() { return {}; }
    // One text-focus query through the accessibility broker (`tapIssuedAt` and `tapFocus` for a
    // tap), within `budget` seconds; `reply` on the main thread, with nothing when the broker
    // gave nothing (a busy lane or a spent budget).
    virtual void textFocus(std::optional<Point> /*point*/, bool /*geometry*/, std::optional<double> /*tapIssuedAt*/,
                           bool /*tapFocus*/, double /*budget*/,
                           std::function<void(std::optional<HostTextFocusResult>)> reply) {
        reply(std::nullopt);
    }
    // Whether secure text entry has the keyboard now; `reply` on the main thread.
    virtual void secureNow(std::function<void(bool)> reply) { reply(false); }
    // Whether the system cursor shows a text beam now.
    virtual bool cursorIsTextBeam() { return false; }
    // What tells the current cursor's shape (the pointer overlay's); none: every shape is the arrow.
    virtual std::shared_ptr<HostCursorShapeSampler> cursorShapes() { return nullptr; }
    // Whether the focus-change observer follows a controllable session (tap focus on).
    virtual void textFocusSession(bool /*active*/) {}
    // A controllable session began: prepare the front application's accessibility tree.
    virtual void prewarmForControl() {}
    // The session ended: switch off what the prewarm switched on.
    virtual void revertPrewarm() {}
    // Another application came to the front: prepare its tree too while a session is controllable.
    virtual void prewarmActivated(std::int32_t /*pid*/, bool /*sessionActive*/) {}
};

// The desktop's own on the X display `display` (empty: $DISPLAY): the display wake, the
// pointer through XQueryPointer, the LAN wake packet, the window list, and text focus through the
// accessibility bus (AT-SPI), the secure-entry check and the cursor's shape. Replies reach `main`.
// Needs the Qt application.
std::shared_ptr<HostPhoneDesk> makePhoneDesk(const std::string& display, Executor& main, const Defaults& defaults);

}  // namespace morlane
