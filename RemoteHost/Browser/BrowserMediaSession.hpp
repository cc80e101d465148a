#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "RemoteHost/Browser/BrowserFrameMarker.hpp"
#include "RemoteHost/Browser/BrowserInputGate.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Input/RemoteInputDriver.hpp"

namespace morlane {

class CaptureFrameSink;

// The browser's peer as the media session sees it: where captured frames go, and the step they
// pass through first (set under the peer's capture lock; nullptr clears it).
struct BrowserPeerHandle {
    using FrameTransform =
        std::function<std::shared_ptr<const PixelBuffer>(std::shared_ptr<const PixelBuffer>, std::int64_t)>;
    std::shared_ptr<CaptureFrameSink> sink;
    std::function<void(FrameTransform)> setFrameTransform;
};

// The link to the private browser service, as far as the media session uses it (the peer
// controller). Main thread.
class BrowserLink {
public:
    virtual ~BrowserLink() = default;
    virtual const std::string& sessionID() const = 0;
    virtual const std::string& mode() const = 0;  // "view" or "interactive"
    virtual bool connected() const = 0;
    virtual bool running() const = 0;
    // Sends one message on the session's control channel; false when it cannot go out.
    virtual bool sendStatus(const std::string& message) = 0;
    virtual void stop() = 0;

    std::function<void(const std::shared_ptr<BrowserPeerHandle>&, const std::string& mode)> onAuthenticated;
    std::function<void()> onEnded;
    std::function<void(const std::string&)> onControl;
};

// Screen capture for the browser: one display into one peer. Main thread.
class BrowserCapture {
public:
    virtual ~BrowserCapture() = default;
    // `done` gets the error text, or nothing and the start's generation.
    virtual void start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> sink,
                       std::function<void(std::optional<std::string> error, std::uint64_t generation)> done) = 0;
    // The generation of the capture that runs now.
    virtual std::uint64_t currentGeneration() const = 0;
    virtual void stop() = 0;

    std::function<void(bool)> onHealth;
    std::function<void(const std::string&)> onFailure;
};

// Browser access on the host: once the link reports an authenticated browser, captures the
// chosen display into its peer, marks every frame with a token the input gate remembers,
// executes input only when the gate admits it, releases held buttons when their lease runs
// out, sends a status message about five times a second and keeps a one-line notice for the
// owner. Main thread, except the frame step, which runs on the capture path and touches only
// the marker and the gate.
//
// X11 has no screen-recording permission: capture is always permitted. Input is posted through
// XTest; `canPostEvents` asks whether it is there.
class BrowserMediaSession : public std::enable_shared_from_this<BrowserMediaSession> {
public:
    struct Environment {
        Executor* main = nullptr;
        Clock* clock = nullptr;
        std::function<bool()> canPostEvents = [] { return false; };
        RemoteInputEventSink sink;
        RemoteInputDriver::Environment input;
    };

    static std::shared_ptr<BrowserMediaSession> make(std::shared_ptr<BrowserLink> link,
                                                     std::unique_ptr<BrowserCapture> capture, Environment environment);
    ~BrowserMediaSession();

    static constexpr const char* idleNotice =
        "Start the private browser service, choose a display, then enable browser access.";
    static constexpr const char* connectedNotice = "Authorized browser connected to the selected display.";
    static constexpr const char* startFailedNotice =
        "Capture could not start. Recheck this computer's display and input access.";
    static constexpr const char* captureStoppedNotice = "Screen capture stopped. Check this computer before reconnecting.";
    static constexpr const char* rejectedNotice = "Input rejected: check current video, permission and session scope.";

    // The owner's choices.
    std::optional<HostDisplay> display;
    bool allowControl = false;
    // May the browser take the screen now (the host model's admission test).
    std::function<bool()> canAcquire = [] { return false; };
    // Called whenever the notice changes.
    std::function<void()> changed;

    const std::string& notice() const { return notice_; }
    bool healthy() const { return healthy_; }
    bool running() const { return timer_ != nullptr; }
    std::uint64_t revision() const { return revision_; }
    BrowserLink& link() { return *link_; }
    BrowserInputGate& gate() { return *gate_; }
    RemoteInputDriver& input() { return input_; }
    const RemoteInputLease& lease() const { return lease_; }

    void begin(const std::shared_ptr<BrowserPeerHandle>& peer, const std::string& mode);
    void endMedia();
    void receive(const std::string& packet);
    void release();
    void publishStatus();
    // One 0.2 s step (run by the timer; public for tests).
    void tick();

private:
    BrowserMediaSession(std::shared_ptr<BrowserLink> link, std::unique_ptr<BrowserCapture> capture, Environment environment);
    void wire();
    void setNotice(std::string text);
    void refuse();
    bool control() const;
    double now() const { return clock_->uptimeSeconds(); }

    std::shared_ptr<BrowserLink> link_;
    std::unique_ptr<BrowserCapture> capture_;
    Executor* main_;
    Clock* clock_;
    std::function<bool()> canPostEventsQuery_;
    bool canPostEvents_ = false;
    RemoteInputDriver input_;
    std::shared_ptr<BrowserInputGate> gate_ = std::make_shared<BrowserInputGate>();
    RemoteInputLease lease_;
    std::shared_ptr<BrowserPeerHandle> peer_;
    std::string notice_ = idleNotice;
    bool healthy_ = false;
    std::shared_ptr<RepeatingTimer> timer_;
    std::uint64_t generation_ = 0;
    std::uint64_t revision_ = 1;
};

}  // namespace morlane
