/*
 * Decides when this computer shares its screen with a paired phone, and starts, pauses, resumes
 * and tears down that sharing. User actions, coordinator changes and sleep, lock or display events
 * update shared flags, and reconcileSharing turns those flags into a start, a listen-only
 * connection or nothing. wantsSharing_ holds the user's saved wish, active_ says a session is
 * running, and autoStart_.suppressed blocks automatic starts while the wish stays on. stop()
 * leaves the wish and the suppression alone, so callers set those themselves before or after it.
 */
#include <algorithm>
#include <cmath>

#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {
constexpr const char* kRemovalPendingText = "Finish the pending server room removal before pairing or sharing again.";

// Negative input becomes zero, so a deadline already passed gives a timer with no delay instead of
// a negative one. Fractions survive down to nanoseconds: 1.5 becomes 1,500,000,000.
std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(value, 0.0)));
}
}  // namespace

void RemoteHostModel::setActive(bool value) {
    active_ = value;
    changed();
}

// Saves the wish as well as setting it. loadPendingServerRemoval writes wantsSharing_ directly
// when its read fails, so the stored value survives and can be read back later.
void RemoteHostModel::setWantsSharing(bool value) {
    wantsSharing_ = value;
    env_.defaults.set("sharingEnabled", value);
    changed();
}

// A failed read is retried on every call, and until one succeeds it counts as a pending removal,
// so callers stay blocked. If the retry finds no record, loadPendingServerRemoval restores the
// saved wish and this returns false.
bool RemoteHostModel::pendingRemovalBlocks() {
    if (serverRemovalReadFailed_) loadPendingServerRemoval();
    if (!serverRemovalPending_) return false;
    detail_ = kRemovalPendingText;
    changed();
    return true;
}

// ---- the start decision ----

void RemoteHostModel::browserViewerChanged() {
    if (terminating_ || env_.services.browser->running()) return;
    if (pairingRefusal_ == kBrowserBlocksPairing) {
        pairingRefusal_.reset();
        // Only the browser refusal is taken down; a different message that has replaced it in
        // detail_ stays visible.
        if (detail_ == kBrowserBlocksPairing) detail_.reset();
        changed();
    }
    if (displayRefreshStatus_ != HostDisplayRefreshStatus::ready) loadDisplays();
    else reconcileSharing();
}

// Safe to call repeatedly: both branches require active_ to be false, and a browser viewer or a
// suppressed auto start rules out both. The first branch only listens; the second starts real
// sharing and also needs a ready display list and a display that validates.
void RemoteHostModel::reconcileSharing() {
    if (terminating_) return;
    if (pendingRemovalBlocks()) return;
    const bool browser = env_.services.browser->running();
    const bool configured = serviceAddress().has_value();
    const bool approvalPending = captureApproval_.pendingSince.has_value();
    // Covers a paired phone when capture can't begin yet. The listeningWithoutSharing_ test keeps
    // later calls from starting the listener again. Once permission is granted and no approval is
    // pending, this condition fails and the code below can upgrade to full sharing, where start()
    // clears the flag.
    if (configured && wantsSharing_ && !active_ && !autoStart_.suppressed && !browser && !listeningWithoutSharing_ &&
        paired() &&
        (screenRecordingPermission_ != HostPermissionStatus::granted || approvalPending)) {
        listeningWithoutSharing_ = true;
        record(Kind::sharing, approvalPending
                                  ? "Listening while screen recording waits for approval, so the phone can be told why"
                                  : "Listening without Screen Recording so the phone can be told why");
        connection_->start(true);
        changed();
        return;
    }
    // Reached with an approval pending when, for example, listening is already on. Capture must
    // wait even if the permission reads as granted.
    if (approvalPending) return;
    if (configured && wantsSharing_ && !autoStart_.suppressed && !active_ &&
        displayRefreshStatus_ == HostDisplayRefreshStatus::ready &&
        screenRecordingPermission_ == HostPermissionStatus::granted && !browser && paired()) {
        if (const auto display = validatedSelectedDisplay()) start(*display);
    }
}

// The display is not read here; passing one shows that the caller has a validated choice. Input
// held from an earlier session is released and input is switched off before the session becomes
// active. The outcome of connection_->start is not known on return, so reconcileStartResult looks
// at it afterwards.
void RemoteHostModel::start(const HostDisplay&) {
    if (captureScopeNeedsSelection_) return;
    if (pendingRemovalBlocks()) return;
    releaseRemoteInput(true);
    setInputEnabled(false);
    setActive(true);
    listeningWithoutSharing_ = false;
    detail_.reset();
    updatePowerAssertions();
    connection_->start(true);
    reconcileStartResult();
}

void RemoteHostModel::reconcileStartResult() {
    later([](RemoteHostModel& self) { self.finishIfCoordinatorStopped(); });
}

// Undoes the optimistic state set by start() or by listening. A stopped coordinator ends
// listening, but an active session is dropped only when the run reports that it gave up.
void RemoteHostModel::finishIfCoordinatorStopped() {
    const HostCoordinatorRun run = HostCoordinatorRun::of(*connection_);
    if (listeningWithoutSharing_ && run.stopped) {
        listeningWithoutSharing_ = false;
        changed();
    }
    if (!active_) return;
    if (!run.gaveUp()) return;
    setActive(false);
    env_.services.power->releaseAll();
    keepAwakeActive_ = env_.services.power->systemAssertionHeld();
    if (wantsSharing_ && paired()) {
        // Without this the next reconcileSharing would start the failed connection again. The wish
        // stays on; beginPairing, resumeSharing and comeBack lift the suppression.
        autoStart_.suppressed = true;
        detail_ = connection_->status();
    }
    changed();
}

void RemoteHostModel::stop() {
    auto& s = env_.services;
    s.guests->endAll("sharing stopped");
    s.bigText->sessionEnded();
    s.curtain->lift();
    invalidateTextFocus();
    // A delayed teardown still waiting would call stop() again later and could end a session
    // started in the meantime.
    unavailabilityTeardown_.cancel();
    unavailabilityTeardown_ = TimerHandle();
    s.browser->end();
    releaseRemoteInput(true);
    // Sent before connection_->stop() below, while there may still be a connection to carry it.
    sendCaptureHealth(false, std::nullopt);
    setActive(false);
    listeningWithoutSharing_ = false;
    s.power->releaseAll();
    // Read back from the power service after the release instead of being assumed false.
    keepAwakeActive_ = s.power->systemAssertionHeld();
    connection_->stop();
    s.away->refresh();
    changed();
}

// ---- user actions ----

void RemoteHostModel::stopSharing() {
    // Goes first so that a running pause timer can't turn sharing back on after the user stopped
    // it.
    cancelTimedPause();
    setWantsSharing(false);
    record(Kind::sharing, "Stop Sharing");
    stop();
    if (!paired()) clearPairingCode();
}

// stopSharing cancels any earlier pause, so it must run before the new pause fields are set.
// Lengths below one second, infinities and NaN all become one second: 0.2 gives 1, and 600 stays
// 600.
void RemoteHostModel::pauseSharing(double requested) {
    stopSharing();
    const double length = std::isfinite(requested) ? std::max(requested, 1.0) : 1.0;
    const double resumesAt = env_.clock.wallDate() + length;
    timedPauseResumesAt_ = resumesAt;
    // Two clocks are kept: the wall date as the resume time, and the continuous deadline for the
    // actual wait. With the continuous clock at 1000 and a length of 600, the deadline is 1600.
    scheduleTimedResume(env_.clock.continuousSeconds() + length, resumesAt);
    changed();
}

// The wait counts continuous time: the main loop's timers stop while the machine sleeps, so a
// timer that fires early (or a wake) re-arms for what is left of the continuous deadline.
void RemoteHostModel::scheduleTimedResume(double deadline, double resumesAt) {
    timedPauseTask_.cancel();
    timedPauseDeadline_ = deadline;
    const double left = deadline - env_.clock.continuousSeconds();
    timedPauseTask_ = after(seconds(left), [deadline, resumesAt](RemoteHostModel& self) {
        // A callback from a pause that was cancelled or replaced finds another deadline, or none,
        // and does nothing.
        if (self.timedPauseDeadline_ != deadline) return;
        // For a deadline of 1600, a timer firing at 1590 re-arms for the remaining 10 seconds.
        if (self.env_.clock.continuousSeconds() < deadline) {
            self.scheduleTimedResume(deadline, resumesAt);
            return;
        }
        self.timedPauseTask_ = TimerHandle();
        self.timedPauseDeadline_.reset();
        if (self.timedPauseResumesAt_ == resumesAt) self.resumeSharing();
    });
}

void RemoteHostModel::cancelTimedPause() {
    timedPauseTask_.cancel();
    timedPauseTask_ = TimerHandle();
    timedPauseDeadline_.reset();
    timedPauseResumesAt_.reset();
    changed();
}

// Both refusals come before any state changes, so a refused resume leaves the wish and the
// crash-loop stop as they were.
void RemoteHostModel::resumeSharing() {
    if (captureScopeNeedsSelection_) {
        detail_ = "Choose a live app or window, or explicitly select Entire display, before sharing.";
        changed();
        return;
    }
    if (pendingRemovalBlocks()) return;
    cancelTimedPause();
    if (crashLoopStopped_) {
        crashLoopStopped_ = false;
        if (env_.services.watchdog) env_.services.watchdog->resetCrashLoop(env_.clock.wallDate());
        record(Kind::recovery, "Resumed after a crash-loop stop");
    }
    setWantsSharing(true);
    // Must be cleared before reconcileSharing runs, since suppression blocks both of its branches.
    autoStart_.suppressed = false;
    detail_.reset();
    unavailableReason_.reset();
    if (captureApproval_.pendingSince) {
        // Makes the next approval check due now, instead of at the time planned earlier.
        captureApproval_.nextCheckAt = env_.clock.uptimeSeconds();
        checkCaptureApproval();
    }
    if (displayRefreshStatus_ == HostDisplayRefreshStatus::ready) {
        reconcileSharing();
    } else {
        loadDisplays();
    }
    changed();
}

// An unchanged value returns early so a running session isn't interrupted. Otherwise the
// connection is stopped before the mode switches, and because stop() keeps the wish,
// reconcileSharing can start again in the new mode.
void RemoteHostModel::setLocalOnly(bool on) {
    if (connection_->localOnly() == on) return;
    if (active_ || listeningWithoutSharing_) stop();
    connection_->setLocalOnly(on);
    env_.defaults.set("localNetworkOnly", on);
    record(Kind::sharing, on ? "Local network only on" : "Local network only off");
    reconcileSharing();
}

// ---- coordinator changes ----

void RemoteHostModel::connectionDidChange() {
    recordServiceTransition();
    refreshAgentPushRelay();
    // A picture session admitted before its media connected starts capturing now.
    if (captureTaskWaiting_ && *captureTaskWaiting_ == captureAttempt_ && connection_->connected()) {
        // Cleared before the start so that further connection changes don't start the same attempt
        // twice. A waiting number that no longer equals captureAttempt_ belongs to an older
        // attempt and is ignored.
        captureTaskWaiting_.reset();
        startCaptureTask();
    }
    if (paired()) clearDeferredPairing();
    if (!pairingCode_.empty() && paired()) {
        // Pairing has completed, so the code is dropped, along with any copy of it still on the
        // clipboard.
        clearPairingCode();
        pairingRequested_ = false;
    }
    changed();
}

// Logs changes, not states, by comparing the connection with the flags from the previous call.
// Going from reconnecting to registered logs "Registered again"; a second call with nothing
// changed logs nothing.
void RemoteHostModel::recordServiceTransition() {
    const bool registered = connection_->hostRegistered();
    const bool reconnecting = connection_->reconnecting();
    if (registered && !serviceRegistered_) {
        record(Kind::service, serviceReconnecting_ ? "Registered again with the Morlane service"
                                                   : "Registered with the Morlane service");
    } else if (reconnecting && !serviceReconnecting_) {
        record(Kind::service,
               "Lost the Morlane service (" + connection_->signalingLossReason().value_or("unknown") + "); reconnecting");
    }
    // Updated last, because the messages above depend on the previous values.
    serviceRegistered_ = registered;
    serviceReconnecting_ = reconnecting;
}

// ---- availability ----

void RemoteHostModel::handleAvailability(AvailabilityEvent event) {
    // Couch health reads the session through a cache that these events override.
    using CacheEvent = CouchSessionSnapshotCache::Event;
    static constexpr std::pair<AvailabilityEvent, CacheEvent> kCacheEvents[] = {
        {AvailabilityEvent::systemWillSleep, CacheEvent::systemWillSleep},
        {AvailabilityEvent::systemDidWake, CacheEvent::systemDidWake},
        {AvailabilityEvent::sessionResigned, CacheEvent::sessionResigned},
        {AvailabilityEvent::sessionActivated, CacheEvent::sessionActivated},
        {AvailabilityEvent::screenLocked, CacheEvent::screenLocked},
        {AvailabilityEvent::screenUnlocked, CacheEvent::screenUnlocked},
        {AvailabilityEvent::displaySlept, CacheEvent::displaySlept},
        {AvailabilityEvent::displayWoke, CacheEvent::displayWoke},
    };
    // Runs before the switch because several cases return early, and the cache must see the event
    // even then.
    for (const auto& entry : kCacheEvents)
        if (entry.first == event) couchSnapshots_.apply(entry.second);
    switch (event) {
    case AvailabilityEvent::systemWillSleep:
    case AvailabilityEvent::sessionResigned:
    case AvailabilityEvent::screenLocked:
        goUnavailable(event);
        return;
    case AvailabilityEvent::systemDidWake:
        // Renewals and route expiries that fell due during the sleep go out now.
        if (env_.renewalScheduler) env_.renewalScheduler->systemDidWake();
        updatePowerAssertions();
        // A timed pause keeps its continuous deadline across the sleep.
        if (timedPauseDeadline_ && timedPauseResumesAt_) scheduleTimedResume(*timedPauseDeadline_, *timedPauseResumesAt_);
        comeBack();
        return;
    case AvailabilityEvent::sessionActivated:
        comeBack();
        return;
    case AvailabilityEvent::screenUnlocked:
        // An unlock with no recorded lock has nothing to bring back.
        if (!screenLocked_) return;
        screenLocked_ = false;
        comeBack();
        return;
    case AvailabilityEvent::displaySlept:
        // Display sleep doesn't end sharing: held input is released and a connected phone is told,
        // but the session goes on.
        displayAsleep_ = true;
        if (active_ && connection_->connected()) {
            releaseRemoteInput(true);
            sendCaptureHealth(std::nullopt, HostPresence::displayAsleep);
        }
        finishAvailability();
        return;
    case AvailabilityEvent::displayWoke:
        displayAsleep_ = false;
        if (connection_->connected()) sendCaptureHealth(std::nullopt, std::nullopt);
        finishAvailability();
        return;
    }
}

// The initial values describe system sleep; the two other events replace them. The wish is left on
// and only auto start is suppressed, which is what lets comeBack resume by itself.
void RemoteHostModel::goUnavailable(AvailabilityEvent event) {
    setInputEnabled(false);
    releaseRemoteInput(true);
    HostPresence presence = HostPresence::sleeping;
    HostAvailabilityNote note = HostAvailabilityNote::asleep;
    const char* text = "This computer went to sleep. Sharing resumes when it wakes.";
    if (event == AvailabilityEvent::sessionResigned) {
        presence = HostPresence::switchedUser;
        note = HostAvailabilityNote::switchedUser;
        text = "Another user is using this computer. Sharing resumes when you switch back.";
    } else if (event == AvailabilityEvent::screenLocked) {
        // A repeated lock event must not run the teardown a second time.
        if (screenLocked_) return;
        presence = HostPresence::locked;
        note = HostAvailabilityNote::locked;
        text = "This computer is locked. Sharing resumes when it’s unlocked.";
        env_.services.guests->endAll("the screen locked");
        screenLocked_ = true;
    }
    autoStart_.suppressed = true;
    detail_ = text;
    unavailableReason_ = note;
    tearDownForUnavailability(presence);
    finishAvailability();
}

void RemoteHostModel::comeBack() {
    if (!connection_->stopped()) {
        if (connection_->localOnly()) {
            connection_->localRelay()->checkLiveness();
        } else {
            connection_->cloudRelay()->checkLiveness();
        }
    }
    // Waking or switching back can land on a locked screen. Suppression then stays on, and setting
    // screenLocked_ makes the later unlock event pass its check and call comeBack again.
    if (env_.desktop->sessionState().locked) {
        env_.services.guests->endAll("the screen is locked");
        screenLocked_ = true;
        changed();
        return;
    }
    if (env_.services.bigText->restorePending()) env_.services.bigText->enqueueRestore();
    autoStart_.suppressed = false;
    detail_.reset();
    unavailableReason_.reset();
    reconcileSharing();
    finishAvailability();
}

void RemoteHostModel::finishAvailability() {
    env_.services.away->refresh();
    changed();
}

// A connected phone is told why first, and stop() follows 200 ms later so that message has time to
// leave. Input, guests and capture end at once, without waiting for the timer.
void RemoteHostModel::tearDownForUnavailability(HostPresence presence) {
    auto& s = env_.services;
    s.curtain->lift();
    record(Kind::availability, std::string("Sharing paused: ") + rawValue(presence));
    if (connection_->connected()) {
        // Nothing the phone sends in the session's last moments reaches the locked or sleeping
        // desktop (a couch session has no capture to stop).
        stopRemoteInput();
        invalidateTextFocus();
        pointerTelemetry_->end();
        s.guests->endAll("sharing paused");
        endLoadMonitor();
        stopCapture();
        sendCaptureHealth(false, presence);
        // A second event, such as sleep soon after a lock, restarts the 200 ms wait instead of
        // leaving two timers.
        unavailabilityTeardown_.cancel();
        unavailabilityTeardown_ = after(std::chrono::milliseconds(200), [](RemoteHostModel& self) {
            self.unavailabilityTeardown_ = TimerHandle();
            self.stop();
        });
        return;
    }
    // With no session, no listener and no browser viewer there is nothing to stop.
    if (!active_ && connection_->stopped() && !s.browser->running()) return;
    stop();
}

void RemoteHostModel::handleScreenChange() {
    env_.services.away->screensChanged();
    // A connected couch session handles the new layout itself. Any other session is stopped, since
    // its display choice may no longer hold, and the displays are loaded afresh.
    if (sessionState_ == SessionState::couch && connection_->connected()) return couchDisplaysChanged();
    stop();
    invalidateDisplays(HostDisplayRefreshStatus::notChecked);
    loadDisplays();
}

// ---- relaunch and quit ----

void RemoteHostModel::relaunch() {
    // Quits only once the reopen has been arranged; if the hook is absent or reports failure, the
    // application stays open and shows the message below.
    if (env_.relaunchAfterExit && env_.relaunchAfterExit()) {
        if (env_.quitApplication) env_.quitApplication();
        return;
    }
    detail_ = "Couldn’t reopen automatically. Quit Morlane and open it again.";
    changed();
}

void RemoteHostModel::stopForTermination() {
    auto& s = env_.services;
    // While the away cover is up nothing below runs, including the clean exit mark.
    if (s.away->coverUp()) return;
    s.guests->endAll("the application is quitting");
    s.bigText->restoreForTermination();
    s.curtain->lift();
    invalidateTextFocus();
    s.browser->end();
    s.agentAlerts->stopBridgeForTermination();
    // From here reconcileSharing and browserViewerChanged return at once, so no late callback
    // through them can start sharing again.
    terminating_ = true;
    permissionTimer_.cancel();
    setInputEnabled(false);
    releaseRemoteInput(true);
    sendCaptureHealth(false, std::nullopt);
    // Only the session flag is cleared; the saved wish is untouched and remains stored for the
    // next launch.
    setActive(false);
    s.power->releaseAll();
    keepAwakeActive_ = s.power->systemAssertionHeld();
    connection_->stop();
    if (s.watchdog) s.watchdog->markCleanExit();
}

}  // namespace morlane
