// Away mode in the host model: the controller's host, the lock at launch after a run that ended
// under the cover, and the quit that waits for that lock. This host never switches away mode on.

#include "RemoteHost/Model/ControllerAwayMode.hpp"
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {
namespace {

// Forwards the controller's calls to the model while it lives.
class ModelAwayHost final : public AwayModeHost {
public:
    explicit ModelAwayHost(std::weak_ptr<RemoteHostModel> model) : model_(std::move(model)) {}
    // Once the model is gone the controller gets default-built conditions.
    AwayConditions awayConditions() override {
        if (auto m = model_.lock()) return m->awayConditions();
        return {};
    }
    void awayStateChanged() override {
        if (auto m = model_.lock()) m->awayStateChanged();
    }
    void awayWillRequestLock() override {
        if (auto m = model_.lock()) m->awayWillRequestLock();
    }
    void awayLog(const std::string& line) override {
        if (auto m = model_.lock()) m->awayLog(line);
    }
    void awayLogError(const std::string& line) override {
        if (auto m = model_.lock()) m->recordAwayError(line);
    }

private:
    std::weak_ptr<RemoteHostModel> model_;
};

}  // namespace

HostAwayMode::Phase ControllerAwayMode::phase() const {
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a new phase is added. The return below covers a value outside the enumeration.
    switch (controller_->phase().kind) {
    case AwayPhase::Case::off: return Phase::off;
    case AwayPhase::Case::armedPresent: return Phase::armedPresent;
    case AwayPhase::Case::armedCovered: return Phase::armedCovered;
    case AwayPhase::Case::locking: return Phase::locking;
    case AwayPhase::Case::lockFailed: return Phase::lockFailed;
    }
    return Phase::off;
}

// Needs a model already owned by a shared_ptr: called from the constructor, weak_from_this would
// be empty and the host would answer with defaults for good.
void RemoteHostModel::startAwayMode() {
    auto& away = *env_.services.away;
    awayHost_ = std::make_shared<ModelAwayHost>(weak_from_this());
    away.attach(awayHost_);
    const auto& reporter = env_.services.watchdog;
    // A previous run that ended with the cover up left the screen hidden but not locked by it, so
    // the lock is asked for now. The host is attached before this, so the controller can already
    // query and notify the model when end runs. Without a watchdog there is no assessment and the
    // step is skipped.
    if (reporter && reporter->assessment().awayCoverWasUp) {
        record(HostEventLog::Kind::recovery, "Locking after an unexpected exit while Away mode covered the screen");
        away.end(AwayEndReason::relaunchedAfterExit);
    }
    away.refresh();
}

AwayConditions RemoteHostModel::awayConditions() const {
    AwayConditions c;
    c.enabled = false;  // never switched on here
    c.sharingWanted = wantsSharing_;
    // An active session is not enough: the picture must be running and no content choice may be
    // outstanding.
    c.sharingActive = active_ && sessionState_ == SessionState::picture && !captureScopeNeedsSelection_;
    c.accessibility = inputAccess_.postEvents == HostPermissionStatus::granted;
    c.screenLocked = screenLocked_;
    // A paused phone counts as not connected, even while the connection itself is up.
    c.phoneConnected = connection_->connected() && !phonePauseSince_;
    const auto& reporter = env_.services.watchdog;
    c.safeMode = crashLoopStopped_ || captureScopeNeedsSelection_;
    // Three things must hold: the stored setting is on, the background item is on and a watchdog
    // exists. A setting that was never stored reads as off.
    c.recoveryRunning = env_.defaults.boolValue("automaticRecoveryEnabled").value_or(false) &&
                        recoveryState_ == HostBackgroundItemState::on && reporter != nullptr;
    c.recoveryRecordReady = !awayRecordFailed_;
    return c;
}

// Remote input is let go before the guests and the browser end, and the health message goes last,
// so it is sent after clipboard and audio have been reconciled.
void RemoteHostModel::awayWillRequestLock() {
    auto& s = env_.services;
    releaseRemoteInput(true);
    s.guests->endAll("away mode locks the screen");
    s.browser->end();
    invalidateTextFocus();
    // The phase is already a lock's: automatic clipboard sync and system audio stop with it.
    reconcileClipboardSync();
    reconcileSystemAudio();
    sendCaptureHealth(std::nullopt, std::nullopt);
}

void RemoteHostModel::awayLog(const std::string& line) { record(HostEventLog::Kind::curtain, line); }

void RemoteHostModel::recordAwayError(const std::string& line) { record(HostEventLog::Kind::error, line); }

void RemoteHostModel::setAwayMode(bool on) {
    // A request to switch on is ignored without a log line or a state change.
    if (on) return;
    env_.defaults.set("awayModeWhileSharing", false);
    awayModeEnabled_ = false;
    // Clearing the failure makes recoveryRecordReady true again in awayConditions, which is why
    // refresh comes at the end, after the flags and turnOff.
    awayRecordFailed_ = false;
    env_.services.away->turnOff();
    record(HostEventLog::Kind::settings, "Away mode off");
    env_.services.away->refresh();
}

// The reply passes to the controller, and the result is the controller's own answer.
bool RemoteHostModel::prepareForQuit(std::function<void(bool)> reply, bool userQuit) {
    return env_.services.away->prepareForQuit(std::move(reply), userQuit);
}

}  // namespace morlane
