#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Executor.hpp"
#include <set>

#include "Platform/Power/HostPowerConditions.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlerts.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"
#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"
#include "RemoteHost/Input/HostPhoneInput.hpp"
#include "RemoteHost/Transfer/HostClipboardService.hpp"
#include "RemoteHost/Transfer/HostFileTransferService.hpp"
#include "RemoteHost/Model/HostPermissionState.hpp"
#include "RemoteHost/Model/HostPhoneDesk.hpp"
#include "RemoteShared/Records/DisplayDescriptor.hpp"
#include "RemoteHost/BigText/BigTextController.hpp"
#include "RemoteHost/Model/CouchSessionPolicy.hpp"
#include "RemoteHost/Model/HostGuestContext.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"

// The services the host model drives that stand apart from it: each an interface with a null
// implementation, which is what the host runs with until the service itself exists.

namespace morlane {

// The login item and the recovery agent. Operations answer a one-line message on failure.
class HostBackgroundServices {
public:
    virtual ~HostBackgroundServices() = default;
    virtual void refresh() {}
    virtual HostBackgroundItemState loginItemState() const { return HostBackgroundItemState::unavailable; }
    virtual HostBackgroundItemState recoveryState() const { return HostBackgroundItemState::unavailable; }
    virtual std::optional<std::string> setLoginItem(bool) { return std::nullopt; }
    virtual std::optional<std::string> setRecovery(bool, bool /*setupComplete*/) { return std::nullopt; }
    virtual std::optional<std::string> applyDefaults(bool /*setupComplete*/) { return std::nullopt; }
    std::function<void()> onChange;
    // A registration that finished after its switch had answered failed: its one-line message.
    std::function<void(const std::string&)> onFailure;
};

// What this launch learned from the previous run's watchdog files.
struct HostLaunchAssessment {
    bool recoveredFromUnexpectedExit = false;
    std::optional<std::string> previousExit;  // "crash" or "hang"
    bool safeMode = false;
    // The previous run ended while away mode's cover was up.
    bool awayCoverWasUp = false;
};

// The watchdog helper's ledger of the relaunches it made, as the diagnostics report reads it.
struct HostWatchdogLedgerFacts {
    std::optional<std::string> bootSession;
    std::int64_t relaunches = 0;
    std::optional<std::string> lastExit;  // "hang" or "crash"
    std::optional<double> lastExitAt;     // wall dates
    std::optional<double> stoppedAt;
};

// The run record kept for the watchdog helper. The model runs without one when its folder is
// unusable.
class HostWatchdogReporter {
public:
    virtual ~HostWatchdogReporter() = default;
    virtual void persist() = 0;
    virtual void scheduleHeartbeat() = 0;
    virtual HostLaunchAssessment assessment() const = 0;
    // Clears the crash-loop stop in the run record and persists it.
    virtual void resetCrashLoop(double now) = 0;
    virtual void markCleanExit() = 0;
    virtual void setCurtainUp(bool) = 0;
    // Records whether the away cover is up; false when the record could not be saved.
    virtual bool setAwayCoverUp(bool) { return false; }
    // When this process started, in seconds of system uptime; none: long ago.
    virtual std::optional<double> launchedAt() const { return std::nullopt; }
    // The hang watchdog's handler: given the stalled seconds, notes the hang and ends the process;
    // false when it did not (the watchdog asks again later). Callable from any thread.
    virtual std::function<bool(double)> hangHandler() = 0;
    // The boot session its run record names, and the helper's ledger; none when unknown.
    virtual std::optional<std::string> bootSession() const { return std::nullopt; }
    virtual std::optional<HostWatchdogLedgerFacts> ledger() const { return std::nullopt; }
};

// Ends a process whose main thread stopped answering.
class HostHangWatchdog {
public:
    struct Flags {
        bool curtainUp = false;
        bool recoveryEnabled = false;
        bool bigTextEngaged = false;
        bool displayChanging = false;
        bool operator==(const Flags&) const = default;
    };
    virtual ~HostHangWatchdog() = default;
    virtual void setFlags(const Flags& flags) = 0;  // under the watchdog's lock
    virtual void start() = 0;
};
using HostHangWatchdogFactory = std::function<std::shared_ptr<HostHangWatchdog>(
    std::chrono::nanoseconds interval, std::function<bool(double stalledSeconds)> onHang)>;

// A watchdog that keeps its flags and never fires.
class NullHangWatchdog final : public HostHangWatchdog {
public:
    void setFlags(const Flags& value) override { flags = value; }
    void start() override { started = true; }
    Flags flags;
    bool started = false;
};

// Away mode: the model reports it unavailable and never arms it, so its phase stays off unless
// the launch after an unexpected exit under the cover asks for a lock.
class HostAwayMode {
public:
    enum class Phase { off, armedPresent, armedCovered, locking, lockFailed };
    virtual ~HostAwayMode() = default;
    virtual Phase phase() const { return Phase::off; }
    // In locking or after a failed lock: whether the cover stays up.
    virtual bool coverKept() const { return false; }
    virtual void refresh() {}
    virtual void screensChanged() {}
    // The controller's operations (the stand-in has none: nothing ever arms).
    virtual void attach(std::weak_ptr<AwayModeHost> /*host*/) {}
    virtual void end(AwayEndReason /*reason*/) {}
    virtual void turnOff() {}
    virtual void refuseUncommittedCover() {}
    virtual bool wantsCover() const { return coverUp(); }
    // Away mode itself asked for the current or latest lock.
    virtual bool lockRequested() const { return false; }
    // Covers the screen now while away mode is armed and the owner is present.
    virtual void coverNow() {}
    virtual HostAwayReadout readout(bool available) const {
        HostAwayReadout r;
        r.available = available;
        return r;
    }
    // True when the quit waits for `reply`; `userQuit` false for logout, shutdown and signals.
    virtual bool prepareForQuit(std::function<void(bool)> /*reply*/, bool /*userQuit*/) { return false; }
    // Whether the cover is up (armed and covered, or locking or failed with the cover kept).
    bool coverUp() const {
        const Phase p = phase();
        return p == Phase::armedCovered || ((p == Phase::locking || p == Phase::lockFailed) && coverKept());
    }
};

// Keep-awake assertions and the battery watch.
class HostPowerAssertions {
public:
    virtual ~HostPowerAssertions() = default;
    // Takes or releases the sleep assertions; false when one that was needed was refused.
    virtual bool apply(bool /*keepAwake*/, bool /*sharing*/, bool /*phoneConnected*/, bool /*awayArmed*/) { return true; }
    virtual void releaseAll() {}
    virtual bool systemAssertionHeld() const { return false; }
    virtual bool onBattery() const { return false; }
    // Starts the battery watch; false when power notifications are unavailable.
    virtual bool startBatteryWatch() { return true; }
    std::function<void()> onBatteryChange;
};

// The shared display's larger text mode; the model's side only restores it.
class HostBigText {
public:
    enum class Phase { idle, changing, applied, restoring };
    virtual ~HostBigText() = default;
    virtual Phase phase() const { return Phase::idle; }
    virtual bool restorePending() const { return false; }
    virtual bool isEngaged() const { return false; }
    // The mode big text put on the display; none while the display's own mode is on.
    virtual std::optional<DisplayModeInfo> currentMode() const { return std::nullopt; }
    virtual bool screenChangeIsForeign() const { return true; }
    virtual void sessionEnded() {}
    virtual void connectionLost() {}
    virtual void restoreForTermination() {}
    virtual void enqueueRestore() {}
    // The display a change under way switches and its size before and after, in desktop pixels;
    // none while no change runs.
    struct ChangeTarget {
        std::uint32_t display = 0;
        Size current;
        Size target;
    };
    virtual std::optional<ChangeTarget> changeTarget() { return std::nullopt; }
    // The phone's requests. Why a restore is asked for, as the controller words it.
    using RestoreReason = BigTextController::RestoreReason;
    // Restores with a reason (sessionEnded() is the session's end).
    virtual void restoreFor(RestoreReason) {}
    // What can be offered on a display now; none: no steps.
    virtual std::optional<BigTextOffer> offer(std::uint32_t) { return std::nullopt; }
    // Queues the phone's request: a width to look like, or 0 to put the display's mode back.
    // The answer comes later through the model's display list.
    virtual void enqueueForPhone(std::uint32_t /*display*/, double /*looksLikeWidth*/,
                                 std::optional<std::string> /*requestID*/) {}
    // A picture started on the display: a pending grace restore is no longer due.
    virtual void cancelGrace() {}
    // Hands the controller the model's side of each change.
    virtual void attach(std::weak_ptr<BigTextHost>) {}
    // At launch: puts back a mode a killed host left on a display.
    virtual void recoverAtLaunch() {}
    // Whether the live display configuration is still the one big text made.
    virtual bool ownsLiveConfiguration() { return true; }
    // The display server's own bounds of a display, beside the listed frame; none: not known.
    virtual std::optional<ScreenRect> displayBounds(std::uint32_t) { return std::nullopt; }
};

// Couch mode's view of the desktop: the login session's dictionary, the displays that input maps
// over while no picture defines them, and the couch panel. This base reads no session (so a couch
// session is never healthy), lists no display and shows nothing. Main thread.
class HostCouchDesk {
public:
    virtual ~HostCouchDesk() = default;
    // The session dictionary now; none when it cannot be read.
    virtual std::optional<Json> sessionDictionary() { return std::nullopt; }
    // The online displays in global points and the main one's id; empty when they cannot be read.
    virtual HostCouchDisplays::Listing displays() { return {}; }
    // The couch panel: shown for 3 s when couch mode begins, hidden when a picture begins or ends.
    virtual void showPanel() {}
    virtual void hidePanel() {}
};

class PeerMedia;
class RemoteCapture;

// Guest viewers of the owner's picture session. This base has none and can make none. Main
// thread.
class HostGuests {
public:
    // The model's side, installed once before anything else is asked.
    struct Hooks {
        // The owner session's facts while it can host guests; none otherwise.
        std::function<std::optional<HostGuestContext>()> context;
        // Sends one frame to the relay's guest service; false when it did not go out.
        std::function<bool(const GuestRelayFrame&)> send;
        // The media peer of the owner's live session; none without one.
        std::function<std::shared_ptr<PeerMedia>()> ownerPeer;
        // What the guest section of Settings shows changed.
        std::function<void()> changed;
    };

    virtual ~HostGuests() = default;
    virtual void attach(Hooks) {}
    // Ends every guest, telling each, and drops the owner-transport observation.
    virtual void endAll(const std::string& /*why*/) {}
    // One frame the relay delivered for the guests.
    virtual void receive(const GuestRelayFrame&) {}
    // The owner's capture, before its first start: its frames reach the guests' peers, and a
    // change of its source ends every guest.
    virtual void connectCapture(RemoteCapture&) {}
    virtual std::vector<HostGuestRow> rows() const { return {}; }
    virtual std::optional<std::string> message() const { return std::nullopt; }
    // The Settings section's actions.
    virtual void create() {}
    virtual void copyLink(const std::string&) {}
    virtual void approve(const std::string&) {}
    virtual void revoke(const std::string&) {}
};

// The enrolled-browser viewer; off.
class HostBrowserViewer {
public:
    virtual ~HostBrowserViewer() = default;
    virtual bool running() const { return false; }
    // Ends its media, stops its peer controller and withdraws its control.
    virtual void end() {}
};

// The privacy curtain as the model drives it: the one cover controller on this desktop (a stand-in
// in tests). This base is a desktop without a curtain: it never goes up. Main thread.
class HostCurtain {
public:
    using Phase = PrivacyCurtainController::Phase;
    using RaiseResult = PrivacyCurtainController::RaiseResult;
    virtual ~HostCurtain() = default;
    virtual Phase phase() const { return Phase::down; }
    bool up() const { return phase() != Phase::down; }
    // Ends any raise and takes the covers down, reporting `down` when the curtain was not down.
    virtual void lift() {}
    virtual void raise(PrivacyCurtainController::CaptureHooks, std::chrono::nanoseconds /*settle*/,
                       std::chrono::nanoseconds /*verifyAfter*/, std::function<void(RaiseResult)> done) {
        done(RaiseResult::noScreens);
    }
    virtual std::set<std::uint32_t> windowIDs() const { return {}; }
    virtual PrivacyCurtainStyle style() const { return PrivacyCurtainStyle::sharing; }
    virtual void setStyle(PrivacyCurtainStyle) {}
    virtual void setLifts(bool /*escape*/, bool /*onScreenChange*/) {}
    // Whether a triple Escape at the machine can be seen (the local key watch starts).
    virtual bool escapeAvailable() { return false; }
    // Raises or lifts away mode's cover (its failed-lock look when `lockFailed`).
    virtual void showAwayCover(bool /*up*/, bool /*lockFailed*/) {}
    // A display mode change of the host's own: the covers grow to `coverage` before it, follow
    // the screens during it and fit them after it; while not following, a screen change never
    // lifts them.
    virtual std::vector<Rect> screenFrames() const { return {}; }
    virtual void prepareForDisplayChange(const Rect& /*coverage*/) {}
    virtual void refitDuringDisplayChange() {}
    virtual void refitToScreens() {}
    virtual void setFollowsScreenChanges(bool) {}
    // Installed by the model.
    std::function<void(Phase)> onPhaseChange;
    std::function<void()> onLocalLift;
    std::function<void()> onScreensChanged;
    std::function<bool()> ownsScreenChange;
    // A cover that is up could not be kept above the other windows; the phase change follows.
    std::function<void()> onCoverLost;
};

// The curtain over a PrivacyCurtainController on a desktop.
class ControllerCurtain final : public HostCurtain {
public:
    ControllerCurtain(Executor& main, std::shared_ptr<PrivacyCurtainDesktop> desktop);
    Phase phase() const override { return controller_.phase(); }
    void lift() override { controller_.lift(); }
    void raise(PrivacyCurtainController::CaptureHooks hooks, std::chrono::nanoseconds settle,
               std::chrono::nanoseconds verifyAfter, std::function<void(RaiseResult)> done) override {
        controller_.raise(std::move(hooks), settle, verifyAfter, std::move(done));
    }
    std::set<std::uint32_t> windowIDs() const override { return controller_.windowIDs(); }
    PrivacyCurtainStyle style() const override { return controller_.style(); }
    void setStyle(PrivacyCurtainStyle style) override { controller_.setStyle(style); }
    void setLifts(bool escape, bool onScreenChange) override {
        controller_.escapeLiftEnabled = escape;
        controller_.liftsOnScreenChange = onScreenChange;
    }
    bool escapeAvailable() override;
    std::vector<Rect> screenFrames() const override { return desktop_->screenFrames(); }
    void prepareForDisplayChange(const Rect& coverage) override { controller_.prepareForDisplayChange(coverage); }
    void refitDuringDisplayChange() override { controller_.refitDuringDisplayChange(); }
    void refitToScreens() override { controller_.refitToScreens(); }
    void setFollowsScreenChanges(bool follows) override { controller_.followsScreenChanges = follows; }
    PrivacyCurtainController& controller() { return controller_; }

private:
    std::shared_ptr<PrivacyCurtainDesktop> desktop_;
    PrivacyCurtainController controller_;
    std::optional<bool> escapeAvailable_;
};

// The desktop's system audio going out on one session.
class HostSystemAudio {
public:
    virtual ~HostSystemAudio() = default;
    // Starts sending; the reason when audio cannot run.
    virtual std::optional<std::string> start() = 0;
    // Stops sending; nothing goes out after it returns.
    virtual void stop() = 0;
};

class SessionMedia;

// What a picture session runs on this desktop. Every part may be absent: a session without
// capture shows no picture, one without input takes none, and so on.
struct HostSessionPlatform {
    Executor* captureQueue = nullptr;  // where capture frames run; none: no capture
    ShareableContentSource content;
    std::function<std::unique_ptr<CaptureStream>(const CaptureSource&)> makeStream;
    // Opens the phone's input for a session on the main display; none (and `error` set) when
    // input cannot be posted.
    std::function<std::unique_ptr<HostPhoneInput>(std::string& error)> openInput;
    // Clipboard sync with the phone, made once per model.
    std::function<std::shared_ptr<HostClipboardService>()> clipboard;
    // Single-file transfer with the phone, made once per model.
    std::function<std::shared_ptr<HostFileTransferService>()> files;
    // The system audio of a session's media; none when that media cannot carry it.
    std::function<std::unique_ptr<HostSystemAudio>(const std::shared_ptr<SessionMedia>&)> systemAudio;
    // The desktop's double-click interval in seconds; none (or no answer): the usual 0.4 s.
    std::function<std::optional<double>()> doubleClickInterval;
};

// The services above, null until each exists.
struct HostModelServices {
    std::shared_ptr<HostBackgroundServices> background = std::make_shared<HostBackgroundServices>();
    std::shared_ptr<HostWatchdogReporter> watchdog;  // none: watchdog state unavailable
    HostHangWatchdogFactory hangWatchdog = [](std::chrono::nanoseconds, std::function<bool(double)>) {
        return std::make_shared<NullHangWatchdog>();
    };
    std::shared_ptr<HostAwayMode> away = std::make_shared<HostAwayMode>();
    std::shared_ptr<HostPowerAssertions> power = std::make_shared<HostPowerAssertions>();
    std::shared_ptr<HostBigText> bigText = std::make_shared<HostBigText>();
    std::shared_ptr<HostGuests> guests = std::make_shared<HostGuests>();
    std::shared_ptr<HostBrowserViewer> browser = std::make_shared<HostBrowserViewer>();
    std::shared_ptr<HostAgentAlerts> agentAlerts = std::make_shared<HostAgentAlerts>();
    std::shared_ptr<HostCurtain> curtain = std::make_shared<HostCurtain>();
    std::shared_ptr<HostPhoneDesk> desk = std::make_shared<HostPhoneDesk>();
    std::shared_ptr<HostCouchDesk> couch = std::make_shared<HostCouchDesk>();
    HostSessionPlatform session;
    // Wakes the display for a remote session; none: nothing is done.
    std::function<void()> wakeDisplay;
    // Sounds the connect chime without waiting for it; none: silent.
    std::function<void()> connectChime;
    // The machine's thermal state and low-power mode for the load samples; none: nominal, off.
    std::shared_ptr<HostPowerConditions> loadConditions;
    // Readings for the vitals each capture-health message carries; none: no vitals.
    std::function<std::shared_ptr<MacVitalsSources>()> vitalsSources;
    // Where listing and checking shareable content runs, off the main thread; none: capture
    // scopes cannot be chosen.
    Executor* scopeQueue = nullptr;
    int ownPid = 0;  // this process, left out of the scope choices
    // Leaves the curtain's windows out of the session's capture and answers whether it did;
    // none: the session's own capture does it.
    std::function<void(std::set<std::uint32_t>, std::function<void(bool)>)> captureExclusion;
};

}  // namespace morlane
