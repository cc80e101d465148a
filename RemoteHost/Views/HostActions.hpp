#pragma once

// The one record through which the windows act on the host: the setup window, Settings and the
// menu-bar popover receive a HostActions value beside their snapshot and call nothing else. Every
// field is a callback without result, in a fixed order; each may be replaced after the record is
// built. A field left empty does nothing when called through call().

#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteHost/Model/HostPreferences.hpp"

namespace morlane {

struct HostActions {
    using Action = std::function<void()>;
    using Flag = std::function<void(bool)>;
    using Text = std::function<void(const std::string&)>;

    std::function<void(HostSystemSettingsPane)> openSystemSettings;
    Action relaunch;
    Action skipAccessibility;
    Action skipPairing;
    Action beginPairing;
    Text setServiceAddress;
    Action approvePhone;
    Action declinePhone;
    Action copyPairingCode;
    Action cancelPairing;
    Action finishSetup;
    Action pairNewPhone;
    Action removePhone;
    Action removeServerRoom;
    Action stopSharing;
    Action pauseSharing;
    Action resumeSharing;
    Flag setAllowControl;
    Flag setKeepAwake;
    Flag setChimeOnConnect;
    Flag setLocalOnly;
    Flag setAllowSystemAudio;
    Flag setOpenAtLogin;
    std::function<void(bool openAtLogin, bool keepAwake)> confirmBackgroundChoices;
    Flag setAutomaticRecovery;
    Action openLoginItems;
    Flag setPrivacyCurtain;
    Flag setAllowBigText;
    Action restoreNormalSize;
    Flag setAwayMode;
    Action coverNow;
    Action dismissLockWarning;
    Action openLockScreenSettings;
    Flag setAgentAlerts;
    Action copyAgentHookSetup;
    Action resetAgentAlertLink;
    Action copyDiagnostics;
    std::function<void(const Uuid&)> deleteDiagnosticReport;
    Flag setCompatibilityVideoEncoder;
    Flag setNewestFrameWins;
    std::function<void(std::uint32_t)> selectDisplay;
    Action refreshCaptureScopes;
    Action createGuestLink;
    Text copyGuestLink;
    Text approveGuest;
    Text revokeGuest;
    Text selectCaptureScope;
    Flag setMenuBarIconShown;
    Action openSetup;
    Action openSettings;
    Action quit;

    // Every field bound to `record`, called with one object per call: {"call": field name} and,
    // for a field with arguments, "value" (or "openAtLogin" and "keepAwake"). For tools and tests.
    static HostActions recording(std::function<void(const Json&)> record);

    // Calls `field` with `args` when it is set.
    template <class F, class... Args>
    static void call(const F& field, Args&&... args) {
        if (field) field(std::forward<Args>(args)...);
    }
};

}  // namespace morlane
