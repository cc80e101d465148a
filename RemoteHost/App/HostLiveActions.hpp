/*
 * Turns a model and a few window callbacks into the HostActions that the views call.
 * `bindHostActions` fills the fields with small lambdas that forward to the model through a raw
 * pointer, while window actions are copied across unchanged. It is a template, so a test double
 * works if it offers the same operations. No state is kept here, and the model must outlive the
 * returned actions and their copies.
 */
#pragma once

#include <functional>
#include <optional>

#include "RemoteHost/Views/HostActions.hpp"

namespace morlane {

// A declaration is enough here: the template's calls are resolved only where it is instantiated,
// and `liveHostActions` takes a reference.
class RemoteHostModel;

// What only a window's container can do, handed to the live binding.
struct HostWindowActions {
    std::function<void()> finishSetup;
    std::function<void()> openSetup;
    std::function<void()> openSettings;
    // None: pairing a new phone requests pairing, then opens setup.
    std::optional<std::function<void()>> pairNewPhone;
    std::function<void()> quit;
};

// Every field bound to a model (the one RemoteHostModel, or a test's double with the same
// operations), or to the container's window actions.
template <class Model>
HostActions bindHostActions(Model& model, HostWindowActions window) {
    // The lambdas copy this pointer. Capturing the parameter `model` by reference would work too,
    // but the pointer makes it plain that nothing here owns the model.
    Model* m = &model;
    HostActions a;
    a.openSystemSettings = [m](HostSystemSettingsPane pane) { m->openSystemSettings(pane); };
    a.relaunch = [m] { m->relaunch(); };
    a.skipAccessibility = [m] { m->skipAccessibility(); };
    a.skipPairing = [m] { m->skipPairing(); };
    a.beginPairing = [m] { m->beginPairing(); };
    a.setServiceAddress = [m](const std::string& address) { m->setServiceAddress(address); };
    a.approvePhone = [m] { m->approvePhone(); };
    a.declinePhone = [m] { m->declinePhone(); };
    a.copyPairingCode = [m] { m->copyPairingCode(); };
    a.cancelPairing = [m] { m->cancelPairingRequest(); };
    // Copied as it is, so an empty function stays empty in the result; whoever calls it must allow
    // for that.
    a.finishSetup = window.finishSetup;
    if (window.pairNewPhone) {
        // The optional decides, not the function inside it: an optional holding an empty function
        // still replaces the default below.
        a.pairNewPhone = *window.pairNewPhone;
    } else {
        a.pairNewPhone = [m, openSetup = window.openSetup] {
            // Pairing is requested first, so the request has already been made when the setup
            // window opens. Without an `openSetup` only the request happens.
            m->requestPairing();
            if (openSetup) openSetup();
        };
    }
    a.removePhone = [m] { m->revoke(); };
    a.removeServerRoom = [m] { m->removeServerRoom(); };
    a.stopSharing = [m] { m->stopSharing(); };
    // The view's action takes no argument; the length of the pause is fixed here.
    a.pauseSharing = [m] { m->pauseSharing(600); };
    a.resumeSharing = [m] { m->resumeSharing(); };
    a.setAllowControl = [m](bool on) { m->setControl(on); };
    a.setKeepAwake = [m](bool on) { m->setKeepAwake(on); };
    a.setChimeOnConnect = [m](bool on) { m->setChimeOnConnect(on); };
    a.setLocalOnly = [m](bool on) { m->setLocalOnly(on); };
    a.setAllowSystemAudio = [m](bool on) { m->setAllowSystemAudio(on); };
    a.setOpenAtLogin = [m](bool on) { m->setOpenAtLogin(on); };
    a.confirmBackgroundChoices = [m](bool openAtLogin, bool keepAwake) { m->confirmBackgroundChoices(openAtLogin, keepAwake); };
    a.setAutomaticRecovery = [m](bool on) { m->setAutomaticRecovery(on); };
    // Login items are ours to start on this desktop: the Settings window holds the switch.
    a.openLoginItems = window.openSettings;
    a.setPrivacyCurtain = [m](bool on) { m->setPrivacyCurtain(on); };
    a.setAllowBigText = [m](bool on) { m->setAllowBigText(on); };
    a.restoreNormalSize = [m] { m->restoreNormalSize(); };
    a.setAwayMode = [m](bool on) { m->setAwayMode(on); };
    a.coverNow = [m] { m->coverNow(); };
    a.dismissLockWarning = [m] { m->dismissLockWarning(); };
    a.openLockScreenSettings = [m] { m->openLockScreenSettings(); };
    a.setAgentAlerts = [m](bool on) { m->setAgentAlerts(on); };
    a.copyAgentHookSetup = [m] { m->copyAgentHookSetup(); };
    a.resetAgentAlertLink = [m] { m->resetAgentAlertLink(); };
    a.copyDiagnostics = [m] { m->copyDiagnostics(); };
    a.deleteDiagnosticReport = [m](const Uuid& id) { m->deleteDiagnosticReport(id); };
    a.setCompatibilityVideoEncoder = [m](bool on) { m->setCompatibilityVideoEncoder(on); };
    a.setNewestFrameWins = [m](bool on) { m->setNewestFrameWins(on); };
    a.selectDisplay = [m](std::uint32_t id) { m->selectDisplay(id); };
    a.refreshCaptureScopes = [m] { m->refreshCaptureScopes(); };
    a.createGuestLink = [m] { m->createGuestLink(); };
    a.copyGuestLink = [m](const std::string& id) { m->copyGuestLink(id); };
    a.approveGuest = [m](const std::string& id) { m->approveGuest(id); };
    a.revokeGuest = [m](const std::string& id) { m->revokeGuest(id); };
    a.selectCaptureScope = [m](const std::string& id) { m->selectCaptureScope(id); };
    a.setMenuBarIconShown = [m](bool shown) { m->setMenuBarIconShown(shown); };
    // Copied, not moved, like the other window actions: `openSetup` may also be held by
    // `pairNewPhone`, and `openSettings` serves two fields.
    a.openSetup = window.openSetup;
    a.openSettings = window.openSettings;
    a.quit = window.quit;
    return a;
}

HostActions liveHostActions(RemoteHostModel& model, HostWindowActions window);

}  // namespace morlane
