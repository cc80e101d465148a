#pragma once

#include "RemoteHost/Model/HostPermissionState.hpp"

namespace morlane {

// What the application shows when it starts and when it is started again while running.
enum class HostLaunchWindow {
    none,      // stays in the tray
    setup,     // the setup window (also for a pending background-choices consent)
    settings,  // the Settings window
};

struct HostLaunchFacts {
    HostSetupStep setupStep = HostSetupStep::done;
    bool pairingDeferred = false;
    // The model's launch consent decision for this launch.
    bool presentsConsentAtLaunch = false;
    bool menuBarIconShown = true;
    bool launchedAsLoginItem = false;
};

struct HostLaunchDecision {
    // At launch: setup while it is unfinished (unless only pairing is left and was put off),
    // else setup for a consent that is due, else Settings for a person who hid the tray icon
    // and started the application by hand; otherwise nothing.
    static HostLaunchWindow atLaunch(const HostLaunchFacts& facts);
    // Started again with no window visible: setup while it (or its consent) is unfinished and
    // the tray icon is shown, else Settings, where a hidden icon can be turned back on.
    static HostLaunchWindow atReopen(HostSetupStep step, bool consentPending, bool menuBarIconShown);
};

}  // namespace morlane
