/*
 * Carries out the host window's buttons and switches: a call changes the model's own fields or
 * forwards to a service in env_, then announces the result through changed(). The setup skips, the
 * chime and the tray icon are also written to env_.defaults, each under its own key. Some calls
 * return without announcing when there is nothing to alter.
 */
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

void RemoteHostModel::skipAccessibility() {
    accessibilitySkipped_ = true;
    env_.defaults.set("setupAccessibilitySkipped", true);
    changed();
}

void RemoteHostModel::skipPairing() {
    pairingDeferred_ = true;
    env_.defaults.set("setupPairingDeferred", true);
    changed();
}

void RemoteHostModel::cancelPairingRequest() {
    pairingRequested_ = false;
    changed();
}

void RemoteHostModel::setChimeOnConnect(bool on) {
    chimeOnConnect_ = on;
    env_.defaults.set("chimeOnConnect", on);
    changed();
}

void RemoteHostModel::setMenuBarIconShown(bool shown) {
    // Setting the same value again must not add another event log entry.
    if (shown == menuBarIconShown_) return;
    menuBarIconShown_ = shown;
    env_.defaults.set("menuBarIconShown", shown);
    record(Kind::settings, shown ? "Tray icon shown" : "Tray icon hidden; Morlane keeps running");
    changed();
}

void RemoteHostModel::restoreNormalSize() {
    env_.services.bigText->restoreFor(HostBigText::RestoreReason::restoreButton);
    changed();
}

void RemoteHostModel::coverNow() {
    env_.services.away->coverNow();
    changed();
}

void RemoteHostModel::dismissLockWarning() {
    if (!lockWarning_) return;
    lockWarning_.reset();
    changed();
}

void RemoteHostModel::openLockScreenSettings() {
    // Only a failed open calls changed(), since the fallback text in detail_ is all that is
    // altered here.
    if (!HostAwayCopy::openLockScreenSettings()) {
        detail_ = "Open your desktop’s screen lock settings to change when this computer locks.";
        changed();
    }
}

void RemoteHostModel::resetAgentAlertLink() {
    env_.services.agentAlerts->resetLink();
    changed();
}

}  // namespace morlane
