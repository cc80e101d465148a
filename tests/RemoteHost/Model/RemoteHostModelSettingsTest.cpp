/*
 * Exercises the model's setting setters and checks two effects of each call: the value left in the
 * defaults store and the lines added to the event log. A table runs most setters against a fresh
 * harness per case, under a chosen capture scope, since some setters are ignored outside display
 * scope. Separate tests cover a setter whose save happens in a later task, the confirmation of
 * background choices, and control being turned off during a live session. Work queued by a setter
 * takes effect when the harness runs, so most checks of stored values follow that run.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using ScopeKind = CaptureScopeFrame::Kind;

struct SettingCase {
    const char* name;
    ScopeKind scope;
    std::function<void(RemoteHostModel&)> calls;
    const char* key;
    std::optional<bool> stored;     // the key's value afterwards (none: unchanged)
    std::vector<std::string> lines;  // the settings and curtain lines the calls wrote
};

// Keeps log order, so back() on the result is the newest matching line. The cast lets a const
// model be passed; the entries are only read.
std::vector<std::string> settingLines(const RemoteHostModel& m) {
    std::vector<std::string> out;
    for (const auto& e : const_cast<RemoteHostModel&>(m).events().entries()) {
        if (e.kind == HostEventLog::Kind::settings || e.kind == HostEventLog::Kind::curtain) out.push_back(e.message);
    }
    return out;
}

TEST(RemoteHostModelSetters, EachSetterSavesLogsOrIsIgnored) {
    const std::vector<SettingCase> cases = {
        {"control off", ScopeKind::display, [](auto& m) { m.setControl(false); }, "allowControl", false, {}},
        {"control ignored for a window", ScopeKind::window, [](auto& m) { m.setControl(false); }, "allowControl",
         std::nullopt, {}},
        {"audio on ignored for a window", ScopeKind::window, [](auto& m) { m.setAllowSystemAudio(true); },
         "allowSystemAudio", std::nullopt, {}},
        {"audio off taken for a window", ScopeKind::window, [](auto& m) { m.setAllowSystemAudio(false); },
         "allowSystemAudio", false, {}},
        {"audio on for a display", ScopeKind::display, [](auto& m) { m.setAllowSystemAudio(true); },
         "allowSystemAudio", true, {}},
        {"big text ignored for an application", ScopeKind::application, [](auto& m) { m.setAllowBigText(false); },
         "allowBigTextFromPhone", std::nullopt, {}},
        {"big text off", ScopeKind::display, [](auto& m) { m.setAllowBigText(false); }, "allowBigTextFromPhone", false,
         {"Allow a connected phone to change text size off"}},
        {"curtain on", ScopeKind::display, [](auto& m) { m.setPrivacyCurtain(true); }, "privacyCurtainWhileSharing",
         true, {"Hide screen while sharing on"}},
        {"keep awake on", ScopeKind::display, [](auto& m) { m.setKeepAwake(true); }, "keepAwakeWhileSharing", true,
         {"Keep awake while sharing on"}},
        {"newest frame wins is on when unset", ScopeKind::display, [](auto& m) { m.setNewestFrameWins(true); },
         "QuillboxNewestFrameWins", std::nullopt, {}},
        {"a second newest-frame-wins on writes nothing", ScopeKind::display,
         [](auto& m) {
             // Turning it off first matters: as the case above shows, switching on an unset key
             // writes nothing. Here off and the first on each add a line and the repeated on adds
             // none, so three calls give two lines.
             m.setNewestFrameWins(false);
             m.setNewestFrameWins(true);
             m.setNewestFrameWins(true);
         },
         "QuillboxNewestFrameWins", true, {"Newest frame wins off", "Newest frame wins on"}},
        {"compatibility encoder", ScopeKind::display,
         [](auto& m) {
             // The off call adds no line, so the expected list holds only the one from the on
             // call.
             m.setCompatibilityVideoEncoder(false);
             m.setCompatibilityVideoEncoder(true);
         },
         "MorlaneCompatibilityVideoEncoder", true, {"Compatibility video encoder on for next session"}},
        {"open at login", ScopeKind::display, [](auto& m) { m.setOpenAtLogin(true); }, "openAtLoginWanted",
         std::nullopt, {"Open at login on"}},
        {"automatic recovery", ScopeKind::display, [](auto& m) { m.setAutomaticRecovery(false); },
         "automaticRecoveryEnabled", std::nullopt, {"Automatic recovery off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case keeps stored values and log lines from leaking into the next one.
        ModelHarness t;
        t.build();
        // Read after the build, so anything the build itself stores counts as unchanged.
        const auto unchanged = t.defaults.boolValue(c.key);
        t.m().setCaptureScopeKind(c.scope);
        // Counted after the scope change, so lines logged by the build or by that change are not
        // charged to the setter.
        const auto before = settingLines(t.m()).size();
        c.calls(t.m());
        t.h.run();
        // The condition tests whether an expectation is present, not its value: "control off"
        // holds false and so demands a stored false, while std::nullopt falls back to the earlier
        // reading.
        EXPECT_EQ(t.defaults.boolValue(c.key), c.stored ? c.stored : unchanged);
        auto lines = settingLines(t.m());
        // Drops the lines that were there before the calls; with 2 before and 3 after, only the
        // third is compared.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(RemoteHostModelSetters, AgentAlertsSwitchInATaskAfterTheirLine) {
    ModelHarness t;
    t.build();
    t.m().setAgentAlerts(true);
    EXPECT_EQ(settingLines(t.m()).back(), "Agent alerts on");
    // The line is already logged here but the value is not yet saved; an unset key and a stored
    // false both pass.
    EXPECT_FALSE(t.defaults.boolValue("agentAlertsEnabled").value_or(false)) << "saved by the task";
    t.h.run();
    EXPECT_EQ(t.defaults.boolValue("agentAlertsEnabled"), std::optional<bool>(true));
}

// The login item waits for approval and is already wanted: confirming registers nothing again.
class ApprovalPending final : public HostBackgroundServices {
public:
    HostBackgroundItemState loginItemState() const override { return HostBackgroundItemState::needsApproval; }
    std::optional<std::string> setLoginItem(bool) override {
        ++calls;
        return std::nullopt;
    }
    int calls = 0;
};

TEST(RemoteHostModelSetters, ConfirmingWhileTheLoginItemAwaitsApprovalRegistersNothing) {
    ModelHarness t;
    // Stored before the build so the model starts with the login item already wanted.
    t.defaults.set("openAtLoginWanted", true);
    // The test keeps its own shared pointer because the services are moved into the harness, and
    // the call count is read afterwards.
    auto background = std::make_shared<ApprovalPending>();
    auto services = t.services.make();
    services.background = background;
    t.build(std::move(services));
    ASSERT_TRUE(t.m().consentPending());
    // The arguments are open at login, then keep awake, as the logged line below confirms. No run
    // is needed before the checks.
    t.m().confirmBackgroundChoices(true, false);
    EXPECT_EQ(background->calls, 0);
    EXPECT_EQ(t.defaults.intValue("morlaneConsentVersion"), std::optional<std::int64_t>(1));
    EXPECT_FALSE(t.m().consentPending());
    EXPECT_FALSE(t.m().keepAwakeEnabled());
    EXPECT_EQ(settingLines(t.m()).back(), "Background choices confirmed: open at login on, keep awake off");
}

TEST(RemoteHostModelSetters, ControlOffTellsTheConnectedPhoneItIsViewing) {
    ModelHarness t;
    t.defaults.set("allowControl", true);
    t.h.storePaired();
    t.build();
    // The steps up to the run bring up a connected session in order: displays, host registration,
    // route message, session, then media.
    t.listDisplays();
    t.h.registerHost();
    t.h.cloud->deliver(t.h.routeMessage("remote"));
    auto side = t.h.openSession({});
    t.h.connectMedia(side);
    t.h.run();
    ASSERT_TRUE(t.h.c().connected());
    t.m().setControl(false);
    t.h.run();
    std::vector<double> viewing;
    for (const auto& packet : t.h.media().packets()) {
        if (packet.action.action == "viewing") viewing.push_back(packet.action.x);
    }
    // Comparing the whole list demands exactly one such packet in the session, with x at 0.0; a
    // duplicate, or one sent while connecting, would fail.
    EXPECT_EQ(viewing, std::vector<double>{0.0});
    EXPECT_EQ(t.m().fileTransferRefusal(), std::optional<std::string>("controlDisabled"));
}

}  // namespace
}  // namespace morlane::testing
