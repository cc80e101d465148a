// The model's side of coding-agent alerts and the diagnostics report: alerts ride the
// capture-health message to a live phone (bounded outbox, four tries), push follows the
// pairing and stops while a room removal is under way, and the report reads the model's facts.

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// The alert service as the model drives it: what it was handed, nothing of its own.
struct FakeAlerts final : HostAgentAlerts {
    bool isOn() const override { return on; }
    void startBridge() override { ++bridgeStarts; }
    // Keeps null relays too, so the tests can count the calls and tell a real relay from none.
    void setPush(std::shared_ptr<AgentPushRelay> relay) override { pushes.push_back(std::move(relay)); }
    std::optional<std::filesystem::path> installScript(const std::optional<std::filesystem::path>&) const override {
        return installed;
    }
    // Has to be set before the model is built to affect the start of the bridge; AlertHost does so
    // from its constructor argument.
    bool on = false;
    int bridgeStarts = 0;
    std::vector<std::shared_ptr<AgentPushRelay>> pushes;
    std::optional<std::filesystem::path> installed;
};

// A reporter with a ledger, for the report's watchdog facts.
struct LedgerReporter final : HostWatchdogReporter {
    void persist() override {}
    void scheduleHeartbeat() override {}
    HostLaunchAssessment assessment() const override { return {}; }
    void resetCrashLoop(double) override {}
    void markCleanExit() override {}
    void setCurtainUp(bool) override {}
    std::function<bool(double)> hangHandler() override { return [](double) { return false; }; }
    // The boot that counts as the current one: a ledger from another boot must not add to this
    // boot's relaunches.
    std::optional<std::string> bootSession() const override { return boot; }
    std::optional<HostWatchdogLedgerFacts> ledger() const override { return facts; }
    std::optional<std::string> boot = "boot-a";
    std::optional<HostWatchdogLedgerFacts> facts;
};

// The id is the one part that differs between frames, so it is how the tests recognise an alert in
// the outbox or on a message.
AgentAlertFrame frame(const std::string& id) {
    AgentAlertFrame f;
    f.id = id;
    f.kind = "codex";
    f.event = "needs_user";
    f.raisedAt = 4102444800;
    return f;
}

// A paired, sharing model over the fake alert service; connect() brings a phone in.
struct AlertHost : ModelHarness {
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<LedgerReporter> reporter = std::make_shared<LedgerReporter>();
    HostPair pair;

    // Paired through `server` when given (a TLS service, whose room can be removed).
    explicit AlertHost(bool alertsOn = false, std::optional<std::string> server = std::nullopt) {
        alerts->on = alertsOn;
        // The pair is saved before build(), so the model starts out paired. The member keeps a
        // copy whose tokens a test can compare; without a server it stays at its default value.
        if (server) {
            pair = HostPair::create(*server, "Desk", std::nullopt, h.wallNow());
            pair.paired = true;
            h.store->save(pair);
        } else {
            h.storePaired();
        }
        auto modelServices = services.make();
        // These two replace the journal versions from make(), so calls to alerts and the watchdog
        // do not appear in the journal.
        modelServices.agentAlerts = alerts;
        modelServices.watchdog = reporter;
        build(std::move(modelServices));
        listDisplays();
    }
    // This hides both build() overloads of the harness, so the call inside must name ModelHarness
    // or it would call itself.
    RemoteHostModel& build(HostModelServices modelServices) {
        ModelHarness::build(std::move(modelServices));
        return m();
    }
    // Takes the steps in the order a phone needs: register, route, open the session, connect
    // media. A failed ASSERT leaves this function but not the test that called it.
    void connect() {
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession();
        h.connectMedia(side);
        h.run();
        ASSERT_TRUE(h.c().connected());
        ASSERT_TRUE(m().active());
    }
    // The alert ids the capture-health messages carried, in order.
    std::vector<std::string> carried() {
        // Capture messages without an alert are skipped, so the list shows what reached the phone
        // and not how many tries it took.
        std::vector<std::string> out;
        for (const auto& packet : h.media().packets())
            if (packet.action.action == "capture" && packet.action.agentAlert) out.push_back(packet.action.agentAlert->id);
        return out;
    }
    // Counts capture messages with or without an alert. Compared before and after a delivery, this
    // gives the number of tries.
    std::size_t captureMessages() {
        std::size_t n = 0;
        for (const auto& packet : h.media().packets()) n += packet.action.action == "capture";
        return n;
    }
};

TEST(RemoteHostModelAgents, ALivePhoneGetsTheAlertOnTheCaptureMessage) {
    struct Case {
        const char* name;
        bool connect;
        bool refuseSends;
        bool windowScope;
        bool delivered;
        std::size_t attempts;  // capture messages the delivery sent
    };
    // While a window is shared the alert is held back from the message, so the delivery sends four
    // capture messages, none with the alert, and reports failure.
    const std::vector<Case> cases = {
        {"sent at the first try", true, false, false, true, 1},
        {"a failed send ends the session", true, true, false, false, 0},
        {"a window is shared: four sends without it", true, false, true, false, 4},
        {"no session", false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertHost t;
        if (c.connect) t.connect();
        if (c.windowScope) t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::window);
        // Taken after connecting and after the scope change, so messages sent by those steps are
        // not counted as tries. With 3 before and 7 after, the delivery made four.
        const std::size_t before = c.connect ? t.captureMessages() : 0;
        // Sends are refused only once the session is up, or connect() could not succeed. Without a
        // session the media is not touched.
        if (c.connect) t.h.media().refuseSends = c.refuseSends;
        EXPECT_EQ(t.alerts->deliverToPhone(frame("h_0123456789ab")), c.delivered);
        EXPECT_TRUE(t.m().agentAlertOutbox().empty()) << "a delivery leaves nothing behind";
        if (!c.connect) continue;
        EXPECT_EQ(t.captureMessages() - before, c.attempts);
        EXPECT_EQ(t.carried(), c.delivered ? std::vector<std::string>{"h_0123456789ab"} : std::vector<std::string>{});
    }
}

TEST(RemoteHostModelAgents, TheOutboxKeepsTheNewestFourAndTheyRideTheTicksInOrder) {
    AlertHost t;
    t.connect();
    // Queued while a window is shared, when alerts wait: a fifth pushes the oldest out.
    t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::window);
    // Five alerts for four places, so "a" is dropped. The quarter second after each one gives the
    // model time to send, which makes the empty carried() below mean that alerts really wait.
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        t.m().queueAgentAlert(frame(id));
        t.advance(0.25);
    }
    std::vector<std::string> queued;
    for (const auto& f : t.m().agentAlertOutbox()) queued.push_back(f.id);
    EXPECT_EQ(queued, (std::vector<std::string>{"b", "c", "d", "e"}));
    EXPECT_TRUE(t.carried().empty());
    t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::display);
    // One message carries at most one alert, so four capture messages go out within this second,
    // oldest alert first.
    t.advance(1.0);
    EXPECT_EQ(t.carried(), (std::vector<std::string>{"b", "c", "d", "e"}));
    EXPECT_TRUE(t.m().agentAlertOutbox().empty());
}

TEST(RemoteHostModelAgents, PushFollowsThePairingAndStopsWhileARemovalRuns) {
    AlertHost t(false, "wss://relay.example/signal");
    const HostPair& pair = t.pair;
    auto& a = *t.alerts;
    EXPECT_TRUE(a.hasPairedPhone());
    EXPECT_TRUE(a.canUsePush());
    // The identity hashes both tokens and the server address, joined by bars in this order.
    // Changing the order or the separator gives a different identity for the same pair.
    EXPECT_EQ(a.pushIdentity(),
              SecureRandom::digest(pair.hostToken + "|" + pair.invitation.token + "|" + pair.invitation.server));
    ASSERT_TRUE(t.m().agentPushPair());
    EXPECT_EQ(t.m().agentPushPair()->hostToken, pair.hostToken);
    ASSERT_EQ(a.pushes.size(), 1u);
    EXPECT_NE(a.pushes[0], nullptr) << "the HTTPS relay for the paired service";

    // A coordinator change with the same pair keeps the relay.
    t.m().setLocalOnly(true);
    // Local-only goes on and off again with the pair unchanged, so no second setPush() call may
    // follow.
    t.m().setLocalOnly(false);
    t.h.run();
    EXPECT_EQ(a.pushes.size(), 1u);

    // The fake remover holds the request until answer(), so the checks below see the model in the
    // middle of a removal. Push stops at once, though the pair remains until the answer comes.
    t.m().removeServerRoom();
    ASSERT_TRUE(t.m().serverRemovalBusy());
    EXPECT_FALSE(a.canUsePush());
    EXPECT_EQ(a.pushIdentity(), std::nullopt);
    EXPECT_TRUE(a.hasPairedPhone()) << "the pair is still here";

    // The removal confirmed: the pair goes and the relay with it at the next coordinator change.
    t.remover->answer(std::nullopt);
    // The answer carried no error, which counts as confirmed. This run lets the model drop the
    // pair and hand over a null relay as the second push.
    t.h.run();
    EXPECT_FALSE(a.hasPairedPhone());
    EXPECT_FALSE(t.m().agentPushPair());
    ASSERT_EQ(a.pushes.size(), 2u);
    EXPECT_EQ(a.pushes[1], nullptr) << "the declining relay";
}

TEST(RemoteHostModelAgents, TheBridgeStartsAtLaunchOnlyWhenAlertsAreOn) {
    for (const bool on : {false, true}) {
        // The constructor builds the model, so the launch is over when the count is read.
        AlertHost t(on);
        EXPECT_EQ(t.alerts->bridgeStarts, on ? 1 : 0) << on;
        EXPECT_EQ(t.m().viewState().agentAlerts, on);
    }
}

TEST(RemoteHostModelAgents, TheModelGoneAnswersQuietly) {
    AlertHost t;
    auto alerts = t.alerts;
    // The alert service outlives the model here. This host was paired, so hasPairedPhone() would
    // be true with the model in place; the calls below must find it gone and return false or
    // nothing.
    t.model.reset();
    EXPECT_FALSE(alerts->isPhoneLive());
    EXPECT_FALSE(alerts->hasPairedPhone());
    EXPECT_FALSE(alerts->deliverToPhone(frame("h_0123456789ab")));
    EXPECT_FALSE(alerts->canUsePush());
    EXPECT_EQ(alerts->pushIdentity(), std::nullopt);
    // There is no result to check: the call just has to return without a model behind it.
    alerts->record("nothing to write to");
}

TEST(RemoteHostModelAgents, TheHookSetupNamesTheInstalledScriptOrAPlaceholder) {
    AlertHost t;
    EXPECT_NE(t.m().agentHookSetup().find("Script: /path/to/morlane-notify\n"), std::string::npos);
    // Set after the model was built, so the next setup text shows that the script is looked up on
    // each request. The path appears in single quotes in the command.
    t.alerts->installed = "/home/ana/.local/share/Morlane/morlane-notify";
    const std::string text = t.m().agentHookSetup();
    EXPECT_NE(text.find("'/home/ana/.local/share/Morlane/morlane-notify' --agent codex"), std::string::npos) << text;
    t.m().copyAgentHookSetup();
    ASSERT_FALSE(t.clipboard->items.empty());
    EXPECT_EQ(toString(t.clipboard->items[0].data), text);
    EXPECT_EQ(t.m().events().entries().back().message, "Agent hook setup copied");
}

TEST(RemoteHostModelDiagnostics, TheReportReadsTheModelsFacts) {
    AlertHost t;
    t.m().countInput("scroll");
    t.m().countInput("click");
    t.m().countInput("scroll");
    auto s = t.m().diagnosticsSnapshot();
    ASSERT_TRUE(s.input);
    // The counts are listed by name and not by first use: scroll was counted first but comes after
    // click. Two scrolls and one click give "click=1 scroll=2".
    EXPECT_TRUE(s.input->ends_with(" host=[click=1 scroll=2]")) << *s.input;
    EXPECT_EQ(s.status, std::string(title(t.m().status())));
    EXPECT_EQ(s.automaticRecovery, "off") << "recovery off in the settings reads off";
    EXPECT_TRUE(s.phonePaired);
    // The two displays that listDisplays() answered with in the constructor.
    EXPECT_EQ(s.displayCount, 2);

    struct Case {
        const char* name;
        std::optional<std::string> ledgerBoot;
        std::int64_t relaunches;
    };
    // The last number is the expected result, not an input: the ledger holds 3 relaunches in all
    // three cases. They count when its boot equals the reporter's "boot-a"; otherwise the report
    // shows 0 and no last exit.
    for (const auto& c : {Case{"this boot", "boot-a", 3}, Case{"an earlier boot", "boot-b", 0}, Case{"no boot", std::nullopt, 0}}) {
        SCOPED_TRACE(c.name);
        t.reporter->facts = HostWatchdogLedgerFacts{c.ledgerBoot, 3, "hang", 100.0, std::nullopt};
        s = t.m().diagnosticsSnapshot();
        EXPECT_EQ(s.watchdogRelaunchesThisBoot, c.relaunches);
        EXPECT_EQ(s.watchdogLastExit.has_value(), c.relaunches > 0);
    }

    // A session's duration while it runs, then the last one's.
    t.connect();
    t.advance(5);
    s = t.m().diagnosticsSnapshot();
    EXPECT_EQ(s.sessionsThisLaunch, 1);
    ASSERT_TRUE(s.lastSessionDuration);
    EXPECT_NEAR(*s.lastSessionDuration, 5.0, 0.01);
    t.h.c().peerDisconnected();
    t.h.run();
    // Ten more seconds pass after the session ended. If its clock were still running, the next
    // check would read about 15 and not 5.
    t.advance(10);
    ASSERT_NE(t.m().sessionState(), RemoteHostModel::SessionState::picture);
    // A missing duration becomes -1 here, which fails the check instead of reading an empty
    // optional.
    EXPECT_NEAR(t.m().diagnosticsSnapshot().lastSessionDuration.value_or(-1), 5.0, 0.01) << "the last session's";
    t.m().copyDiagnostics();
    EXPECT_EQ(t.m().events().entries().back().message, "Diagnostics copied");
    // The input counts from the start of the test are still in the copied report after a session
    // has come and gone.
    const std::string report = toString(t.clipboard->items.at(0).data);
    EXPECT_NE(report.find("host=[click=1 scroll=2]"), std::string::npos) << report;
}

}  // namespace
}  // namespace morlane::testing
