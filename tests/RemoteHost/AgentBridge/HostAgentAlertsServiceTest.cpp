/*
 * Drives the alert service on a manual executor and a settable clock, with no bridge, network or
 * phone. Fixture builds the service with alerts switched on and a push relay that only stores what
 * it is given; its receive hands in an alert and returns the answer if one came at once. An alert
 * that goes to push is answered later, when the test calls the stored completion. The remaining
 * tests cover the status text, the hook JSON and the installed script.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using D = AgentAlertDisposition;

// Keeps the completion instead of calling it, so a test can look at the state while a push is
// under way and then choose its outcome. Only the latest completion is kept, and there is none to
// call before deliver has run.
class FakePush final : public AgentPushRelay {
public:
    void deliver(const AgentAlert& alert, Completion done) override {
        delivered.push_back(alert);
        pending = std::move(done);
    }
    std::vector<AgentAlert> delivered;
    Completion pending;
};

// The callbacks capture this, so a Fixture has to stay where it was built. alerts is declared
// after the clock, log and relay that they use, and so is destroyed before them.
struct Fixture {
    ManualExecutor main;
    MemoryDefaults defaults;
    double clock = 1000;
    std::vector<std::string> log;
    std::vector<AgentAlertFrame> sent;
    std::shared_ptr<FakePush> push = std::make_shared<FakePush>();
    std::unique_ptr<HostAgentAlertsService> alerts;

    explicit Fixture(std::filesystem::path folder = "/nonexistent") {
        defaults.set(HostAgentAlertsService::kPreferenceKey, true);
        alerts = std::make_unique<HostAgentAlertsService>(main, defaults, folder);
        alerts->now = [this] { return clock; };
        alerts->record = [this](const std::string& line) { log.push_back(line); };
        alerts->push = push;
    }

    // Empties answer first, so that an earlier alert's answer cannot be taken for this one's. The
    // returned value is empty while a push is pending; the later answer lands in the member.
    std::optional<D> receive(AgentKind kind = AgentKind::codex, std::string hash = "0123456789abcdef") {
        AgentAlert alert{"h_0123456789ab", kind, AgentAlertEvent::needsUser, std::move(hash), clock};
        answer.reset();
        alerts->receive(alert, [this](D d) { answer = d; });
        return answer;
    }
    std::optional<D> answer;  // the last alert's, also when it comes later
};

// Each row sets what the phone and push callbacks report. Without a paired phone nothing else
// counts, a live phone that takes the alert leaves push unused even where it is available, and
// push needs both canUsePush and an identity.
TEST(HostAgentAlerts, DispatchMatrix) {
    struct Case {
        const char* name;
        bool paired, live, delivered, canPush, pushIdentity;
        std::optional<bool> pushAccepted;  // none: no push is made
        D expected;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"no phone", false, true, true, true, true, std::nullopt, D::noPhone, {}},
        {"live phone takes it", true, true, true, true, true, std::nullopt, D::forwarded,
         {"Told your iPhone that Codex needs you"}},
        {"live phone refuses, no push", true, true, false, false, true, std::nullopt, D::pushUnavailable, {}},
        {"no session, push without identity", true, false, false, true, false, std::nullopt, D::pushUnavailable, {}},
        {"no session, push accepted", true, false, false, true, true, true, D::pushed,
         {"Notification accepted for your iPhone: Codex needs you"}},
        {"no session, push failed", true, false, false, true, true, false, D::pushUnavailable,
         {"Could not reach a phone that is not in a session: nope"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.alerts->hasPairedPhone = [&] { return c.paired; };
        f.alerts->isPhoneLive = [&] { return c.live; };
        f.alerts->deliverToPhone = [&](const AgentAlertFrame& frame) {
            f.sent.push_back(frame);
            return c.delivered;
        };
        f.alerts->canUsePush = [&] { return c.canPush; };
        f.alerts->pushIdentity = [&]() -> std::optional<std::string> {
            return c.pushIdentity ? std::optional<std::string>("room-a") : std::nullopt;
        };
        auto answer = f.receive();
        // An empty pushAccepted means that nothing may reach the relay. Otherwise there has to be
        // exactly one push, and no answer until its completion runs.
        ASSERT_EQ(f.push->delivered.size(), c.pushAccepted ? 1U : 0U);
        if (c.pushAccepted) {
            EXPECT_FALSE(answer);
            f.push->pending(*c.pushAccepted ? AgentPushOutcome::ok() : AgentPushOutcome::failed("nope"));
        }
        EXPECT_EQ(f.answer, c.expected);
        ASSERT_TRUE(f.alerts->last());
        EXPECT_EQ(f.alerts->last()->disposition, c.expected);
        EXPECT_EQ(f.log, c.log);
    }
}

// The identity is room-a when the alert comes in and room-b when its push completes. The success
// then belongs to a pairing that is no longer current, so the alert ends as pushUnavailable and no
// acceptance is logged.
TEST(HostAgentAlerts, PairingChangedDuringPushIsUnavailableWithoutLog) {
    Fixture f;
    std::string identity = "room-a";
    f.alerts->hasPairedPhone = [] { return true; };
    f.alerts->canUsePush = [] { return true; };
    f.alerts->pushIdentity = [&]() -> std::optional<std::string> { return identity; };
    std::optional<D> answer;
    f.alerts->receive({"h_0123456789ab", AgentKind::codex, AgentAlertEvent::needsUser, "0123456789abcdef", 0},
                      [&](D d) { answer = d; });
    identity = "room-b";
    f.push->pending(AgentPushOutcome::ok());
    EXPECT_EQ(answer, D::pushUnavailable);
    EXPECT_TRUE(f.log.empty());
}

TEST(HostAgentAlerts, GateAndSwitches) {
    Fixture f;
    // No paired phone uses no quota: seven in a row are all noPhone.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f.receive(AgentKind::codex, "0000000" + std::to_string(i)), D::noPhone);
    f.alerts->hasPairedPhone = [] { return true; };
    // This alert and the five in the loop below make six, and "bbbbbbbb" is the seventh and is
    // held back. The duplicate uses no quota, or the loop's last alert would already be refused.
    // The hashes 00000000 to 00000004 were seen above without a phone and do not count as
    // duplicates now.
    EXPECT_EQ(f.receive(AgentKind::codex, "aaaaaaaa"), D::pushUnavailable);
    EXPECT_EQ(f.receive(AgentKind::codex, "aaaaaaaa"), D::duplicate);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.receive(AgentKind::codex, "0000000" + std::to_string(i)), D::pushUnavailable);
    EXPECT_EQ(f.receive(AgentKind::codex, "bbbbbbbb"), D::rateLimited);
    EXPECT_EQ(f.log.back(), "An agent alert was held back: too many this hour");

    f.alerts->setOn(false);
    // An alert that arrives while the service is off is answered without replacing the last one,
    // and the status line is gone.
    const auto before = f.alerts->last();
    EXPECT_EQ(f.receive(), D::disabled);
    EXPECT_EQ(f.alerts->last(), before);
    EXPECT_EQ(f.alerts->statusLine(f.clock), std::nullopt);
}

TEST(HostAgentAlerts, StatusLineAges) {
    Fixture f;
    EXPECT_EQ(f.alerts->statusLine(f.clock), "Listening on this computer only");
    f.alerts->hasPairedPhone = [] { return true; };
    f.alerts->canUsePush = [] { return true; };
    f.alerts->pushIdentity = [] { return std::optional<std::string>("room-a"); };
    f.receive(AgentKind::codex);
    f.push->pending(AgentPushOutcome::ok());
    // Ages are seconds since the alert. Anything under 45 is "just now", also a negative age from
    // a clock that went back. Minutes are rounded: 89 / 60 is 1.48 and gives 1, 90 / 60 is 1.5 and
    // gives 2, 3599 gives 60. From 3600 on, hours are cut down, so 7199 is still 1 hr.
    const struct {
        double age;
        std::string text;
    } ages[] = {{-5, "just now"},   {44, "just now"},     {45, "1 min ago"},  {89, "1 min ago"},
                {90, "2 min ago"},  {3599, "60 min ago"}, {3600, "1 hr ago"}, {7199, "1 hr ago"}};
    for (const auto& a : ages) {
        EXPECT_EQ(f.alerts->statusLine(f.clock + a.age),
                  "Codex asked " + a.text + " \u00B7 notification accepted for your iPhone");
    }
}

TEST(HostAgentAlerts, HookJsonLayouts) {
    const std::string codex = HostAgentAlertsService::hooksJSON("codex", "/opt/m/morlane-notify");
    EXPECT_EQ(codex,
              "{\n"
              "  \"hooks\": {\n"
              "    \"PermissionRequest\": [\n"
              "      { \"hooks\": [ { \"type\": \"command\", \"command\": \"'/opt/m/morlane-notify' --agent codex\", "
              "\"timeout\": 5 } ] }\n"
              "    ]\n"
              "  }\n"
              "}");
    const std::string claude = HostAgentAlertsService::hooksJSON("claude-code", "/a\"b\\c'd");
    const std::string c = R"('/a\"b\\c'\\''d' --agent claude-code)";
    EXPECT_EQ(claude,
              "{\n"
              "  \"hooks\": {\n"
              "    \"PermissionRequest\": [\n"
              "      { \"hooks\": [ { \"type\": \"command\", \"command\": \"" + c + "\", \"timeout\": 5 } ] }\n"
              "    ],\n"
              "    \"Notification\": [\n"
              "      { \"matcher\": \"permission_prompt|elicitation_dialog|elicitation_url_dialog\",\n"
              "        \"hooks\": [ { \"type\": \"command\", \"command\": \"" + c + "\", \"timeout\": 5 } ] }\n"
              "    ]\n"
              "  }\n"
              "}");
    const std::string setup = HostAgentAlertsService::hookSetup("/path/to/morlane-notify");
    EXPECT_TRUE(setup.starts_with("Morlane agent alerts: hook setup\n\n"));
    EXPECT_NE(setup.find("\n\nScript: /path/to/morlane-notify\n\n"), std::string::npos);
    EXPECT_TRUE(setup.ends_with("\n\nThe same JSON is printed by: '/path/to/morlane-notify' --print-hooks claude-code"));
}

TEST(HostAgentAlerts, InstallsTheScriptOnce) {
    testing::TemporaryFolder tmp;
    const auto source = tmp.path() / "source";
    std::ofstream(source) << "#!/bin/sh\n";
    Fixture f(tmp.path() / "alerts");
    // No source and a source that does not exist both give an empty result.
    EXPECT_EQ(f.alerts->installScript(std::nullopt), std::nullopt);
    EXPECT_EQ(f.alerts->installScript(tmp.path() / "missing"), std::nullopt);
    const auto target = f.alerts->installScript(source);
    ASSERT_TRUE(target);
    struct stat first {};
    ASSERT_EQ(::stat(target->c_str(), &first), 0);
    // The mask 07777 drops the file type from st_mode but keeps the setuid, setgid and sticky
    // bits, so a stray one would fail the check.
    EXPECT_EQ(first.st_mode & 07777, 0755U);
    ::chmod(target->c_str(), 0600);
    // The content is unchanged and only the mode was altered just before. The call returns the
    // same path, keeps the inode and puts the mode back to 0755.
    ASSERT_EQ(f.alerts->installScript(source), target);
    struct stat second {};
    ASSERT_EQ(::stat(target->c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);  // not rewritten
    EXPECT_EQ(second.st_mode & 07777, 0755U);
    struct stat folder {};
    ASSERT_EQ(::stat((tmp.path() / "alerts").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
}

}  // namespace
}  // namespace morlane
