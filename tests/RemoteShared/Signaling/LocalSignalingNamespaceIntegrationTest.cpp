#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "Foundation/Defaults.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Net/QtLocalStreamNetwork.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"
#include "Support/NamespaceLabSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::NamespaceLab;

const std::string kKeyHex(64, '3');
const std::string kRoom(64, 'a');
const std::string kHostID(64, 'd');
const std::string kOwnerPairID(64, 'e');
const std::string kServiceName = "Morlane Lab Desk";
// How long a step may take before the test gives up on it: the processes start, resolve and
// speak in well under a second on an idle machine, but a loaded two-core one may take several.
constexpr auto kPatience = 30s;

PairInvitation labInvitation() {
    PairInvitation i;
    i.version = 1;
    i.server = "wss://relay.example/signal";
    i.room = kRoom;
    i.token = std::string(64, 'b');
    i.key = hexDecode(kKeyHex).value();
    i.expires = PairInvitation::distantFuture;
    i.name = "Lab Desk";
    i.durableHostID = kHostID;
    i.ownerPairID = kOwnerPairID;
    i.localServiceName = kServiceName;
    return i;
}

using test::LabChild;
const auto say = LabChild::say;

// Hands the transport's log lines to the parent test as "LAB log <line>".
class SayingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override {
        if (record.category == "localsignaling") say("log " + record.message);
    }
};

// The host, run inside the test's namespace with its own Avahi daemon.
TEST(LocalSignalingInNamespace, DISABLED_Host) {
    LabChild child("lab-host");
    QCoreApplication& app = child.app();
    QtMainExecutor& main = child.main();
    Log::setSink(std::make_shared<SayingLogSink>());
    MemoryDefaults defaults;
    if (const char* legacy = std::getenv("MORLANE_LAB_LEGACY_TIMEOUT"); legacy != nullptr && std::string(legacy) == "1") {
        defaults.set(std::string(LocalSignalingTransport::kLegacyTimeoutKey), true);
    }
    auto transport = std::make_shared<LocalSignalingTransport>(defaults, main, Clock::system(),
                                                               QtLocalStreamNetwork::shared());
    transport->onMessage = [&](const RelayMessage& m) {
        say("message " + m.type + (m.payload ? ":" + *m.payload : ""));
        if (m.type == "signal") {
            RelayMessage reply;
            reply.type = "signal";
            reply.payload = "hello from host";
            transport->send(reply);
        }
    };
    transport->onAuthenticatedLocalSignaling = [&](const LocalOwnerChallenge&) { say("auth"); };
    // Like the session coordinator, start listening again after a loss.
    transport->onClose = [&] {
        say("close " + transport->lastCloseReason().value_or(""));
        main.post([&] { transport->connect(labInvitation(), std::string(64, 'f'), {"renew.1", "route.1"}); });
    };
    transport->connect(labInvitation(), std::string(64, 'f'), {"renew.1", "route.1"});
    QTimer::singleShot(std::atoi(std::getenv("MORLANE_LAB_SECONDS")) * 1000, &app, [&] {
        say("last-reason " + transport->lastCloseReason().value_or("none"));
        transport->close();
        app.quit();
    });
    app.exec();
}

// The phone role of the same transport: finds the host through Avahi, passes admission and
// exchanges one signal each way.
TEST(LocalSignalingInNamespace, DISABLED_Phone) {
    LabChild child("lab-phone");
    QCoreApplication& app = child.app();
    QtMainExecutor& main = child.main();
    MemoryDefaults defaults;
    auto transport = std::make_shared<LocalSignalingTransport>(defaults, main, Clock::system(),
                                                               QtLocalStreamNetwork::shared());
    transport->onMessage = [&](const RelayMessage& m) {
        say("message " + m.type + (m.payload ? ":" + *m.payload : ""));
        if (m.type == "peer") {
            RelayMessage hello;
            hello.type = "signal";
            hello.payload = "hello from the phone role";
            transport->send(hello);
        }
        if (m.type == "signal") app.quit();
    };
    transport->onAuthenticatedLocalSignaling = [&](const LocalOwnerChallenge&) { say("auth"); };
    transport->onClose = [&] {
        say("close " + transport->lastCloseReason().value_or(""));
        app.quit();
    };
    transport->connect(labInvitation(), std::nullopt, {});
    QTimer::singleShot(std::chrono::milliseconds(kPatience).count(), &app, [&] { app.quit(); });
    app.exec();
    transport->close();
}

class LocalSignalingNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        if (auto reason = test::NamespaceAvahi::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        lab = std::make_unique<NamespaceLab>();
    }
    void TearDown() override { lab.reset(); }

    std::string startAvahi(const std::string& ns, const std::string& interface) {
        const auto* daemon = lab->startAvahi(ns, interface);
        EXPECT_TRUE(daemon);
        return daemon ? daemon->bus : std::string();
    }

    std::unique_ptr<ChildProcess> phone(const std::string& ns, const std::string& address, const std::string& port,
                                        bool silent) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, "/usr/bin/python3",
                                         MORLANE_SOURCE_DIR "/tests/RemoteShared/Signaling/lan_phone.py",
                                         "--host", address, "--port", port, "--key", kKeyHex, "--room", kRoom,
                                         "--host-id", kHostID, "--owner-pair-id", kOwnerPairID};
        if (silent) argv.push_back("--silent");
        return std::make_unique<ChildProcess>(argv);
    }

    // The host closed the Python phone's connection; its own read time-out (30 s) does not count.
    static bool closedByHost(ChildProcess& phone) {
        const auto line = phone.waitForLine("{\"event\": \"closed-by-host\"", kPatience);
        return line && parseJson(*line).value("error", "") != "timed out";
    }

    // The independent referee: avahi-browse in namespace `ns` resolves the service; its fields,
    // on a port other than `notPort`.
    std::optional<std::vector<std::string>> browse(const std::string& ns, const std::string& bus,
                                                   const std::string& notPort) {
        std::optional<std::vector<std::string>> found;
        for (int attempt = 0; attempt < 20 && !found; ++attempt) {
            ChildProcess browser({"ip", "netns", "exec", ns, "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "avahi-browse",
                                  "-rtp", "_morlane._tcp"});
            while (auto line = browser.waitForLine("=", 5s)) {
                std::vector<std::string> fields;
                std::string field;
                for (char c : *line + ";") {
                    if (c == ';') {
                        fields.push_back(field);
                        field.clear();
                    } else {
                        field += c;
                    }
                }
                if (fields.size() >= 10 && fields[3] == "Morlane\\032Lab\\032Desk" && fields[8] != notPort) {
                    found = fields;
                }
            }
            if (!found) std::this_thread::sleep_for(500ms);
        }
        return found;
    }

    std::unique_ptr<NamespaceLab> lab;
};

TEST_F(LocalSignalingNamespaceTest, AdvertisedHostAdmitsItsPhoneDropsSilenceAndRefusesLoopback) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vA", "10.79.0.1/24", b, "vB", "10.79.0.2/24"));
    const std::string busA = startAvahi(a, "vA");
    const std::string busB = startAvahi(b, "vB");
    std::this_thread::sleep_for(1500ms);  // the daemons announce their host names first

    ChildProcess host(NamespaceLab::childTest(a, "LocalSignalingInNamespace.DISABLED_Host",
                                              {{"DBUS_SYSTEM_BUS_ADDRESS", busA}, {"MORLANE_LAB_SECONDS", "180"}}));
    ASSERT_TRUE(host.waitForLine("LAB message registered", kPatience));

    const auto record = browse(b, busB, "");
    ASSERT_TRUE(record) << "the service was not seen";
    EXPECT_EQ((*record)[4], "_morlane._tcp");
    EXPECT_EQ((*record)[5], "local");
    EXPECT_EQ((*record)[7], "10.79.0.1");
    EXPECT_EQ((*record)[9], "");  // no TXT entries
    const std::string port = (*record)[8];

    // A connection over loopback is refused at once.
    auto loopback = phone(a, "127.0.0.1", port, true);
    EXPECT_TRUE(closedByHost(*loopback));

    // A silent peer is dropped after the admission time-out; the host keeps listening.
    auto silent = phone(b, "10.79.0.1", port, true);
    EXPECT_TRUE(silent->waitForLine("{\"event\": \"connected\"", kPatience));
    const auto silentStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByHost(*silent));
    EXPECT_GE(std::chrono::steady_clock::now() - silentStart, 2500ms);

    // The owner's phone: challenge, proof, acknowledgement, then signals both ways.
    auto owner = phone(b, "10.79.0.1", port, false);
    ASSERT_TRUE(owner->waitForLine("{\"event\": \"signal\"", kPatience));
    bool acknowledged = false;
    for (const auto& e : owner->jsonOutput()) {
        if (e["event"] == "ack") acknowledged = e["ok"] == true;
        if (e["event"] == "signal") {
            EXPECT_EQ(e["kind"], "localSignal");
            EXPECT_EQ(e["sequence"], 1);
            EXPECT_EQ(e["payload"], "hello from host");
        }
        EXPECT_NE(e["event"], "error") << e.dump();
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_TRUE(host.waitForLine("LAB auth", kPatience));
    EXPECT_TRUE(host.waitForLine("LAB message ice", kPatience));
    EXPECT_TRUE(host.waitForLine("LAB message peer", kPatience));
    EXPECT_TRUE(host.waitForLine("LAB message signal:hello from phone", kPatience));

    // The phone role of the shared code finds the host by its service name once the host
    // listens again after the Python phone left.
    EXPECT_TRUE(host.waitForLine("LAB close Local signaling read failed", kPatience));
    ASSERT_TRUE(host.waitForLine("LAB message registered", kPatience));
    ASSERT_TRUE(browse(b, busB, port)) << "the new listener was not advertised";
    ChildProcess phoneRole(
        NamespaceLab::childTest(b, "LocalSignalingInNamespace.DISABLED_Phone", {{"DBUS_SYSTEM_BUS_ADDRESS", busB}}));
    EXPECT_TRUE(phoneRole.waitForLine("LAB auth", kPatience));
    EXPECT_TRUE(phoneRole.waitForLine("LAB message registered", kPatience));
    EXPECT_TRUE(phoneRole.waitForLine("LAB message ice", kPatience));
    EXPECT_TRUE(phoneRole.waitForLine("LAB message peer", kPatience));
    EXPECT_TRUE(phoneRole.waitForLine("LAB message signal:hello from host", kPatience));
    EXPECT_TRUE(host.waitForLine("LAB message signal:hello from the phone role", kPatience));
}

TEST_F(LocalSignalingNamespaceTest, SquattersCannotKeepThePhoneOutAndEarlyBytesAreRead) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vA", "10.79.0.1/24", b, "vB", "10.79.0.2/24"));
    for (int i = 3; i <= 6; ++i) ASSERT_TRUE(lab->run(b, "ip addr add 10.79.0." + std::to_string(i) + "/24 dev vB"));
    const std::string busA = startAvahi(a, "vA");
    const std::string busB = startAvahi(b, "vB");
    // Twenty seconds of admission time: a connection the host did not read is told apart from
    // one it refused at once, however loaded the machine.
    ChildProcess host(NamespaceLab::childTest(a, "LocalSignalingInNamespace.DISABLED_Host",
                                              {{"DBUS_SYSTEM_BUS_ADDRESS", busA},
                                               {"MORLANE_LAB_SECONDS", "180"},
                                               {"MORLANE_LAB_LEGACY_TIMEOUT", "1"}}));
    ASSERT_TRUE(host.waitForLine("LAB message registered", kPatience));
    const auto record = browse(b, busB, "");
    ASSERT_TRUE(record) << "the service was not seen";
    const std::string port = (*record)[8];
    auto crowd = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"ip", "netns", "exec", b, "/usr/bin/python3",
                                         MORLANE_SOURCE_DIR "/tests/RemoteShared/Signaling/lan_crowd.py",
                                         "--host", "10.79.0.1", "--port", port};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv);
    };

    // Bytes sent the moment a connection is made are read: a header announcing no payload
    // ends each connection at once instead of waiting for the admission time-out.
    auto early = crowd({"early", "--bind", "10.79.0.2", "--count", "10", "--wait", "10"});
    ASSERT_TRUE(early->finish(std::chrono::seconds(150))) << "the early-bytes client did not finish";
    int closed = 0;
    for (const auto& e : early->jsonOutput()) {
        EXPECT_NE(e["event"], "open") << "a connection whose first bytes came early was left waiting";
        closed += e["event"] == "closed" ? 1 : 0;
    }
    EXPECT_EQ(closed, 10);

    // Four addresses each hold two silent connections and open another every second; the
    // owner's phone connects meanwhile and is admitted in place of the oldest of them.
    auto squat = crowd({"squat", "--bind", "10.79.0.3", "--bind", "10.79.0.4", "--bind", "10.79.0.5", "--bind",
                        "10.79.0.6", "--seconds", "60"});
    ASSERT_TRUE(squat->waitForLine("{\"event\": \"squatting\"", kPatience)) << "the squatters did not get their places";
    auto owner = phone(b, "10.79.0.1", port, false);
    ASSERT_TRUE(owner->waitForLine("{\"event\": \"connected\"", kPatience));
    const auto connected = std::chrono::steady_clock::now();
    const auto ack = owner->waitForLine("{\"event\": \"ack\"", kPatience);
    ASSERT_TRUE(ack) << "the owner's phone was not admitted while the squatters held every place";
    EXPECT_EQ(parseJson(*ack)["ok"], true);
    std::cout << "admitted " << std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count()
              << " s after connecting\n";
    EXPECT_TRUE(host.waitForLine("LAB log 8 admissions in progress: the oldest from", kPatience));
    EXPECT_TRUE(host.waitForLine("LAB auth", kPatience));
}

}  // namespace
}  // namespace morlane
