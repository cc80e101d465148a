// Couch mode over the local-network route: the development host in one network namespace with
// its own Avahi daemon, the phone simulator in another, joined by a veth pair. The phone steers
// the desktop without a picture (xinput's raw events are the referee), loses couch health when its
// heartbeats stop, and switches to the picture on the same connection.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Support/CommandSupport.hpp"
#include "PhoneHostFixture.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* kHostAddress = "10.79.3.1";
constexpr const char* kPhoneAddress = "10.79.3.2";

class PhoneCouchLanE2ETest : public LanPhoneHostTest {
protected:
    PhoneCouchLanE2ETest() : LanPhoneHostTest("couch", kHostAddress, kPhoneAddress, {{"XDG_SESSION_ID", "couch9"}}) {}

    void TearDown() override {
        if (logindPid_ > 0) ::kill(logindPid_, SIGTERM);
        LanPhoneHostTest::TearDown();
    }

    // python3-dbusmock's logind on the host's system bus, with the host's login session (active,
    // unlocked): couch health reads it.
    bool startLogind() {
        logindPid_ = startSessionLogind(hostAvahi_->bus, "couch9");
        return logindPid_ > 0;
    }

    // A phone paired through the relay in the host's namespace; then the host again on the local
    // network with logind's session, as `host`. Use with ASSERT_NO_FATAL_FAILURE.
    void pairedLanHost(std::unique_ptr<JsonLineProcess>& host) {
        ASSERT_NO_FATAL_FAILURE(pairThroughRelay());
        ASSERT_TRUE(startLogind());
        host = startHost(relay_->signalUrl(), {"--lan"});
        ASSERT_TRUE(host->waitFor("registered", {}, 60s)) << host->transcript();
    }

    pid_t logindPid_ = -1;
};

TEST_F(PhoneCouchLanE2ETest, CouchSteersWithoutAPictureAndSwitchesToThePicture) {
    std::unique_ptr<JsonLineProcess> host;
    ASSERT_NO_FATAL_FAILURE(pairedLanHost(host));

    // The desktop's raw input while the phone steers.
    const std::string events = folder_.filePath("xi2.txt").toStdString();
    const std::string watch = "DISPLAY=" + display_ + " timeout 60 xinput test-xi2 --root > '" + events + "' 2>&1 &";
    ASSERT_EQ(std::system(watch.c_str()), 0);
    std::this_thread::sleep_for(500ms);

    const std::string script = folder_.filePath("couch.jsonl").toStdString();
    std::ofstream(script) << R"({"action":"moveTo","x":300,"y":200})" << "\n"
                          << R"({"action":"click","x":300,"y":200})" << "\n"
                          << R"({"wait":1})" << "\n"
                          << R"({"heartbeats":false})" << "\n"
                          << R"({"wait":2})" << "\n"
                          << R"({"heartbeats":true})" << "\n"
                          << R"({"wait":1.5})" << "\n"
                          << R"({"action":"mode","mode":"picture"})" << "\n";
    std::unique_ptr<JsonLineProcess> phone;
    std::string earlier;
    std::optional<Json> couch;
    const auto isCapture = [](const Json& l) { return l.at("action").at("action") == "capture"; };
    for (int attempt = 0; attempt < 2 && !couch; ++attempt) {
        if (phone) {
            earlier += phone->transcript() + "\n---\n";
            phone->kill();
        }
        phone = startPhone({"session", "--lan", "--mode", "couch", "--heartbeat-ms", "100", "--script", script}, true);
        couch = phone->waitFor("control", isCapture, 90s);
    }
    ASSERT_TRUE(couch) << earlier << phone->transcript() << host->transcript();
    EXPECT_EQ(couch->at("action").value("mode", ""), "couch");
    // The couch panel tells the person at the computer (it shows for 3 s).
    const std::string panel = "DISPLAY=" + display_ + " xwininfo -name 'Morlane Couch mode' 2>&1";
    EXPECT_NE(testing::runCommand(panel).find("IsViewable"), std::string::npos) << testing::runCommand(panel);
    ASSERT_TRUE(phone->waitFor("heartbeats", [](const Json& l) { return l.at("running") == true; }, 30s))
        << phone->transcript() << host->transcript();
    ASSERT_TRUE(phone->waitFor("frame", {}, 20s)) << phone->transcript() << host->transcript();
    EXPECT_EQ(testing::runCommand(panel).find("IsViewable"), std::string::npos) << "the picture hides the panel";

    const auto& lines = phone->lines();
    double stoppedAt = 0, restartedAt = 0, modeSentAt = 0;
    for (const auto& line : lines) {
        if (line.value("event", "") == "heartbeats") (line.at("running") == false ? stoppedAt : restartedAt) = line.at("atMs").get<double>();
        if (line.value("event", "") == "sent" && line.at("action") == "mode") modeSentAt = line.at("sentMs").get<double>();
    }
    bool unhealthyInTime = false, healthyBefore = false;
    int framesBeforeMode = 0;
    for (const auto& line : lines) {
        const std::string event = line.value("event", "");
        if (event == "frame" && line.at("decodedMs").get<double>() < modeSentAt) framesBeforeMode += 1;
        if (event == "control" && line.at("action").at("action") == "geometry") {
            EXPECT_GT(line.at("action").at("x").get<double>(), 0.0);
        }
        if (event != "control" || !isCapture(line) || line.at("action").value("mode", "") != "couch") continue;
        const double at = line.at("receivedMs").get<double>();
        if (at < stoppedAt && line.at("action").at("x") == 1.0) healthyBefore = true;
        if (at > stoppedAt && at < stoppedAt + 1000 && line.at("action").at("x") == 0.0) unhealthyInTime = true;
    }
    EXPECT_TRUE(healthyBefore) << "healthy while heartbeats came";
    EXPECT_TRUE(unhealthyInTime) << "within 1 s of the last heartbeat the couch reports x 0";
    EXPECT_EQ(framesBeforeMode, 0) << "no picture in couch mode";

    const auto posted = host->waitFor("input", [](const Json& l) { return l.at("action") == "click"; }, 10s);
    ASSERT_TRUE(posted) << host->transcript();
    EXPECT_EQ(posted->at("accepted"), true);
    std::ifstream file(events);
    std::stringstream raw;
    raw << file.rdbuf();
    EXPECT_NE(raw.str().find("(RawMotion)"), std::string::npos) << raw.str().substr(0, 2000);
    EXPECT_NE(raw.str().find("(RawButtonPress)"), std::string::npos) << raw.str().substr(0, 2000);
    // The session began in couch mode: it counts, and it has lasted seconds, not decades.
    host->write("diagnostics");
    const auto diagnostics = host->waitFor("diagnostics", {}, 20s);
    ASSERT_TRUE(diagnostics) << host->transcript();
    const std::string report = diagnostics->at("report").get<std::string>();
    EXPECT_NE(report.find("Sessions since launch: 1\n"), std::string::npos) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(Last session length: (\d+m )?\d+s\n)"))) << report;
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

// With the session locked (logind's LockedHint), the phone's moves no longer move the pointer.
TEST_F(PhoneCouchLanE2ETest, ALockedSessionStopsTheSteering) {
    std::unique_ptr<JsonLineProcess> host;
    ASSERT_NO_FATAL_FAILURE(pairedLanHost(host));
    const auto healthy = [](const Json& l) {
        return l.at("action").at("action") == "capture" && l.at("action").value("mode", "") == "couch" &&
               l.at("action").at("x") == 1.0;
    };
    std::unique_ptr<JsonLineProcess> phone;
    std::optional<Json> steering;
    for (int attempt = 0; attempt < 2 && !steering; ++attempt) {
        if (phone) phone->kill();
        phone = startPhone({"session", "--lan", "--mode", "couch", "--heartbeat-ms", "100", "--script", "-", "--seconds", "60"},
                           true);
        steering = phone->waitFor("control", healthy, 90s);
    }
    ASSERT_TRUE(steering) << phone->transcript() << host->transcript();
    const std::string where = "DISPLAY=" + display_ + " xdotool getmouselocation";
    const auto pointerAt = [&](const std::string& xy) {
        return eventually([&] { return testing::runCommand(where).rfind(xy, 0) == 0; }, 10s, 100ms);
    };
    phone->write(R"({"action":"moveTo","x":111,"y":99})");
    EXPECT_TRUE(pointerAt("x:111 y:99 ")) << testing::runCommand(where) << phone->transcript();

    ASSERT_EQ(testing::runCommand("gdbus call --address '" + hostAvahi_->bus +
                                  "' --dest org.freedesktop.login1 --object-path /org/freedesktop/login1/session/couch9 "
                                  "--method org.freedesktop.login1.Session.SetLockedHint true >/dev/null && echo y"),
              "y\n");
    ASSERT_TRUE(host->waitFor("event", [](const Json& l) { return l.value("message", "") == "Sharing paused: locked"; }, 20s))
        << host->transcript();
    // The host ends the session 0.2 s after the lock; a move sent at once, before that end, must not
    // reach the locked screen either.
    const std::string beforeMove = testing::runCommand(where);
    phone->write(R"({"action":"moveTo","x":300,"y":250})");
    // Nothing to wait for when nothing may happen: the move had two seconds to arrive.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(testing::runCommand(where).rfind("x:111 y:99 ", 0), 0u)
        << "before: " << beforeMove << " after: " << testing::runCommand(where) << "\nPHONE\n" << phone->transcript();
    phone->kill();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
