/*
 * Keeps a cover over the desktop's screens in step with the session, for ordinary sharing and for
 * away mode, and records locks nobody asked for. State changes and the curtain's callbacks lead to
 * reconcileCurtain, which gathers the inputs, asks the policy whether the cover should be up, and
 * raises or lifts it. Exclusion answers for an away cover are matched against attempt and
 * generation numbers before they count. Such a cover has two extra conditions: its recovery marker
 * must be saved first, and the picture counts as clear only once capture has confirmed leaving out
 * the cover's present windows.
 */
#include <chrono>

#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

constexpr auto kCurtainSettle = std::chrono::milliseconds(150);
constexpr auto kCurtainVerifyAfter = std::chrono::milliseconds(500);
// A lock after this much idle time, with no screen saver running, is the lock screen's own
// timeout while sharing.
constexpr double kUnexpectedLockIdle = 30.0;
// One hour on the uptime clock, counted from the recorded launch: a pending notice is given at
// 3599 seconds and withheld from 3600 on.
constexpr double kRecoveryNoticeWindow = 3600.0;

}  // namespace

// ---- the desktop's curtain ----

ControllerCurtain::ControllerCurtain(Executor& main, std::shared_ptr<PrivacyCurtainDesktop> desktop)
    : desktop_(std::move(desktop)), controller_(main, *desktop_) {
    // Each forwarder looks its own hook up when called, so hooks may be set after construction or
    // left empty; an empty ownsScreenChange answers false.
    controller_.onPhaseChange = [this](Phase phase) {
        if (onPhaseChange) onPhaseChange(phase);
    };
    controller_.onLocalLift = [this] {
        if (onLocalLift) onLocalLift();
    };
    controller_.onScreensChanged = [this] {
        if (onScreensChanged) onScreensChanged();
    };
    controller_.ownsScreenChange = [this] { return ownsScreenChange && ownsScreenChange(); };
    controller_.onCoverLost = [this] {
        if (onCoverLost) onCoverLost();
    };
}

bool ControllerCurtain::escapeAvailable() {
    // Asked first before any raise, so the probe never meets the controller's own watch.
    if (!escapeAvailable_) {
        if (controller_.phase() != Phase::down) return true;
        // The probe starts a monitor that ignores its keys and, if that worked, stops it again.
        // The answer is kept either way, so later calls do not probe; the early return above, for
        // a curtain that is not down, stores nothing.
        escapeAvailable_ = desktop_->startKeyMonitor([](const LocalKeyPress&) {});
        if (*escapeAvailable_) desktop_->stopKeyMonitor();
    }
    return *escapeAvailable_;
}

// ---- hooks ----

void RemoteHostModel::installCurtainHooks() {
    auto& curtain = *env_.services.curtain;
    const Hooks hooks = makeHooks(weak_from_this(), env_.probes);
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    curtain.onPhaseChange = [weak](HostCurtain::Phase phase) {
        if (auto m = weak.lock()) m->curtainPhaseChanged(phase);
    };
    curtain.onLocalLift = hooks.curtainLocalLift;
    // A sharing curtain that something keeps covering is not raised again this session: it
    // would only be covered again.
    curtain.onCoverLost = [weak] {
        auto m = weak.lock();
        if (!m || m->awayCoverWanted()) return;
        m->curtainRaiseFailed_ = true;
        m->record(Kind::error, "Cover could not be kept above other windows");
    };
    curtain.ownsScreenChange = hooks.curtainOwnsScreenChange;
    curtain.onScreensChanged = [weak] {
        auto m = weak.lock();
        if (!m) return;
        m->env_.services.away->screensChanged();
        // New screens can mean new cover windows, and the exclusion names windows by id, so it has
        // to be asked for again.
        if (m->env_.services.curtain->up()) m->excludeCoverFromCapture();
    };
}

void RemoteHostModel::stopRemoteInput() {
    setInputEnabled(false);
    releaseRemoteInput(false);
}

// ---- the away cover ----

bool RemoteHostModel::awayPictureClear() const {
    // With no away cover wanted, or outside the picture, there is nothing to wait for. Otherwise
    // the receipt must match both the running attempt and the exact window set: one for windows 11
    // and 12 under attempt 5 stops counting when capture restarts as attempt 6 or a third window
    // appears.
    if (!awayCoverWanted() || sessionState_ != SessionState::picture) return true;
    if (!awayExclusionReceipt_) return false;
    const auto windows = env_.services.curtain->windowIDs();
    return !windows.empty() && captureAttempt_ != 0 && awayExclusionReceipt_->captureAttempt == captureAttempt_ &&
           awayExclusionReceipt_->windowIDs == windows;
}

// Reacts to a change in away mode. The marker is saved first because the rest depends on it:
// applyAwayCurtainSettings and the policy inputs treat the cover as committed only with the marker
// set.
void RemoteHostModel::awayStateChanged() {
    using Phase = HostAwayMode::Phase;
    reconcileClipboardSync();
    const bool wanted = awayCoverWanted();
    const bool newlyWanted = wanted && !awayCoverWasWanted_;
    awayCoverWasWanted_ = wanted;
    auto& reporter = env_.services.watchdog;
    if (wanted && (newlyWanted || !awayMarkerCommitted_)) {
        // A record that could not be saved keeps the cover refused until the next launch.
        if (!awayMarkerFailed_ && reporter && reporter->setAwayCoverUp(true)) {
            awayMarkerCommitted_ = true;
        } else {
            awayMarkerFailed_ = true;
            record(Kind::curtain, "Away mode: Cover refused: recovery record could not be saved");
            env_.services.away->refuseUncommittedCover();
            return;  // the refusal settles and calls back with the cover no longer wanted
        }
    }
    // If clearing the marker fails, the flag stays set and the next call tries again.
    if (!wanted && awayMarkerCommitted_ && reporter && reporter->setAwayCoverUp(false)) awayMarkerCommitted_ = false;
    // A change in away mode gives a failed raise another chance; without this reset
    // reconcileCurtain would keep holding back.
    awayCoverRaiseFailed_ = false;
    const Phase phase = env_.services.away->phase();
    if (phase != lastAwayPhase_) {
        lastAwayPhase_ = phase;
        record(Kind::curtain, "Away mode: " + HostDiagnosticTexts::awayPhaseDescription(phase));
    }
    if (!awayPictureClear() || phase == Phase::locking || phase == Phase::lockFailed) stopRemoteInput();
    reconcileCurtain();
    env_.services.curtain->showAwayCover(wanted, phase == Phase::lockFailed);
    updatePowerAssertions();
    sendCaptureHealth(sessionHealth(), std::nullopt);
    changed();
}

// Away behaviour starts with the saved marker, not with the wish for a cover. Until then both
// lifts stay enabled and the style stays sharing; afterwards both are disabled and a failed lock
// picks its own style.
void RemoteHostModel::applyAwayCurtainSettings() {
    auto& curtain = *env_.services.curtain;
    PrivacyCurtainStyle style = PrivacyCurtainStyle::sharing;
    if (awayCoverWanted()) {
        curtain.setLifts(!awayMarkerCommitted_, !awayMarkerCommitted_);
        if (awayMarkerCommitted_) {
            style = env_.services.away->phase() == HostAwayMode::Phase::lockFailed ? PrivacyCurtainStyle::awayLockFailed
                                                                                    : PrivacyCurtainStyle::away;
        }
    } else {
        curtain.setLifts(true, true);
    }
    if (curtain.style() != style) curtain.setStyle(style);
}

// Asks capture to leave the cover's windows out and keeps a receipt if it did. The attempt, media
// and generation are noted before asking and compared in the answer, so a yes that belongs to an
// earlier state becomes a no and writes no receipt.
void RemoteHostModel::excludeAwayCover(std::set<std::uint32_t> windows, std::function<void(bool)> done) {
    if (!active_ || !connection_->connected() || terminating_ || (!capture_ && !env_.services.captureExclusion)) {
        return done(false);
    }
    const std::uint64_t attempt = captureAttempt_;
    const std::shared_ptr<SessionMedia> media = connection_->media();
    const std::uint64_t generation = awayExclusionGeneration_;
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    auto answer = [weak, attempt, media, generation, windows, done](bool excluded) {
        auto m = weak.lock();
        if (!m) return done(true);
        // If curtainPhaseChanged raised the generation from 3 to 4 while capture was working, even
        // a successful exclusion is reported as false.
        if (m->captureAttempt_ != attempt || m->connection_->media() != media ||
            m->env_.services.curtain->windowIDs() != windows || m->awayExclusionGeneration_ != generation) {
            return done(false);
        }
        if (excluded) {
            m->awayExclusionReceipt_ = AwayExclusionReceipt{windows, attempt};
        } else {
            m->awayExclusionReceipt_.reset();
            if (m->awayCoverWanted()) {
                // The cover may still be in the picture, so health is withdrawn at once, for the
                // model and for the phone.
                m->captureHealthChanged(false);
                m->sendCaptureHealth(false, std::nullopt);
            }
        }
        m->applyControlState(true);
        done(excluded);
    };
    if (env_.services.captureExclusion) return env_.services.captureExclusion(windows, answer);
    capture_->excludeWindows(windows, answer);
}

// The window ids are read when the posted step runs, not when it is requested, so it works on the
// windows present by then.
void RemoteHostModel::excludeCoverFromCapture() {
    later([](RemoteHostModel& self) {
        const auto windows = self.env_.services.curtain->windowIDs();
        if (self.awayCoverWanted()) return self.excludeAwayCover(windows, [](bool) {});
        if (self.env_.services.captureExclusion) return self.env_.services.captureExclusion(windows, [](bool) {});
        if (self.capture_) self.capture_->excludeWindows(windows, [](bool) {});
    });
}

// ---- the curtain ----

void RemoteHostModel::reconcileCurtain() {
    // Brings the curtain to the state the policy asks for, then sums up the outcome for the phone
    // in one word. It runs repeatedly and can be re-entered through lift, so a step added here
    // must do no harm when nothing has changed.
    applyAwayCurtainSettings();
    auto& curtain = *env_.services.curtain;
    auto& bigText = *env_.services.bigText;
    const double now = env_.clock.uptimeSeconds();
    const bool wanted = curtainPreference_ && captureScopeKind_ == CaptureScopeFrame::Kind::display;
    const bool coverWanted = awayCoverWanted();
    const bool escape = curtain.escapeAvailable();
    PrivacyCurtainInputs in;
    in.wanted = wanted;
    in.sessionLive = active_ && connection_->connected() && !terminating_;
    in.captureHealthy = captureHealthy_;
    // With no recorded start the fallback to now gives zero. Unhealthy since 100.0 and checked at
    // 103.5 gives 3.5 seconds.
    in.unhealthyFor = captureHealthy_ ? 0.0 : now - captureUnhealthySince_.value_or(now);
    in.displayAsleep = displayAsleep_;
    in.phonePaused = phonePauseSince_.has_value();
    in.screenLocked = screenLocked_;
    in.accessibilityGranted = escape;
    in.locallyDismissed = curtainLocallyDismissed_;
    in.raiseFailed = curtainRaiseFailed_;
    in.crashLoopStopped = crashLoopStopped_;
    const auto bigPhase = bigText.phase();
    in.displayChangeInProgress =
        bigPhase == HostBigText::Phase::changing || bigPhase == HostBigText::Phase::restoring || bigText.restorePending();
    in.awayCommitted = coverWanted && awayMarkerCommitted_;
    const bool currentlyUp = curtain.up();
    if (PrivacyCurtainPolicy::desired(in, currentlyUp) == PrivacyCurtainPolicy::Desired::down) {
        if (currentlyUp) curtain.lift();  // reports the phase change, which reconciles again
    } else if (!currentlyUp && !curtainRaising_ && !(coverWanted && awayCoverRaiseFailed_)) {
        // curtainRaising_ keeps a second raise from starting while one is pending.
        // awayCoverRaiseFailed_ stops a failed away cover from being tried on each pass, until
        // awayStateChanged clears it.
        raiseCurtain();
    }
    noteCurtainUp(curtain.up());

    PrivacyCurtainState word = PrivacyCurtainState::off;
    if (wanted && !curtainLocallyDismissed_ && !curtainRaiseFailed_) {
        // A missing escape wins over the phase, and below a local dismissal wins over a failed
        // raise.
        word = !escape                                  ? PrivacyCurtainState::unavailable
               : curtain.phase() == HostCurtain::Phase::up ? PrivacyCurtainState::up
                                                           : PrivacyCurtainState::pending;
    } else if (wanted) {
        word = curtainLocallyDismissed_ ? PrivacyCurtainState::liftedLocally : PrivacyCurtainState::failed;
    }
    if (word != curtainState_) {
        curtainState_ = word;
        sendCaptureHealth(sessionHealth(), std::nullopt);
        changed();
    }
}

// Starts one raise with hooks for the present purpose. The purpose is fixed at the start, so a
// result that arrives after away mode has changed is still charged to the kind of cover that was
// tried.
void RemoteHostModel::raiseCurtain() {
    curtainRaising_ = true;
    const bool away = awayCoverWanted() && awayMarkerCommitted_;
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    PrivacyCurtainController::CaptureHooks hooks;
    if (away) {
        hooks.exclude = [weak](std::set<std::uint32_t> windows, std::function<void(bool)> done) {
            auto m = weak.lock();
            if (!m) return done(true);
            m->excludeAwayCover(std::move(windows), std::move(done));
        };
        hooks.signature = [](std::function<void(std::optional<CaptureLumaSignature>)> done) { done(std::nullopt); };
    } else {
        hooks.exclude = [weak](std::set<std::uint32_t> windows, std::function<void(bool)> done) {
            auto m = weak.lock();
            if (!m) return done(false);
            if (m->env_.services.captureExclusion) return m->env_.services.captureExclusion(std::move(windows), std::move(done));
            if (!m->capture_) return done(false);
            m->capture_->excludeWindows(std::move(windows), std::move(done));
        };
        hooks.signature = [weak](std::function<void(std::optional<CaptureLumaSignature>)> done) {
            auto m = weak.lock();
            if (!m || !m->capture_) return done(std::nullopt);
            m->capture_->lumaSignature(std::move(done));
        };
    }
    env_.services.curtain->raise(std::move(hooks), kCurtainSettle, kCurtainVerifyAfter,
                                 [weak, away](HostCurtain::RaiseResult result) {
                                     auto m = weak.lock();
                                     if (!m) return;
                                     m->curtainRaising_ = false;
                                     using R = HostCurtain::RaiseResult;
                                     // A cancelled raise is neither logged nor flagged, so
                                     // reconcileCurtain below may try again; any other failure
                                     // sets the flag that holds back its kind of cover.
                                     if (result == R::raised) {
                                         m->record(Kind::curtain, "Curtain up on " +
                                                                      std::to_string(m->env_.services.curtain->windowIDs().size()) +
                                                                      " display(s)");
                                     } else if (result != R::cancelled) {
                                         (away ? m->awayCoverRaiseFailed_ : m->curtainRaiseFailed_) = true;
                                         m->record(Kind::error, "Cover could not be prepared: " +
                                                                    std::string(raiseResultName(result)));
                                     }
                                     m->reconcileCurtain();
                                 });
}

void RemoteHostModel::curtainPhaseChanged(HostCurtain::Phase phase) {
    const bool up = phase == HostCurtain::Phase::up;
    if (up && awayCoverWanted()) {
        // The generation moves on and the receipt goes before the reconcile, so an exclusion
        // answer from before the cover came up cannot vouch for it.
        awayExclusionGeneration_ += 1;
        awayExclusionReceipt_.reset();
        stopRemoteInput();
    }
    reconcileCurtain();
    // Tested again because the reconcile may just have lifted the curtain.
    if (up && awayCoverWanted() && env_.services.curtain->up()) excludeCoverFromCapture();
}

// A wanted away cover is left alone here; only a sharing curtain is lifted.
void RemoteHostModel::liftCurtain() {
    auto& curtain = *env_.services.curtain;
    if (!awayCoverWanted()) curtain.lift();
    noteCurtainUp(curtain.up());
}

// The run record and the hang watchdog learn whether the curtain is up; the record only when it
// changed, as the reconciliation runs four times a second.
void RemoteHostModel::noteCurtainUp(bool up) {
    if (env_.services.watchdog && reportedCurtainUp_ != up) env_.services.watchdog->setCurtainUp(up);
    reportedCurtainUp_ = up;
    updateHangWatchdog(up);
}

// ---- lock warnings and the recovery notice ----

void RemoteHostModel::noteUnexpectedLock(bool requestedByAway) {
    // Classifies a lock that away mode did not ask for. Without a screen saver, 45 idle seconds
    // give a warning and 12 give none, as there was activity shortly before; with one, the idle
    // time does not matter. An unknown idle time counts as zero, so it gives no warning in the
    // first case.
    if (!wantsSharing_ || requestedByAway) return;
    using Phase = HostAwayMode::Phase;
    const double idle = std::max(0.0, env_.desktop->idleSeconds().value_or(0.0));
    std::optional<LockWarning> warning;
    if (!screenSaverStartedAt_) {
        if (idle >= kUnexpectedLockIdle) warning = LockWarning{LockWarningKind::lockedWhileSharing, env_.clock.wallDate(), false};
    } else {
        const Phase phase = env_.services.away->phase();
        warning = LockWarning{LockWarningKind::screenSaverLocked, env_.clock.wallDate(),
                              phase == Phase::armedPresent || phase == Phase::armedCovered};
    }
    if (!warning) return;
    lockWarning_ = warning;
    if (warning->kind == LockWarningKind::screenSaverLocked) {
        record(Kind::availability, std::string("The screen saver locked this computer while sharing") +
                                       (warning->awayArmed ? " with Away mode on" : ""));
    } else {
        record(Kind::availability, "This computer locked while sharing without anyone choosing to lock it");
    }
    changed();
}

std::optional<std::string> RemoteHostModel::recoveryEventForPhone() const {
    if (!recoveryNoticePending_) return std::nullopt;
    const auto& reporter = env_.services.watchdog;
    const auto launched = reporter ? reporter->launchedAt() : std::nullopt;
    if (!launched || env_.clock.uptimeSeconds() - *launched >= kRecoveryNoticeWindow) return std::nullopt;
    return std::string("recovered");
}

}  // namespace morlane
