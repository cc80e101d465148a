// The phone's requests on this desktop: display wake, pointer position and LAN wake packets.

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>
#include <memory>

#include "Foundation/Clock.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "Platform/Input/X11KeyboardGrab.hpp"
#include "Platform/Pointer/X11Pointer.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "RemoteHost/Focus/HostAXWebPrewarm.hpp"
#include "RemoteHost/Focus/HostCursorShapeSampler.hpp"
#include "RemoteHost/Focus/HostSecureFocus.hpp"
#include "Platform/Power/KeepAwake.hpp"
#include "Platform/Window/X11WindowFrames.hpp"
#include "RemoteHost/Model/HostPhoneDesk.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"


namespace morlane {

namespace {

// The pointer, window, keyboard-grab and accessibility handles are opened by the method that first
// needs them and then kept. Later replies from textFocus() and secureNow() are posted to main_,
// where alive_ decides whether they are still delivered. Teardown depends on the order of the
// members, because they are destroyed from the last declared to the first.
class PlatformPhoneDesk final : public HostPhoneDesk {
public:
    // display_ is declared before wake_ and so is already filled when wake_ reads it; the
    // parameter `display` has been moved from by then.
    PlatformPhoneDesk(std::string display, Executor& main, const Defaults& defaults)
        : display_(std::move(display)), main_(main), prewarm_(HostAXWebPrewarm::desktop(defaults)), wake_(display_),
          secureQueue_("host.focus.secure"), shapeQueue_("host.focus.shape") {}
    // The flag lives in shared storage that queued replies hold too, so they can still read it
    // after this object is gone, and find it false.
    ~PlatformPhoneDesk() override { *alive_ = false; }

    void wakeDisplay() override { wake_.wake(); }

    std::optional<Point> pointerPosition() override {
        // Opened on first use and kept; a display that cannot be opened is tried again next time.
        if (!pointer_) pointer_ = X11Pointer::open(display_);
        if (!pointer_) return std::nullopt;
        const auto position = pointer_->position();
        if (!position) return std::nullopt;
        return Point{position->first, position->second};
    }

    // The namespace prefix is needed: inside the class the bare name finds this member first, and
    // the call would go back to itself.
    WakeReply::Status sendWakePacket(const HostWakeTarget& target) override { return morlane::sendWakePacket(target); }

    bool wakeInterfaceUsable(const std::string& name) override { return WakeLANInterface::current(name).has_value(); }

    // Lists each process once, in the order its first standard window appears: windows owned by
    // 40, 52 and 40 give {40, 52}. An empty list can also mean that the display could not be
    // opened.
    std::vector<int> regularApplicationPIDs() override {
        if (!windows_) windows_ = X11Connection::open(display_);
        std::vector<int> pids;
        if (!windows_) return pids;
        for (const std::uint32_t window : X11WindowFrames::clients(*windows_)) {
            if (!X11WindowFrames::standard(*windows_, window)) continue;
            const auto pid = X11WindowFrames::pid(*windows_, window);
            // A window that names no process is left out, as there is nothing to report for it.
            if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
        }
        return pids;
    }

    void textFocus(std::optional<Point> point, bool geometry, std::optional<double> tapIssuedAt, bool tapFocus,
                   double budget, std::function<void(std::optional<HostTextFocusResult>)> reply) override {
        // Without an accessibility connection the reply runs here, before textFocus() returns, so
        // a caller must be ready for both an immediate and a later answer.
        if (!accessibility()) return reply(std::nullopt);
        HostTextFocusProbe::Environment env;
        // A plain pointer is enough for the probe while this desk lives, since accessibility_ is
        // not replaced once it has connected.
        env.accessibility = accessibility_.get();
        env.activator = &HostAXWebActivator::shared();
        env.changes = &HostTextFocusChanges::shared();
        env.clock = [] { return Clock::system().uptimeSeconds(); };
        // Blocks the thread that runs the probe for the whole wait.
        env.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
        // The answer comes on the broker's queue; the model takes it on the main thread.
        HostTextFocusProbe::focus(HostAXBroker::shared(), env, point, geometry, tapIssuedAt, tapFocus, budget,
                                  [this, alive = alive_, reply](std::optional<HostTextFocusResult> result) {
                                      main_.post([alive, reply, result] {
                                          // The flag is tested inside the posted task and not
                                          // before posting, so a desk destroyed while the task
                                          // waits in line gets no reply.
                                          if (*alive) reply(result);
                                      });
                                  });
    }

    void secureNow(std::function<void(bool)> reply) override {
        // Everything is built on the first call only. If the keyboard grab cannot be opened,
        // secure_ is made all the same, and both sources that use `grab` then read false on later
        // calls too.
        if (!secure_) {
            grab_ = X11KeyboardGrab::open(display_);
            // The sources keep this plain pointer, so grab_ must outlive secure_ and the tasks on
            // secureQueue_; declaring it before both gives that order.
            X11KeyboardGrab* grab = grab_.get();
            secure_ = std::make_unique<HostSecureFocus>(
                secureQueue_,
                HostSecureFocus::Sources{[grab] { return grab && grab->heldByAnother(); },
                                         [] { return std::unique_ptr<Accessibility>(AtspiAccessibility::connect(1.0)); },
                                         [] { return Clock::system().uptimeSeconds(); },
                                         [grab] { return grab && grab->windowFocused(); }});
        }
        secure_->isSecureNow([this, alive = alive_, reply](bool secure) {
            main_.post([alive, reply, secure] {
                if (*alive) reply(secure);
            });
        });
    }

    bool cursorIsTextBeam() override {
        // This call also fills shapes_, which makes the use on the next line valid. A display that
        // cannot be opened reads as "not a text beam".
        if (!cursorShapes()) return false;
        const auto shape = shapes_->actualSystemShape();
        return shape == PointerShape::iBeam || shape == PointerShape::iBeamVertical;
    }

    // Made on first use; a display that cannot be opened is tried again next time.
    std::shared_ptr<HostCursorShapeSampler> cursorShapes() override {
        if (!shapes_) {
            // The sampler gets an X11Pointer of its own, apart from the pointer_ that
            // pointerPosition() uses.
            std::shared_ptr<X11Pointer> pointer = X11Pointer::open(display_);
            if (!pointer) return nullptr;
            shapes_ = std::make_shared<HostCursorShapeSampler>(HostCursorShapeSampler::desktopSources(pointer), main_,
                                                               shapeQueue_);
        }
        return shapes_;
    }

    void textFocusSession(bool active) override {
        // This is the same process-wide object that textFocus() hands to its probe, so the switch
        // reaches beyond this desk.
        HostTextFocusChanges::shared().setSessionActive(active);
        if (!active) HostTextFocusChanges::shared().stop();
    }

    void prewarmForControl() override {
        // frontmost() may yield none, which is passed on as it is. The outcome is dropped here, as
        // it is in the two methods below.
        prewarm_.controlStarted(frontmost(), [](HostAXPrewarmOutcome) {});
    }

    void prewarmActivated(std::int32_t pid, bool sessionActive) override {
        prewarm_.appActivated(application(pid), sessionActive, [](HostAXPrewarmOutcome) {});
    }

    void revertPrewarm() override {
        prewarm_.sessionEnded(false, [] { return true; }, [](HostAXRevertResult) {});
    }

private:
    // The application of the active window (_NET_ACTIVE_WINDOW and its _NET_WM_PID).
    std::optional<HostAXApplication> frontmost() {
        // The connection is shared with regularApplicationPIDs(); whichever runs first opens it.
        if (!windows_) windows_ = X11Connection::open(display_);
        if (!windows_) return std::nullopt;
        const auto window = X11WindowFrames::activeWindow(*windows_);
        if (!window) return std::nullopt;
        const auto pid = X11WindowFrames::pid(*windows_, *window);
        if (!pid) return std::nullopt;
        return application(*pid);
    }

    static HostAXApplication application(std::int32_t pid) {
        HostAXApplication app;
        app.pid = pid;
        app.launched = processLaunchDate(pid);
        std::error_code error;
        // The error_code form keeps a process that has ended, or whose link may not be read, from
        // throwing. executableFolder then stays unset; otherwise /opt/tool/bin/run gives
        // /opt/tool/bin.
        const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error) app.executableFolder = executable.parent_path();
        return app;
    }

    // The accessibility bus, connected on first use; tried again at most every 10 s.
    Accessibility* accessibility() {
        const double now = Clock::system().uptimeSeconds();
        if (!accessibility_ && now - lastConnectAttempt_ >= 10) {
            // Noted before the attempt, so a failed one starts the wait as well: after a failure
            // at 100 s, calls return null at once until 110 s.
            lastConnectAttempt_ = now;
            accessibility_ = AtspiAccessibility::connect(1.0);
        }
        return accessibility_.get();
    }

    std::string display_;
    Executor& main_;
    HostAXWebPrewarm prewarm_;
    HostDisplayWake wake_;
    std::unique_ptr<X11Pointer> pointer_;
    std::shared_ptr<X11Connection> windows_;
    std::shared_ptr<Accessibility> accessibility_;
    // Far enough in the past that the first call connects even just after boot, when the uptime is
    // below 10 s.
    double lastConnectAttempt_ = -1e9;
    std::unique_ptr<X11KeyboardGrab> grab_;
    std::unique_ptr<HostSecureFocus> secure_;
    // Each queue ends (running what is left) before what its tasks use.
    SerialQueue secureQueue_;
    std::shared_ptr<HostCursorShapeSampler> shapes_;
    SerialQueue shapeQueue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// `main` is kept by reference and must outlive the desk.
std::shared_ptr<HostPhoneDesk> makePhoneDesk(const std::string& display, Executor& main, const Defaults& defaults) {
    return std::make_shared<PlatformPhoneDesk>(display, main, defaults);
}

}  // namespace morlane
