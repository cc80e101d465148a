#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Capture/CurtainVerification.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainPolicy.hpp"
#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

enum class PrivacyCurtainStyle { sharing, away, awayLockFailed };

// One cover window. Main thread.
class PrivacyCurtainWindow {
public:
    virtual ~PrivacyCurtainWindow() = default;
    virtual std::uint32_t windowID() const = 0;
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    // 0 leaves the window transparent (unmapped where no compositor blends it), 1 opaque.
    virtual void setAlpha(double alpha) = 0;
    virtual void orderFront() = 0;
    virtual void setStyle(PrivacyCurtainStyle style) = 0;
    // Hides and closes the window for good.
    virtual void close() = 0;
};

// A key press at the machine as the local key monitor saw it.
struct LocalKeyPress {
    bool escape = false;
    double timestamp = 0;   // seconds on the key events' own clock
    bool isRepeat = false;
    bool injected = false;  // posted by this process (the phone's input)
};

// The machine's screens, the cover windows for them, the local key monitor and the
// screen-change notification: Qt and XInput2 on the desktop, fakes in tests. Main thread.
class PrivacyCurtainDesktop {
public:
    virtual ~PrivacyCurtainDesktop() = default;
    virtual std::vector<Rect> screenFrames() = 0;
    // Every screen's frame agrees with what the display server reports (empty lists agree).
    virtual bool screensSettled() = 0;
    virtual std::unique_ptr<PrivacyCurtainWindow> makeWindow(const Rect& frame, PrivacyCurtainStyle style) = 0;
    // False when the monitor cannot be installed.
    virtual bool startKeyMonitor(std::function<void(const LocalKeyPress&)> onKey) = 0;
    virtual void stopKeyMonitor() = 0;
    virtual void startScreenObserver(std::function<void()> onChange) = 0;
    virtual void stopScreenObserver() = 0;
    // Keeps the listed cover windows above every other window, raising them again whenever
    // something else is stacked above one; `onLost` (from any thread) when they cannot be kept
    // there. A new call replaces the list.
    virtual void startKeepingOnTop(std::set<std::uint32_t> windows, std::function<void()> onLost) = 0;
    virtual void stopKeepingOnTop() = 0;
};

// Covers every screen while the paired phone uses the machine (or while away mode guards it),
// keeps the covers out of the captured picture through the owner's hooks, checks that they do
// not leak into the stream, lifts on a triple Escape at the machine and follows screen changes.
// Lives on the main thread; every callback and hook answer comes back there.
class PrivacyCurtainController {
public:
    enum class Phase { down, raising, up };
    enum class RaiseResult { raised, cancelled, noScreens, exclusionFailed, verificationFailed };

    // The owner's view of the capture for one raise. The answers may come from any queue's
    // work but are delivered on the main thread.
    struct CaptureHooks {
        // True when the capture now leaves those windows out.
        std::function<void(std::set<std::uint32_t>, std::function<void(bool)>)> exclude;
        // A coarse sample of the newest captured frame; may be empty.
        std::function<void(std::function<void(std::optional<CaptureLumaSignature>)>)> signature;
    };

    using WindowFactory = std::function<std::vector<std::unique_ptr<PrivacyCurtainWindow>>()>;

    PrivacyCurtainController(Executor& main, PrivacyCurtainDesktop& desktop, WindowFactory makeWindows = {});
    ~PrivacyCurtainController();
    PrivacyCurtainController(const PrivacyCurtainController&) = delete;
    PrivacyCurtainController& operator=(const PrivacyCurtainController&) = delete;

    Phase phase() const { return phase_; }
    PrivacyCurtainStyle style() const { return style_; }
    std::optional<Rect> changeCoverage() const { return changeCoverage_; }
    const std::vector<std::unique_ptr<PrivacyCurtainWindow>>& windows() const { return windows_; }

    std::function<void()> onLocalLift;
    std::function<void(Phase)> onPhaseChange;
    bool followsScreenChanges = true;
    std::function<bool()> ownsScreenChange;
    bool escapeLiftEnabled = true;
    bool liftsOnScreenChange = true;
    std::function<void()> onScreensChanged;
    // Called when a cover that is up cannot be kept above the other windows, before the phase
    // change to `down`; a raise still running reports `verificationFailed` instead.
    std::function<void()> onCoverLost;

    // Shows the cover and confirms it; `done` gets the result (the host settles 0.15 s and
    // verifies after 0.5 s).
    void raise(CaptureHooks hooks, std::chrono::nanoseconds settle, std::chrono::nanoseconds verifyAfter,
               std::function<void(RaiseResult)> done);
    void lift();
    void setStyle(PrivacyCurtainStyle style);
    std::set<std::uint32_t> windowIDs() const;
    void refitToScreens();
    void refitDuringDisplayChange();
    void prepareForDisplayChange(const Rect& coverage);
    void refitAwayCover();
    void handleScreenParametersChanged();
    void handleKey(const LocalKeyPress& press);
    void handleCoverLost();

private:
    struct Raise;
    bool current(std::uint64_t token, Phase phase) const { return generation_ == token + 1 && phase_ == phase; }
    std::vector<std::unique_ptr<PrivacyCurtainWindow>> buildWindows();
    void tearDown();
    void installKeyMonitor();
    void keepOnTop();
    void becomeUp();
    void liftAndReport();
    void fitWindowsToScreens();
    void growWindows(const Rect& coverage);
    void sharingAfterExclusion(std::shared_ptr<Raise> raise, bool excluded);
    void sharingAfterFirstSample(std::shared_ptr<Raise> raise, std::optional<CaptureLumaSignature> first);
    void sharingAfterSecondSample(std::shared_ptr<Raise> raise, std::optional<CaptureLumaSignature> second);
    void sample(const std::shared_ptr<Raise>& raise,
                std::function<void(std::optional<CaptureLumaSignature>)> next);
    bool isAway() const { return style_ != PrivacyCurtainStyle::sharing; }

    Executor& main_;
    PrivacyCurtainDesktop& desktop_;
    WindowFactory makeWindows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Phase phase_ = Phase::down;
    std::optional<Rect> changeCoverage_;
    bool finishingDisplayChange_ = false;
    PrivacyCurtainStyle style_ = PrivacyCurtainStyle::sharing;
    std::vector<std::unique_ptr<PrivacyCurtainWindow>> windows_;
    bool keyMonitorInstalled_ = false;
    EscapeTripleTap escape_;
    std::uint64_t generation_ = 0;
    bool observingScreens_ = false;
    bool keepingOnTop_ = false;
    std::weak_ptr<Raise> running_;
};

std::string_view raiseResultName(PrivacyCurtainController::RaiseResult result);

}  // namespace morlane
