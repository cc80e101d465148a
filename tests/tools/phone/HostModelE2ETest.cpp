// The development host as a front over the host model: the pairing code copied to the clipboard
// (read back with xclip), a timed pause measured in the relay's own event log, quitting on
// SIGTERM with the pairing kept, and a network change that ends a long back-off at once.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* kHost = "tools/devtool/morlane-devtool";
constexpr const char* kPhone = "tools/phone/morlane-phone";

// xclip's answer for the clipboard of `x` in `target`, or nothing when it fails.
std::optional<std::string> clipboard(const testing::PrivateXServer& x, const std::string& target) {
    int status = 0;
    std::string out = x.run("xclip -selection clipboard -t '" + target + "' -o", &status);
    if (status != 0) return std::nullopt;
    return out;
}

// The monotonic times of the relay's "accepted" events.
std::vector<double> acceptedAt(const std::string& eventLog) {
    std::vector<double> out;
    std::ifstream file(eventLog);
    for (std::string line; std::getline(file, line);) {
        const Json json = parseJson(line);
        if (json.at("event") == "accepted") out.push_back(json.at("at").get<double>());
    }
    return out;
}

double monotonicNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class HostModelE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        trust_ = std::make_unique<HostTrustLease>();
        ASSERT_TRUE(trust_->held());
    }

    // The host on a display of its own, so that no other test's clipboard meets this one's.
    std::unique_ptr<JsonLineProcess> startHost() {
        return std::make_unique<JsonLineProcess>(
            kHost,
            std::vector<std::string>{"host", "--relay", relay.signalUrl(), "--ca", certs.path("ca.pem"), "--name", "Desk",
                                     "--display", x.display()},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("host").toStdString()}});
    }

    // Pairs a phone with the host that shows `code`.
    void pairPhone(JsonLineProcess& host, const std::string& code) {
        JsonLineProcess phone(kPhone, {"pair", "--code", code, "--name", "Ana's phone", "--ca", certs.path("ca.pem")},
                              {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
        const auto hostCode = host.waitFor("comparison");
        const auto phoneCode = phone.waitFor("comparison");
        ASSERT_TRUE(hostCode && phoneCode) << host.transcript() << phone.transcript();
        EXPECT_EQ(hostCode->at("code"), phoneCode->at("code"));
        host.write("approve");
        ASSERT_EQ(phone.waitForExit(), 0) << phone.transcript();
        ASSERT_TRUE(host.waitFor("paired")) << host.transcript();
    }

    // A host paired with a phone and registered again with the new trust, as `host`. Use with
    // ASSERT_NO_FATAL_FAILURE.
    void pairedHost(std::unique_ptr<JsonLineProcess>& host) {
        host = startHost();
        const auto shown = host->waitFor("pairing");
        ASSERT_TRUE(shown) << host->transcript();
        pairPhone(*host, shown->at("code").get<std::string>());
        ASSERT_TRUE(host->waitFor("registered")) << host->transcript();
    }

    testing::PrivateXServer x{640, 480};
    QTemporaryDir folder;
    const TestCertificates& certs = TestCertificates::shared();
    const std::string eventLog = folder.filePath("relay-events.jsonl").toStdString();
    RelayProcess relay{{"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key"), "--event-log", eventLog}};

private:
    std::unique_ptr<HostTrustLease> trust_;
};

TEST_F(HostModelE2ETest, TheCopiedCodeIsMarkedAsASecret) {
    auto host = startHost();
    const auto shown = host->waitFor("pairing");
    ASSERT_TRUE(shown) << host->transcript();
    host->write("copy-code");
    std::optional<std::string> targets;
    for (int attempt = 0; attempt < 100; ++attempt) {
        targets = clipboard(x, "TARGETS");
        if (targets && targets->find("x-kde-passwordManagerHint") != std::string::npos) break;
        host->waitFor("never", {}, 100ms);  // the host hands the clipboard over on its own loop
    }
    ASSERT_TRUE(targets);
    for (const char* marker : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType"})
        EXPECT_NE(targets->find(marker), std::string::npos) << marker << " in " << *targets;
    EXPECT_EQ(clipboard(x, "x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(clipboard(x, "UTF8_STRING"), shown->at("code").get<std::string>());
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

TEST_F(HostModelE2ETest, PairAgainOnAPairedHost) {
    auto host = startHost();
    const auto first = host->waitFor("pairing");
    ASSERT_TRUE(first) << host->transcript();
    pairPhone(*host, first->at("code").get<std::string>());
    host->write("pair");
    const auto second = host->waitFor("pairing");
    ASSERT_TRUE(second) << host->transcript();
    EXPECT_NE(second->at("code"), first->at("code"));
    pairPhone(*host, second->at("code").get<std::string>());
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

TEST_F(HostModelE2ETest, ATimedPauseEndsOnTimeAndSigtermKeepsThePairing) {
    std::unique_ptr<JsonLineProcess> host;
    ASSERT_NO_FATAL_FAILURE(pairedHost(host));

    const double pausedAt = monotonicNow();
    host->write("pause 3");
    ASSERT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Stop Sharing"; })) << host->transcript();
    ASSERT_TRUE(host->waitFor("registered", {}, 30s)) << host->transcript();
    const auto accepted = acceptedAt(eventLog);
    ASSERT_FALSE(accepted.empty());
    const double gap = accepted.back() - pausedAt;
    EXPECT_GE(gap, 3.0);
    EXPECT_LE(gap, 3.5);

    host->terminate();
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
    host = startHost();
    EXPECT_TRUE(host->waitFor("paired", [](const Json& l) { return l.at("restored") == true; })) << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Removing the room: the relay confirms over HTTPS, the pair is forgotten here, and the next
// launch offers a new code instead of restoring the pairing.
TEST_F(HostModelE2ETest, RemovingTheRoomForgetsThePair) {
    std::unique_ptr<JsonLineProcess> host;
    ASSERT_NO_FATAL_FAILURE(pairedHost(host));

    host->write("remove-room");
    const auto done = host->waitFor("removal", [](const Json& l) { return l.at("busy") == false && l.at("message").is_string(); }, 30s);
    ASSERT_TRUE(done) << host->transcript();
    EXPECT_EQ(done->at("pending"), false) << done->dump();
    EXPECT_EQ(done->at("message").get<std::string>().rfind("The service confirmed", 0), 0u) << done->dump();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();

    host = startHost();
    EXPECT_TRUE(host->waitFor("pairing")) << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// With the relay gone the removal stays pending across a restart with sharing off; cancelling
// it keeps the pair.
TEST_F(HostModelE2ETest, ACancelledRemovalKeepsThePair) {
    std::unique_ptr<JsonLineProcess> host;
    ASSERT_NO_FATAL_FAILURE(pairedHost(host));
    relay.kill();

    host->write("remove-room");
    const auto failed = host->waitFor("removal", [](const Json& l) { return l.at("busy") == false && l.at("pending") == true; }, 30s);
    ASSERT_TRUE(failed) << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();

    host = startHost();
    ASSERT_TRUE(host->waitFor("removal", [](const Json& l) { return l.at("pending") == true; })) << host->transcript();
    host->write("state");
    const auto state = host->waitFor("state");
    ASSERT_TRUE(state) << host->transcript();
    EXPECT_EQ(state->at("status"), "paused") << state->dump();
    host->write("cancel-removal");
    EXPECT_TRUE(host->waitFor("removal", [](const Json& l) { return l.at("pending") == false; })) << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();

    host = startHost();
    EXPECT_TRUE(host->waitFor("paired", [](const Json& l) { return l.at("restored") == true; })) << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The relay goes away long enough for the host's retries to back off to 16 s; when it is back and
// an interface with an address appears, the host registers again within a second instead of
// waiting out the back-off.
TEST_F(HostModelE2ETest, TheStateLineFollowsPairingAndSharing) {
    auto host = startHost();
    const auto shown = host->waitFor("pairing");
    ASSERT_TRUE(shown) << host->transcript();
    const auto state = [&] {
        host->write("state");
        const auto line = host->waitFor("state");
        return line ? *line : Json();
    };
    Json s = state();
    ASSERT_TRUE(s.is_object()) << host->transcript();
    EXPECT_EQ(s.at("status"), "pairing");
    EXPECT_EQ(s.at("pairing").at("state"), "showingCode");
    EXPECT_EQ(s.at("pairing").at("code"), shown->at("code"));
    EXPECT_EQ(s.at("macName"), "Desk");
    EXPECT_EQ(s.at("hasPairedPhone"), false);

    pairPhone(*host, shown->at("code").get<std::string>());
    // The paired host registers its room again: ready once the service took it.
    for (int attempt = 0; attempt < 200; ++attempt) {
        s = state();
        if (s.value("status", "") == "ready") break;
        host->waitFor("never", {}, 100ms);
    }
    EXPECT_EQ(s.at("status"), "ready") << s.dump();
    EXPECT_EQ(s.at("statusTitle"), "Ready");
    EXPECT_EQ(s.at("hasPairedPhone"), true);
    EXPECT_EQ(s.at("setupStep"), "done");

    host->write("stop-sharing");  // lines are taken in order: the next state reads the stop
    EXPECT_EQ(state().at("status"), "paused");
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

TEST(HostModelNetworkE2ETest, ANetworkChangeEndsTheBackOffAtOnce) {
    const char* display = std::getenv("MORLANE_TEST_DISPLAY");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || display == nullptr)
        GTEST_SKIP() << "needs the session bus, keyring and display (scripts/with-services)";
    if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
    HostTrustLease trust;
    ASSERT_TRUE(trust.held());
    const TestCertificates& certs = TestCertificates::shared();
    QTemporaryDir folder;
    const std::string eventLog = folder.filePath("relay-events.jsonl").toStdString();
    test::NamespaceLab lab;
    const std::string ns = lab.add("m");
    const std::vector<std::string> relayArguments{"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key"),
                                                  "--event-log", eventLog};
    const auto startRelay = [&](quint16 port) {
        test::InNetwork inside(ns);
        EXPECT_TRUE(inside.entered());
        return std::make_unique<RelayProcess>(relayArguments, port);
    };
    auto relay = startRelay(0);
    const quint16 port = relay->port();
    const std::vector<std::string> launcher{"ip", "netns", "exec", ns};
    JsonLineProcess host(kHost,
                         {"host", "--relay", relay->signalUrl(), "--ca", certs.path("ca.pem"), "--name", "Desk", "--display", display},
                         {{"XDG_DATA_HOME", folder.filePath("host").toStdString()}}, launcher);
    const auto shown = host.waitFor("pairing");
    ASSERT_TRUE(shown) << host.transcript();
    {
        JsonLineProcess phone(kPhone, {"pair", "--code", shown->at("code").get<std::string>(), "--ca", certs.path("ca.pem")},
                              {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}}, launcher);
        ASSERT_TRUE(host.waitFor("comparison")) << host.transcript() << phone.transcript();
        host.write("approve");
        ASSERT_EQ(phone.waitForExit(), 0) << phone.transcript();
    }
    ASSERT_TRUE(host.waitFor("paired")) << host.transcript();

    relay->kill();
    relay.reset();
    // Retries wait 0.5, 1, 2, 4 and 8 s; after the sixth loss the next one is 16 s away.
    ASSERT_TRUE(host.waitFor("reconnecting", [](const Json& l) { return l.at("retry").get<int>() >= 6; }, 60s))
        << host.transcript();
    relay = startRelay(port);
    while (host.waitFor("registered", {}, 0ms)) {
    }
    const double changedAt = monotonicNow();
    ASSERT_TRUE(lab.run(ns, "ip link add morlane0 type veth peer name morlane1 && ip addr add 10.77.0.1/24 dev morlane0 && "
                               "ip link set morlane1 up && ip link set morlane0 up"));
    ASSERT_TRUE(host.waitFor("registered", {}, 10s)) << host.transcript();
    const auto accepted = acceptedAt(eventLog);
    ASSERT_FALSE(accepted.empty());
    EXPECT_GT(accepted.back(), changedAt);
    EXPECT_LE(accepted.back() - changedAt, 1.0);
    host.write("quit");
    EXPECT_EQ(host.waitForExit(), 0) << host.transcript();
}

}  // namespace
}  // namespace morlane::testsupport
