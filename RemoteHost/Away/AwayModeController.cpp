/*
 * Events from the ticker, the input monitor and the host's calls are fed to one AwayModeMachine;
 * an effect it returns goes to carryOut, which sends the lock request, and settle then brings the
 * monitor and ticker in line with the phase and tells the host if the visible state differs. A
 * quit parks its reply in quitReply_, and later ticks poll the locker until the screen is locked
 * or the wait runs out. Callbacks hold the controller weakly, so a late one does nothing. The
 * locker, inputMonitor, ticker and now dependencies must be set; power, isManaged and wallClock
 * may be empty.
 */
#include "RemoteHost/Away/AwayModeController.hpp"

#include <cmath>

namespace morlane {

// Stops the earlier timer first, so one ticker never runs two.
void ExecutorAwayTicker::start(std::chrono::nanoseconds interval, std::function<void()> fire) {
    stop();
    timer_ = RepeatingTimer::start(main_, interval, std::move(fire));
}

void ExecutorAwayTicker::stop() {
    if (timer_) timer_->stop();
    timer_.reset();
}

// The constructor is private because weak_from_this() yields a usable pointer only when a
// shared_ptr owns the object.
std::shared_ptr<AwayModeController> AwayModeController::create(Dependencies dependencies) {
    return std::shared_ptr<AwayModeController>(new AwayModeController(std::move(dependencies)));
}

// Puts a deadline in a 5-second bucket, so that small shifts don't count as visible changes in
// settle(). Local input at 1001 s gives 1121 / 5, bucket 224; input at 1003 s gives 1123 and still
// 224; input at 1005 s gives 225. Values the cast to int64 could not hold, NaN included, become 0.
std::optional<std::int64_t> AwayModeController::step(double t) {
    if (!std::isfinite(t) || t < 0 || t >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(std::floor(t / 5));
}

void AwayModeController::log(const std::string& line) {
    if (auto host = host_.lock()) host->awayLog("Away mode: " + line);
}

// The monitor is kept alive by deps_, so a strong pointer in its handler would form a cycle.
std::function<void()> AwayModeController::localInputHandler() {
    return [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->localInput();
    };
}

void AwayModeController::refresh() {
    auto host = host_.lock();
    AwayConditions fromHost;
    if (host) fromHost = host->awayConditions();
    const HostPowerSnapshot power = deps_.power ? deps_.power() : HostPowerSnapshot{};
    const bool managed = deps_.isManaged && deps_.isManaged();
    const bool locked = deps_.locker->isLocked();

    AwayConditions c;
    c.enabled = fromHost.enabled;
    c.sharingWanted = fromHost.sharingWanted;
    c.sharingActive = fromHost.sharingActive;
    c.accessibility = fromHost.accessibility;
    c.phoneConnected = fromHost.phoneConnected;
    c.safeMode = fromHost.safeMode;
    c.recoveryRunning = fromHost.recoveryRunning;
    c.recoveryRecordReady = fromHost.recoveryRecordReady;
    c.onACPower = power.onACPower;
    c.batteryPercent = power.batteryPercent;
    c.managed = managed;
    c.screenLocked = locked;

    if (c.enabled && !quitting_ && !deps_.inputMonitor->isRunning()) {
        // The probe pretends input is already watched. If a reason remains even then, the monitor
        // could not cure it and is not started.
        auto probe = c;
        probe.inputMonitoring = true;
        if (!AwayModeMachine::unavailableReason(probe)) deps_.inputMonitor->start(localInputHandler());
    }
    // Read again after the start attempt, so a monitor that failed to start counts as not running.
    c.inputMonitoring = deps_.inputMonitor->isRunning();
    // Stored before settle(), which reads both to choose the ticker and build the signature.
    lastConditions_ = c;
    lastPower_ = power;

    carryOut(machine_.update(c, deps_.now()));
    const auto kind = machine_.phase.kind;
    if (fromHost.screenLocked && (kind == AwayPhase::Case::off || kind == AwayPhase::Case::armedPresent ||
                                  kind == AwayPhase::Case::armedCovered)) {
        lockRequested_ = false;
    }
    settle();
}

void AwayModeController::localInput() {
    carryOut(machine_.localInput(deps_.now()));
    settle();
}

void AwayModeController::tickerFired() {
    // Conditions are renewed before the tick so the machine judges its deadlines on current
    // readings; the quit check comes last because its reply may end the application.
    refresh();
    carryOut(machine_.tick(deps_.now()));
    settle();
    finishQuitIfReady();
}

void AwayModeController::carryOut(const std::optional<AwayEffect>& effect) {
    if (!effect) return;
    const AwayEndReason reason = effect->requestLock;
    lockRequested_ = true;
    auto host = host_.lock();
    if (reason == AwayEndReason::relaunchedAfterExit) {
        // The lock at launch after a run that ended under the cover: the cover goes up only when a
        // lock service takes the request, so a session nobody locks is never left covered.
        if (host) host->awayWillRequestLock();
        log("Lock requested for this computer: " + std::string(awayEndReasonText(reason)));
        // Taken as accepted until a service answers otherwise (a quit meanwhile waits for the lock).
        lockAccepted_ = true;
        // The host is not told of a state change until the answer arrives. A refusal replaces the
        // machine with a fresh one, which takes back the pending cover.
        deps_.locker->requestLockAndWait([weak = weak_from_this()](bool accepted) {
            auto self = weak.lock();
            if (!self) return;
            self->lockAccepted_ = accepted;
            auto owner = self->host_.lock();
            if (!accepted) {
                self->machine_ = AwayModeMachine{};
                self->lockRequested_ = false;
                if (owner) owner->awayLogError("Away mode: No lock service answered; the screen was not locked or covered");
                self->settle();
                return;
            }
            if (owner) owner->awayStateChanged();
        });
        return;
    }
    if (host) host->awayWillRequestLock();
    if (host) host->awayStateChanged();
    log("Lock requested for this computer: " + std::string(awayEndReasonText(reason)));
    // Set before the call, since a locker may answer at once from inside it; set afterwards, it
    // would overwrite a refusal.
    lockAccepted_ = true;
    deps_.locker->requestLockAndWait([weak = weak_from_this()](bool accepted) {
        auto self = weak.lock();
        if (!self) return;
        self->lockAccepted_ = accepted;
        if (!accepted) self->log("Couldn’t send the lock request");
    });
}

void AwayModeController::settle() {
    const auto kind = machine_.phase.kind;
    const bool armed = kind == AwayPhase::Case::armedPresent || kind == AwayPhase::Case::armedCovered;
    // Only the step from unarmed to armed clears the flag, so a request made while armed stays
    // recorded.
    if (armed && !wasArmed_) lockRequested_ = false;
    wasArmed_ = armed;

    auto& monitor = *deps_.inputMonitor;
    if (kind == AwayPhase::Case::off || (quitting_ && !machine_.wantsCover())) {
        if (monitor.isRunning()) monitor.stop();
    } else if (!monitor.isRunning()) {
        monitor.start(localInputHandler());
    }

    // A pending quit needs the ticker in any phase, because finishQuitIfReady() runs only from a
    // tick. Once the quit is answered with yes the ticker stops; in the off phase it runs while
    // away mode is enabled, to keep polling conditions.
    bool wantTicker = true;
    if (quitReply_) {
        wantTicker = true;
    } else if (quitting_) {
        wantTicker = false;
    } else if (kind == AwayPhase::Case::off) {
        wantTicker = lastConditions_.enabled;
    }
    // The ticking_ guard keeps frequent settle() calls, such as one per local input, from
    // restarting the interval.
    if (wantTicker && !ticking_) {
        deps_.ticker->start(tickInterval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tickerFired();
        });
        ticking_ = true;
    } else if (!wantTicker && ticking_) {
        deps_.ticker->stop();
        ticking_ = false;
    }

    Signature s;
    s.phase = machine_.phase;
    s.wantsCover = machine_.wantsCover();
    s.holdsDisplayAwake = machine_.holdsDisplayAwake();
    s.protocolState = machine_.wireState();
    s.unavailable = unavailable();
    s.lowPowerMode = lastPower_.lowPowerMode;
    if (kind == AwayPhase::Case::armedPresent) s.coversAtStep = step(machine_.lastLocalInputAt + 120);
    // The battery deadline exists only while armed, on battery and without a connected phone;
    // readout() applies the same test and the same 300 seconds.
    if (armed && machine_.onBatterySince && !machine_.conditions.phoneConnected)
        s.batteryEndsAtStep = step(*machine_.onBatterySince + 300);
    if (lastSignature_ && *lastSignature_ == s) return;
    if (s.unavailable == AwayUnavailableReason::needsInputMonitoring &&
        (!lastSignature_ || lastSignature_->unavailable != s.unavailable)) {
        log("Couldn’t watch this computer’s own keyboard and pointer; Away mode unavailable");
    }
    // Saved before the host is told, so a call back into settle() from the host compares with the
    // new state and does not notify again.
    lastSignature_ = s;
    if (auto host = host_.lock()) host->awayStateChanged();
}

std::optional<AwayUnavailableReason> AwayModeController::unavailable() const {
    if (!lastConditions_.enabled || machine_.phase.kind != AwayPhase::Case::off) return std::nullopt;
    return AwayModeMachine::unavailableReason(lastConditions_);
}

HostAwayReadout AwayModeController::readout(bool available) const {
    const double t = deps_.now();
    const Date d = deps_.wallClock ? deps_.wallClock() : std::chrono::system_clock::now();
    // Turns seconds left on the monotonic clock into a wall-clock time. With the last input at
    // 1000 and now at 1090, the cover is due 30 s from d; a deadline already past gives d itself.
    const auto later = [&](double seconds) {
        return d + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    };
    HostAwayReadout r;
    r.available = available;
    r.enabled = lastConditions_.enabled;
    r.phase = machine_.readoutPhase();
    r.unavailable = unavailable();
    r.lowPowerMode = lastPower_.lowPowerMode;
    const auto kind = machine_.phase.kind;
    if (kind == AwayPhase::Case::armedPresent) r.coversAt = later(machine_.lastLocalInputAt + 120 - t);
    if ((kind == AwayPhase::Case::armedPresent || kind == AwayPhase::Case::armedCovered) && machine_.onBatterySince &&
        !machine_.conditions.phoneConnected) {
        r.batteryEndsAt = later(*machine_.onBatterySince + 300 - t);
    }
    return r;
}

void AwayModeController::end(AwayEndReason reason) {
    carryOut(machine_.end(reason, deps_.now()));
    settle();
}

void AwayModeController::turnOff() {
    carryOut(machine_.turnOff(deps_.now()));
    settle();
}

// The machine's coverNow yields no effect here, so covering by hand sends no lock request.
void AwayModeController::coverNow() {
    machine_.coverNow(deps_.now());
    settle();
}

// Drops the phase without asking for a lock. Clearing enabled lets settle() stop the ticker too,
// unless a quit is pending; the next refresh() takes the setting from the host again.
void AwayModeController::refuseUncommittedCover() {
    machine_ = AwayModeMachine{};
    lastConditions_.enabled = false;
    settle();
}

// While a quit is pending, a second call's reply is not kept and the first wait is not extended.
bool AwayModeController::prepareForQuit(Reply reply, QuitOrigin origin) {
    if (machine_.phase.kind == AwayPhase::Case::off) return false;
    if (quitReply_) {
        // A logout or SIGTERM during a user's quit makes the pending one go ahead after the wait.
        if (origin == QuitOrigin::session) quitOrigin_ = QuitOrigin::session;
        return true;
    }
    quitting_ = true;
    quitReply_ = std::move(reply);
    quitRequestedAt_ = deps_.now();
    quitOrigin_ = origin;
    carryOut(machine_.end(AwayEndReason::quit, deps_.now()));
    settle();
    return true;
}

void AwayModeController::finishQuitIfReady() {
    if (!quitReply_) return;
    if (deps_.locker->isLocked()) {
        // The reply is moved out before settle(), which then sees a quit with nothing pending and
        // stops the ticker. It is called last, after the state is consistent.
        auto reply = std::move(quitReply_);
        quitReply_ = nullptr;
        quitRequestedAt_.reset();
        settle();
        reply(true);
        return;
    }
    // A quit asked for at 10.0 s still waits at 11.5 and is decided at the first tick from 12.0
    // on.
    if (quitRequestedAt_ && deps_.now() - *quitRequestedAt_ < quitWait) return;
    auto reply = std::move(quitReply_);
    quitReply_ = nullptr;
    quitRequestedAt_.reset();
    // The session's quit never waits longer; nor does the user's when no lock service took the
    // request (nothing would ever confirm it).
    if (quitOrigin_ == QuitOrigin::session || !lockAccepted_) {
        log(quitOrigin_ == QuitOrigin::session ? "Quitting for the session while the lock is unconfirmed"
                                               : "Quitting: no lock service took the lock request");
        settle();
        reply(true);
        return;
    }
    // Cleared before refresh(), which does not start the input monitor while quitting; away mode
    // then carries on.
    quitting_ = false;
    log("Quit cancelled while the lock is unconfirmed");
    refresh();
    settle();
    reply(false);
}

}  // namespace morlane
