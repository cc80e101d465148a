/*
 * Moves a set of cover windows between down, raising and up on the main thread. A sharing raise is
 * a chain of delayed steps: exclude the windows from capture, settle, sample the picture, turn
 * opaque, wait, sample again. An away raise is opaque and up at once. Each step of the chain
 * compares its token with generation_ and the phase, so a lift, a style change or a lost cover
 * makes the next step report cancelled. Callbacks that can outlive the controller hold a weak
 * reference to alive_ and test it before touching any member.
 */
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"

#include <utility>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {
const Log& curtainLog() {
    static const Log log("curtain");
    return log;
}
}  // namespace

std::string_view raiseResultName(PrivacyCurtainController::RaiseResult result) {
    using R = PrivacyCurtainController::RaiseResult;
    switch (result) {
    case R::raised: return "raised";
    case R::cancelled: return "cancelled";
    case R::noScreens: return "noScreens";
    case R::exclusionFailed: return "exclusionFailed";
    case R::verificationFailed: return "verificationFailed";
    }
    return "raised";
}

// One running raise: its token and what it still needs.
struct PrivacyCurtainController::Raise {
    // The value of generation_ before this raise advanced it. With 4 here generation_ is 5 and the
    // raise is current; a lift makes it 6, and current() fails because 6 is not 4 + 1.
    std::uint64_t token = 0;
    CaptureHooks hooks;
    std::chrono::nanoseconds settle{};
    std::chrono::nanoseconds verifyAfter{};
    std::function<void(RaiseResult)> done;
    std::optional<CaptureLumaSignature> first;
    // Empties done before calling it, so the result goes out at most once even when several paths
    // finish the same raise. An empty done also tells handleCoverLost that no raise is running.
    void finish(RaiseResult result) {
        if (done) std::exchange(done, nullptr)(result);
    }
};

PrivacyCurtainController::PrivacyCurtainController(Executor& main, PrivacyCurtainDesktop& desktop,
                                                   WindowFactory makeWindows)
    : main_(main), desktop_(desktop), makeWindows_(std::move(makeWindows)) {}

PrivacyCurtainController::~PrivacyCurtainController() { tearDown(); }

std::vector<std::unique_ptr<PrivacyCurtainWindow>> PrivacyCurtainController::buildWindows() {
    if (makeWindows_) return makeWindows_();
    std::vector<std::unique_ptr<PrivacyCurtainWindow>> windows;
    // A screen whose window cannot be made is skipped, so the list can be shorter than the list of
    // screens.
    for (const Rect& frame : desktop_.screenFrames())
        if (auto window = desktop_.makeWindow(frame, style_)) windows.push_back(std::move(window));
    return windows;
}

std::set<std::uint32_t> PrivacyCurtainController::windowIDs() const {
    std::set<std::uint32_t> ids;
    for (const auto& window : windows_) ids.insert(window->windowID());
    return ids;
}

void PrivacyCurtainController::raise(CaptureHooks hooks, std::chrono::nanoseconds settle,
                                     std::chrono::nanoseconds verifyAfter, std::function<void(RaiseResult)> done) {
    // A raise on a cover that is up succeeds at once and its hooks are dropped. During another
    // raise the new caller gets cancelled and the first one goes on.
    if (phase_ != Phase::down) return done(phase_ == Phase::up ? RaiseResult::raised : RaiseResult::cancelled);
    auto raise = std::make_shared<Raise>();
    raise->token = generation_++;
    raise->hooks = std::move(hooks);
    raise->settle = settle;
    raise->verifyAfter = verifyAfter;
    raise->done = std::move(done);
    // A weak reference is enough here: the closures of the pending steps own the raise.
    running_ = raise;
    phase_ = Phase::raising;
    windows_ = buildWindows();
    if (windows_.empty()) {
        phase_ = Phase::down;
        return raise->finish(RaiseResult::noScreens);
    }
    // Sharing covers keep the alpha they were made with until the first sample is taken; away
    // covers are opaque before they come to the front.
    for (auto& window : windows_) {
        if (isAway()) window->setAlpha(1.0);
        window->orderFront();
    }
    keepOnTop();
    if (!observingScreens_) {
        observingScreens_ = true;
        std::weak_ptr<bool> alive = alive_;
        desktop_.startScreenObserver([this, alive] {
            if (!alive.expired()) handleScreenParametersChanged();
        });
    }
    if (isAway()) {
        becomeUp();
        // The away cover never waits for its exclusion; the answer does not matter.
        auto ids = windowIDs();
        // The task carries copies of the hook and the IDs, so it needs neither the controller nor
        // the raise to be alive.
        main_.post([exclude = raise->hooks.exclude, ids = std::move(ids)] {
            if (exclude) exclude(ids, [](bool) {});
        });
        return raise->finish(RaiseResult::raised);
    }
    std::weak_ptr<bool> alive = alive_;
    // Without a hook the exclusion counts as failed, so a sharing cover is not turned opaque while
    // the capture might still show it.
    if (!raise->hooks.exclude) return sharingAfterExclusion(raise, false);
    raise->hooks.exclude(windowIDs(), [this, alive, raise](bool excluded) {
        if (alive.expired()) return raise->finish(RaiseResult::cancelled);
        sharingAfterExclusion(raise, excluded);
    });
}

void PrivacyCurtainController::sample(const std::shared_ptr<Raise>& raise,
                                      std::function<void(std::optional<CaptureLumaSignature>)> next) {
    if (!raise->hooks.signature) return next(std::nullopt);
    std::weak_ptr<bool> alive = alive_;
    raise->hooks.signature([alive, raise, next = std::move(next)](std::optional<CaptureLumaSignature> signature) {
        // Tested before next runs, because the continuations hold a plain pointer to the
        // controller.
        if (alive.expired()) return raise->finish(RaiseResult::cancelled);
        next(std::move(signature));
    });
}

void PrivacyCurtainController::sharingAfterExclusion(std::shared_ptr<Raise> raise, bool excluded) {
    if (!current(raise->token, Phase::raising)) return raise->finish(RaiseResult::cancelled);
    // This raise has not reported up yet, so onPhaseChange is not called and done alone carries
    // the outcome.
    if (!excluded) {
        tearDown();
        return raise->finish(RaiseResult::exclusionFailed);
    }
    std::weak_ptr<bool> alive = alive_;
    // With the host's 0.15 s and 0.5 s, the second sample is asked for at least 0.65 s after the
    // exclusion is confirmed.
    main_.postAfter(raise->settle, [this, alive, raise] {
        if (alive.expired()) return raise->finish(RaiseResult::cancelled);
        if (!current(raise->token, Phase::raising)) return raise->finish(RaiseResult::cancelled);
        sample(raise, [this, raise](std::optional<CaptureLumaSignature> first) {
            sharingAfterFirstSample(raise, std::move(first));
        });
    });
}

void PrivacyCurtainController::sharingAfterFirstSample(std::shared_ptr<Raise> raise,
                                                       std::optional<CaptureLumaSignature> first) {
    if (!current(raise->token, Phase::raising)) return raise->finish(RaiseResult::cancelled);
    // The first sample must be stored before the covers turn opaque: it is the picture without
    // them that the second one is judged against.
    raise->first = std::move(first);
    for (auto& window : windows_) window->setAlpha(1.0);
    becomeUp();
    // becomeUp calls the owner, who may lift or change the style right there, so the raise is
    // checked again before the verification is scheduled.
    if (!current(raise->token, Phase::up)) return raise->finish(RaiseResult::cancelled);
    std::weak_ptr<bool> alive = alive_;
    main_.postAfter(raise->verifyAfter, [this, alive, raise] {
        if (alive.expired()) return raise->finish(RaiseResult::cancelled);
        if (!current(raise->token, Phase::up)) return raise->finish(RaiseResult::cancelled);
        sample(raise, [this, raise](std::optional<CaptureLumaSignature> second) {
            sharingAfterSecondSample(raise, std::move(second));
        });
    });
}

void PrivacyCurtainController::sharingAfterSecondSample(std::shared_ptr<Raise> raise,
                                                        std::optional<CaptureLumaSignature> second) {
    if (!current(raise->token, Phase::up)) return raise->finish(RaiseResult::cancelled);
    // When a sample is missing, or the picture looked like a curtain before the cover was opaque,
    // the second sample proves nothing. The cover then stays up and the raise counts as raised.
    if (!raise->first || !second || CurtainCanary::looksLikeCurtain(*raise->first)) {
        curtainLog().notice("curtain raised unverified");
        return raise->finish(RaiseResult::raised);
    }
    if (CurtainCanary::looksLikeCurtain(*second)) {
        // Up was already reported for this cover, so the listener hears down before done gets the
        // failure.
        ++generation_;
        tearDown();
        if (onPhaseChange) onPhaseChange(Phase::down);
        return raise->finish(RaiseResult::verificationFailed);
    }
    raise->finish(RaiseResult::raised);
}

void PrivacyCurtainController::becomeUp() {
    phase_ = Phase::up;
    installKeyMonitor();
    if (onPhaseChange) onPhaseChange(Phase::up);
}

void PrivacyCurtainController::installKeyMonitor() {
    if (keyMonitorInstalled_) return;
    std::weak_ptr<bool> alive = alive_;
    // The flag takes the monitor's answer, so after a failed installation the next becomeUp tries
    // again.
    keyMonitorInstalled_ = desktop_.startKeyMonitor([this, alive](const LocalKeyPress& press) {
        main_.post([this, alive, press] {
            if (!alive.expired()) handleKey(press);
        });
    });
}

void PrivacyCurtainController::keepOnTop() {
    keepingOnTop_ = true;
    std::weak_ptr<bool> alive = alive_;
    desktop_.startKeepingOnTop(windowIDs(), [this, alive] {
        // The loss may be reported on any thread. alive is tested on the main thread, where the
        // controller lives, so it cannot go away between the test and the call.
        main_.post([this, alive] {
            if (!alive.expired()) handleCoverLost();
        });
    });
}

void PrivacyCurtainController::handleCoverLost() {
    if (phase_ == Phase::down) return;
    curtainLog().error("a cover cannot be kept above the other windows");
    // A sharing raise still counts as running while the phase is up, until its second sample is
    // judged. This is read before the callbacks below, which could change it.
    const auto raise = running_.lock();
    const bool raiseRunning = raise && raise->done;
    ++generation_;
    tearDown();
    if (!raiseRunning && onCoverLost) onCoverLost();
    if (onPhaseChange) onPhaseChange(Phase::down);
    if (raiseRunning) raise->finish(RaiseResult::verificationFailed);
}

void PrivacyCurtainController::handleKey(const LocalKeyPress& press) {
    if (phase_ != Phase::up || !escapeLiftEnabled || !press.escape) return;
    if (!escape_.registerPress(press.timestamp, press.isRepeat, press.injected)) return;
    // The listener runs while the cover is still up. If it lifts the cover itself, liftAndReport
    // finds the phase down and does not report it twice.
    if (onLocalLift) onLocalLift();
    liftAndReport();
}

// Stops only what was started and calls no owner callback; advancing generation_ and reporting are
// left to the callers. The keeper stops before the windows close, and old Escape presses are
// forgotten so they cannot count towards lifting the next cover.
void PrivacyCurtainController::tearDown() {
    if (keyMonitorInstalled_) desktop_.stopKeyMonitor();
    keyMonitorInstalled_ = false;
    if (observingScreens_) desktop_.stopScreenObserver();
    observingScreens_ = false;
    if (keepingOnTop_) desktop_.stopKeepingOnTop();
    keepingOnTop_ = false;
    for (auto& window : windows_) window->close();
    windows_.clear();
    changeCoverage_.reset();
    finishingDisplayChange_ = false;
    escape_.recent.clear();
    phase_ = Phase::down;
}

// Also reports down from raising. The running raise is not finished here: its next step finds its
// token stale and reports cancelled.
void PrivacyCurtainController::liftAndReport() {
    ++generation_;
    const Phase was = phase_;
    tearDown();
    if (was != Phase::down && onPhaseChange) onPhaseChange(Phase::down);
}

void PrivacyCurtainController::lift() { liftAndReport(); }

void PrivacyCurtainController::setStyle(PrivacyCurtainStyle style) {
    if (style == style_) return;
    // Cancels a raise still in progress but leaves its windows in place. If the new style is an
    // away one, the cancelled chain will not make them opaque, so that is done below.
    ++generation_;
    style_ = style;
    for (auto& window : windows_) window->setStyle(style);
    if (isAway() && phase_ == Phase::raising) {
        for (auto& window : windows_) window->setAlpha(1.0);
        becomeUp();
    }
}

void PrivacyCurtainController::handleScreenParametersChanged() {
    if (phase_ == Phase::down) return;
    const bool owned = ownsScreenChange && ownsScreenChange();
    // refitAwayCover does nothing in the sharing style, so with lifting turned off a sharing cover
    // keeps its frames and the owner is only notified.
    if (!liftsOnScreenChange || isAway()) {
        refitAwayCover();
        if (followsScreenChanges && !owned && onScreensChanged) onScreensChanged();
        return;
    }
    if (!followsScreenChanges || owned) return refitDuringDisplayChange();
    liftAndReport();
}

void PrivacyCurtainController::growWindows(const Rect& coverage) {
    // Each window is widened to the whole coverage, not just its own screen: a 1920x1080 cover
    // joined with 2560x1440 at the same origin becomes 2560x1440.
    for (auto& window : windows_) window->setFrame(rectUnion(window->frame(), coverage));
}

void PrivacyCurtainController::refitDuringDisplayChange() {
    if (isAway()) return refitAwayCover();
    // Without an announced coverage there is no display change to follow.
    if (phase_ != Phase::up || !changeCoverage_) return;
    if (finishingDisplayChange_) return refitToScreens();
    Rect coverage = *changeCoverage_;
    for (const Rect& frame : desktop_.screenFrames()) coverage = rectUnion(coverage, frame);
    changeCoverage_ = coverage;
    growWindows(coverage);
}

void PrivacyCurtainController::prepareForDisplayChange(const Rect& coverage) {
    if (isAway()) {
        changeCoverage_ = coverage;
        return refitAwayCover();
    }
    switch (phase_) {
    case Phase::up:
        // An empty area is ignored and any earlier coverage stays.
        if (coverage.width() <= 0 || coverage.height() <= 0) return;
        changeCoverage_ = coverage;
        finishingDisplayChange_ = false;
        growWindows(coverage);
        return;
    case Phase::raising: return liftAndReport();
    case Phase::down: return;
    }
}

void PrivacyCurtainController::fitWindowsToScreens() {
    changeCoverage_.reset();
    finishingDisplayChange_ = false;
    const auto screens = desktop_.screenFrames();
    // Windows and screens are paired by position; the caller has already compared the counts.
    for (std::size_t i = 0; i < windows_.size() && i < screens.size(); ++i) windows_[i]->setFrame(screens[i]);
}

void PrivacyCurtainController::refitToScreens() {
    if (isAway()) {
        // While a coverage is held, the widened cover stays until the screens settle, so an early
        // call changes nothing.
        if (!changeCoverage_ || desktop_.screensSettled()) {
            changeCoverage_.reset();
            refitAwayCover();
        }
        return;
    }
    // A cover for two screens when one remains gives 2 against 1, and the cover is lifted instead
    // of being matched to the wrong screens.
    if (windows_.size() != desktop_.screenFrames().size()) return liftAndReport();
    if (!changeCoverage_) return fitWindowsToScreens();
    // Set before the test: if the screens have not settled, the next owned screen change comes
    // back here through refitDuringDisplayChange instead of growing the covers further.
    finishingDisplayChange_ = true;
    if (desktop_.screensSettled()) fitWindowsToScreens();
}

void PrivacyCurtainController::refitAwayCover() {
    if (phase_ == Phase::down || !isAway()) return;
    // The new covers are opaque and in front before the old ones close, so the screens are not
    // bared in between. If none can be made, the old covers stay.
    auto fresh = buildWindows();
    if (fresh.empty()) return;
    for (auto& window : fresh) {
        if (changeCoverage_) window->setFrame(rectUnion(window->frame(), *changeCoverage_));
        window->setAlpha(1.0);
        window->orderFront();
    }
    auto old = std::exchange(windows_, std::move(fresh));
    ++generation_;
    phase_ = Phase::up;
    for (auto& window : old) window->close();
    // The keeper still holds the closed windows' IDs, so it needs the new list. Up is then
    // reported even if the phase was up before, and windowIDs() has changed by that time.
    keepOnTop();
    if (onPhaseChange) onPhaseChange(Phase::up);
}

}  // namespace morlane
