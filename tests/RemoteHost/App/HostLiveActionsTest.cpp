/*
 * Checks that bindHostActions connects every callback of HostActions to the right operation with
 * the right arguments. A table gives each field a call to make and the text it must leave behind.
 * Every row binds a new recording model and new window callbacks, makes its call, then joins what
 * was recorded and compares it. Window callbacks write into the model's own list under a "window:"
 * prefix, so a single string shows which side was reached and in what order. A final step binds a
 * window that brings its own pairing callback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RemoteHost/App/HostLiveActions.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The model's operations the actions reach, each recorded as the call it was.
struct RecordingModel {
    // Kept in the order of arrival, since one action may reach several operations and their order
    // is part of the expectation.
    std::vector<std::string> calls;
    void note(std::string call) { calls.push_back(std::move(call)); }
    // Brings its own parentheses, so an operation with two flags simply chains them:
    // "(true)(false)".
    static std::string flag(bool on) { return on ? "(true)" : "(false)"; }

    // The double has no base class, so bindHostActions can only use it by the names and parameters
    // of its methods: an operation the binding calls must exist here too, or the test does not
    // compile. The pane is recorded as its integer value.
    void openSystemSettings(HostSystemSettingsPane pane) { note("openSystemSettings(" + std::to_string(static_cast<int>(pane)) + ")"); }
    void relaunch() { note("relaunch"); }
    void skipAccessibility() { note("skipAccessibility"); }
    void skipPairing() { note("skipPairing"); }
    void beginPairing() { note("beginPairing"); }
    void setServiceAddress(const std::string& address) { note("setServiceAddress(" + address + ")"); }
    void approvePhone() { note("approvePhone"); }
    void declinePhone() { note("declinePhone"); }
    void copyPairingCode() { note("copyPairingCode"); }
    // Reached from the field cancelPairing; the names of field and operation differ here, as they
    // do for removePhone, which reaches revoke, and setAllowControl, which reaches setControl.
    void cancelPairingRequest() { note("cancelPairingRequest"); }
    void requestPairing() { note("requestPairing"); }
    void revoke() { note("revoke"); }
    void removeServerRoom() { note("removeServerRoom"); }
    void stopSharing() { note("stopSharing"); }
    // Cut to whole seconds, so 600.0 is recorded as "600" and not as "600.000000"; a fraction
    // would be lost.
    void pauseSharing(double seconds) { note("pauseSharing(" + std::to_string(static_cast<int>(seconds)) + ")"); }
    void resumeSharing() { note("resumeSharing"); }
    void setControl(bool on) { note("setControl" + flag(on)); }
    void setKeepAwake(bool on) { note("setKeepAwake" + flag(on)); }
    void setChimeOnConnect(bool on) { note("setChimeOnConnect" + flag(on)); }
    void setLocalOnly(bool on) { note("setLocalOnly" + flag(on)); }
    void setAllowSystemAudio(bool on) { note("setAllowSystemAudio" + flag(on)); }
    void setOpenAtLogin(bool on) { note("setOpenAtLogin" + flag(on)); }
    // The login flag comes first. The table passes true and false, so swapped arguments would read
    // "(false)(true)" and fail.
    void confirmBackgroundChoices(bool login, bool awake) { note("confirmBackgroundChoices" + flag(login) + flag(awake)); }
    void setAutomaticRecovery(bool on) { note("setAutomaticRecovery" + flag(on)); }
    void setPrivacyCurtain(bool on) { note("setPrivacyCurtain" + flag(on)); }
    void setAllowBigText(bool on) { note("setAllowBigText" + flag(on)); }
    void setAgentAlerts(bool on) { note("setAgentAlerts" + flag(on)); }
    void copyAgentHookSetup() { note("copyAgentHookSetup"); }
    void copyDiagnostics() { note("copyDiagnostics"); }
    // Written in uppercase, so the id in the expected text must be in uppercase too.
    void deleteDiagnosticReport(const Uuid& id) { note("deleteDiagnosticReport(" + id.uppercaseString() + ")"); }
    void setCompatibilityVideoEncoder(bool on) { note("setCompatibilityVideoEncoder" + flag(on)); }
    void setNewestFrameWins(bool on) { note("setNewestFrameWins" + flag(on)); }
    void selectDisplay(std::uint32_t id) { note("selectDisplay(" + std::to_string(id) + ")"); }
    void setMenuBarIconShown(bool on) { note("setMenuBarIconShown" + flag(on)); }
    void createGuestLink() { note("createGuestLink"); }
    void copyGuestLink(const std::string& id) { note("copyGuestLink(" + id + ")"); }
    void approveGuest(const std::string& id) { note("approveGuest(" + id + ")"); }
    void revokeGuest(const std::string& id) { note("revokeGuest(" + id + ")"); }
    void restoreNormalSize() { note("restoreNormalSize"); }
    void setAwayMode(bool on) { note("setAwayMode" + flag(on)); }
    void coverNow() { note("coverNow"); }
    void dismissLockWarning() { note("dismissLockWarning"); }
    void openLockScreenSettings() { note("openLockScreenSettings"); }
    void resetAgentAlertLink() { note("resetAgentAlertLink"); }
    void refreshCaptureScopes() { note("refreshCaptureScopes"); }
    void selectCaptureScope(const std::string& id) { note("selectCaptureScope(" + id + ")"); }
};

// Each of the 51 fields, called once, against the model double and the window's own actions:
// what it reached. A field left empty reaches nothing ("") and fails its row.
TEST(HostLiveActions, EachFieldReachesItsOperation) {
    // Dereferenced without a check, so the literal must stay a well-formed UUID. The row for
    // deleteDiagnosticReport captures it by value and expects the same text back.
    const Uuid report = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    using Call = std::function<void(HostActions&)>;
    struct Case {
        // Only labels a failure through SCOPED_TRACE; the field really used is the one named in
        // the call, so the two must be kept in step.
        const char* field;
        // Takes the actions by reference, because they are bound anew for each row, long after
        // this table is built.
        Call call;
        // The recorded calls joined by single spaces, in order.
        std::string reached;
    };
    // Arguments given to a call reappear in its expected text, so a dropped or changed one fails.
    // Some rows show more than plain forwarding: pauseSharing is called without an argument, so
    // the binding supplies the 600; pairNewPhone reaches the model first and the window second;
    // openLoginItems ends in the same window callback as openSettings.
    const std::vector<Case> cases{
        {"openSystemSettings", [](HostActions& a) { a.openSystemSettings(HostSystemSettingsPane::accessibility); },
         "openSystemSettings(" + std::to_string(static_cast<int>(HostSystemSettingsPane::accessibility)) + ")"},
        {"relaunch", [](HostActions& a) { a.relaunch(); }, "relaunch"},
        {"skipAccessibility", [](HostActions& a) { a.skipAccessibility(); }, "skipAccessibility"},
        {"skipPairing", [](HostActions& a) { a.skipPairing(); }, "skipPairing"},
        {"beginPairing", [](HostActions& a) { a.beginPairing(); }, "beginPairing"},
        {"setServiceAddress", [](HostActions& a) { a.setServiceAddress("wss://relay.example/signal"); },
         "setServiceAddress(wss://relay.example/signal)"},
        {"approvePhone", [](HostActions& a) { a.approvePhone(); }, "approvePhone"},
        {"declinePhone", [](HostActions& a) { a.declinePhone(); }, "declinePhone"},
        {"copyPairingCode", [](HostActions& a) { a.copyPairingCode(); }, "copyPairingCode"},
        {"cancelPairing", [](HostActions& a) { a.cancelPairing(); }, "cancelPairingRequest"},
        {"finishSetup", [](HostActions& a) { a.finishSetup(); }, "window:finishSetup"},
        {"pairNewPhone", [](HostActions& a) { a.pairNewPhone(); }, "requestPairing window:openSetup"},
        {"removePhone", [](HostActions& a) { a.removePhone(); }, "revoke"},
        {"removeServerRoom", [](HostActions& a) { a.removeServerRoom(); }, "removeServerRoom"},
        {"stopSharing", [](HostActions& a) { a.stopSharing(); }, "stopSharing"},
        {"pauseSharing", [](HostActions& a) { a.pauseSharing(); }, "pauseSharing(600)"},
        {"resumeSharing", [](HostActions& a) { a.resumeSharing(); }, "resumeSharing"},
        {"setAllowControl", [](HostActions& a) { a.setAllowControl(false); }, "setControl(false)"},
        {"setKeepAwake", [](HostActions& a) { a.setKeepAwake(true); }, "setKeepAwake(true)"},
        {"setChimeOnConnect", [](HostActions& a) { a.setChimeOnConnect(true); }, "setChimeOnConnect(true)"},
        {"setLocalOnly", [](HostActions& a) { a.setLocalOnly(true); }, "setLocalOnly(true)"},
        {"setAllowSystemAudio", [](HostActions& a) { a.setAllowSystemAudio(false); }, "setAllowSystemAudio(false)"},
        {"setOpenAtLogin", [](HostActions& a) { a.setOpenAtLogin(true); }, "setOpenAtLogin(true)"},
        {"confirmBackgroundChoices", [](HostActions& a) { a.confirmBackgroundChoices(true, false); },
         "confirmBackgroundChoices(true)(false)"},
        {"setAutomaticRecovery", [](HostActions& a) { a.setAutomaticRecovery(false); }, "setAutomaticRecovery(false)"},
        {"openLoginItems", [](HostActions& a) { a.openLoginItems(); }, "window:openSettings"},
        {"setPrivacyCurtain", [](HostActions& a) { a.setPrivacyCurtain(true); }, "setPrivacyCurtain(true)"},
        {"setAllowBigText", [](HostActions& a) { a.setAllowBigText(false); }, "setAllowBigText(false)"},
        {"restoreNormalSize", [](HostActions& a) { HostActions::call(a.restoreNormalSize); }, "restoreNormalSize"},
        {"setAwayMode", [](HostActions& a) { HostActions::call(a.setAwayMode, true); }, "setAwayMode(true)"},
        {"coverNow", [](HostActions& a) { HostActions::call(a.coverNow); }, "coverNow"},
        {"dismissLockWarning", [](HostActions& a) { HostActions::call(a.dismissLockWarning); }, "dismissLockWarning"},
        {"openLockScreenSettings", [](HostActions& a) { HostActions::call(a.openLockScreenSettings); }, "openLockScreenSettings"},
        {"setAgentAlerts", [](HostActions& a) { a.setAgentAlerts(true); }, "setAgentAlerts(true)"},
        {"copyAgentHookSetup", [](HostActions& a) { a.copyAgentHookSetup(); }, "copyAgentHookSetup"},
        {"resetAgentAlertLink", [](HostActions& a) { HostActions::call(a.resetAgentAlertLink); }, "resetAgentAlertLink"},
        {"copyDiagnostics", [](HostActions& a) { a.copyDiagnostics(); }, "copyDiagnostics"},
        {"deleteDiagnosticReport", [report](HostActions& a) { a.deleteDiagnosticReport(report); },
         "deleteDiagnosticReport(0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9)"},
        {"setCompatibilityVideoEncoder", [](HostActions& a) { a.setCompatibilityVideoEncoder(true); },
         "setCompatibilityVideoEncoder(true)"},
        {"setNewestFrameWins", [](HostActions& a) { a.setNewestFrameWins(false); }, "setNewestFrameWins(false)"},
        {"selectDisplay", [](HostActions& a) { a.selectDisplay(77); }, "selectDisplay(77)"},
        {"refreshCaptureScopes", [](HostActions& a) { HostActions::call(a.refreshCaptureScopes); }, "refreshCaptureScopes"},
        {"createGuestLink", [](HostActions& a) { a.createGuestLink(); }, "createGuestLink"},
        {"copyGuestLink", [](HostActions& a) { a.copyGuestLink("g1"); }, "copyGuestLink(g1)"},
        {"approveGuest", [](HostActions& a) { a.approveGuest("g2"); }, "approveGuest(g2)"},
        {"revokeGuest", [](HostActions& a) { a.revokeGuest("g3"); }, "revokeGuest(g3)"},
        {"selectCaptureScope", [](HostActions& a) { HostActions::call(a.selectCaptureScope, std::string("s")); }, "selectCaptureScope(s)"},
        {"setMenuBarIconShown", [](HostActions& a) { a.setMenuBarIconShown(false); }, "setMenuBarIconShown(false)"},
        {"openSetup", [](HostActions& a) { a.openSetup(); }, "window:openSetup"},
        {"openSettings", [](HostActions& a) { a.openSettings(); }, "window:openSettings"},
        {"quit", [](HostActions& a) { a.quit(); }, "window:quit"},
    };
    // Every field of the record has its row: the fields are all callbacks of one size.
    static_assert(sizeof(HostActions) % sizeof(HostActions::Action) == 0);
    // Compares the number of rows with the number of callbacks that fit into the record. If a
    // callback took 32 bytes, 51 fields would make 1632 bytes and the division would give 51; a
    // new field makes it 52 and fails until it gets a row. Only the number is compared, so each
    // field must have exactly one row.
    EXPECT_EQ(cases.size(), sizeof(HostActions) / sizeof(HostActions::Action)) << "a HostActions field without a row";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // An unconnected field that does nothing leaves "" behind, so an empty expectation would
        // let it pass unnoticed.
        ASSERT_FALSE(c.reached.empty()) << "every field reaches an operation";
        // New for each row, so no call of an earlier row can show up. Declared before the window
        // and the actions, so it outlives the callbacks that hold a reference to it.
        RecordingModel model;
        // pairNewPhone stays unset here, which makes the binding fall back to requestPairing
        // followed by openSetup, as that field's row expects.
        HostWindowActions window;
        // Noted in the same list as the model's calls; separate lists would lose the order between
        // window and model.
        window.finishSetup = [&] { model.note("window:finishSetup"); };
        window.openSetup = [&] { model.note("window:openSetup"); };
        window.openSettings = [&] { model.note("window:openSettings"); };
        window.quit = [&] { model.note("window:quit"); };
        HostActions actions = bindHostActions(model, window);
        c.call(actions);
        std::string reached;
        // The first call gets no space before it: "requestPairing" and "window:openSetup" become
        // "requestPairing window:openSetup".
        for (const auto& call : model.calls) reached += (reached.empty() ? "" : " ") + call;
        // Comparing the whole text also catches an extra call, a repeated one or a wrong order.
        EXPECT_EQ(reached, c.reached);
    }

    // A container with its own way of pairing a new phone keeps it.
    RecordingModel model;
    // Only pairNewPhone is set this time; the other window callbacks stay empty, as this call
    // should not need them.
    HostWindowActions window;
    window.pairNewPhone = [&] { model.note("window:pairNewPhone"); };
    bindHostActions(model, window).pairNewPhone();
    // The list must hold this one entry: a requestPairing beside it would mean the default pairing
    // ran as well.
    EXPECT_EQ(model.calls, std::vector<std::string>{"window:pairNewPhone"});
}

}  // namespace
}  // namespace morlane
