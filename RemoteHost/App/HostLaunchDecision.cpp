/*
 * Picks a window from the given facts alone, testing the cases in order so that the first match
 * wins.
 */
#include "RemoteHost/App/HostLaunchDecision.hpp"

#include "RemoteHost/Model/HostPreferences.hpp"

namespace morlane {

HostLaunchWindow HostLaunchDecision::atLaunch(const HostLaunchFacts& facts) {
    if (HostLaunchPolicy::presentsSetup(facts.setupStep, facts.pairingDeferred)) return HostLaunchWindow::setup;
    if (facts.presentsConsentAtLaunch) return HostLaunchWindow::setup;
    if (!facts.menuBarIconShown && !facts.launchedAsLoginItem) return HostLaunchWindow::settings;
    return HostLaunchWindow::none;
}

HostLaunchWindow HostLaunchDecision::atReopen(HostSetupStep step, bool consentPending, bool menuBarIconShown) {
    // A hidden tray icon outranks unfinished setup: with a step still open and `menuBarIconShown`
    // false, the answer is settings.
    const bool needsSetup = (step != HostSetupStep::done || consentPending) && menuBarIconShown;
    return needsSetup ? HostLaunchWindow::setup : HostLaunchWindow::settings;
}

}  // namespace morlane
