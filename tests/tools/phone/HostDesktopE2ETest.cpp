// The development host on a desktop of its own: a private Xvfb (-noreset, so xrandr --setmonitor
// reaches Qt's screens), a private system bus with logind imitated by python3-dbusmock and one
// session of ours on it, the relay with its event log, and the phone simulator. jq reads the
// settings file, xset drives the screen saver and xrandr the monitors.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "PhoneHostFixture.hpp"
#include "Support/PulseSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

double monotonicNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// How many times the relay let a WebSocket in.
std::size_t acceptedCount(const std::string& eventLog) {
    std::size_t count = 0;
    std::ifstream file(eventLog);
    for (std::string line; std::getline(file, line);) count += parseJson(line).at("event") == "accepted" ? 1 : 0;
    return count;
}

// xrandr's monitors as the host's "displays" line lists them: name, width, height, x, y.
Json listedMonitors(const std::string& text) {
    Json out = Json::array();
    const std::regex line(R"(^\s*\d+:\s+[+*]*(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        std::smatch m;
        if (!std::regex_search(row, m, line)) continue;
        out.push_back({{"name", m[1].str()}, {"width", std::stoi(m[2])}, {"height", std::stoi(m[3])},
                       {"x", std::stoi(m[4])}, {"y", std::stoi(m[5])}});
    }
    return out;
}

Json hostMonitors(const Json& displaysLine) {
    Json out = Json::array();
    for (const auto& d : displaysLine.at("displays"))
        out.push_back({{"name", d.at("name")}, {"width", d.at("width")}, {"height", d.at("height")}, {"x", d.at("x")}, {"y", d.at("y")}});
    return out;
}

class HostDesktopE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        MORLANE_ENTER_PRIVATE_NETWORK();
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(bus_.running());
        logind_ = std::make_unique<testing::MockLogind>(bus_);
        if (!logind_->running()) GTEST_SKIP() << "python3-dbusmock's logind did not start";
        ASSERT_TRUE(holdHostTrust());
        startRelay({"--event-log", eventLog_});
    }

    // A host on the private desktop, paired with the phone and registered with the new trust.
    std::unique_ptr<JsonLineProcess> pairedHost() {
        return paired(hostProcess(relay_->signalUrl(), {"--display", x_.display(), "--loopback", "--defaults", settings_},
                                  {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}, {"XDG_SESSION_ID", logind_->sessionId()}}));
    }

    // Takes every line of `event` printed so far, so that only later ones count.
    static void drain(JsonLineProcess& host, const std::string& event) {
        while (host.waitFor(event, {}, 0ms)) {
        }
    }

    testing::PrivateXServer x_{1280, 800};
    testing::PrivateSystemBus bus_;
    std::unique_ptr<testing::MockLogind> logind_;
    const std::string settings_ = folder_.filePath("config/Quillbox.json").toStdString();
    const std::string eventLog_ = folder_.filePath("relay-events.jsonl").toStdString();
};

// The settings file holds typed values; sleep tells the phone the host is sleeping, ends a live
// session after the teardown delay and keeps the host away from the relay until the wake.
TEST_F(HostDesktopE2ETest, SettingsAreTypedAndSleepEndsTheSessionUntilTheWake) {
    auto host = pairedHost();
    const int jq = std::system(("jq -e '(.sharingEnabled == true) and (.QuillboxServiceURL | type == \"string\")' '" +
                                settings_ + "' > /dev/null").c_str());
    EXPECT_EQ(jq, 0) << "the settings file: " << settings_;

    auto phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", {}, 60s)) << phone->transcript() << host->transcript();
    drain(*host, "status");
    const double before = monotonicNow();
    ASSERT_TRUE(logind_->prepareForSleep(true));
    const double after = monotonicNow();
    const auto stopped = host->waitFor("status", [](const Json& l) { return l.at("status") == "Disconnected"; }, 10s);
    const double stoppedAt = monotonicNow();
    ASSERT_TRUE(stopped) << host->transcript();
    EXPECT_GE(stoppedAt - before, 0.2);
    EXPECT_LE(stoppedAt - after, 0.4);
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Sharing paused: sleeping"; }, 0ms));
    // The phone heard why before the session ended: capture health lost, the host asleep.
    const auto asleep = phone->waitFor("control", [](const Json& l) {
        return l.contains("action") && l.at("action").at("action") == "capture" && l.at("action").value("hostState", "") == "sleeping";
    }, 10s);
    ASSERT_TRUE(asleep) << phone->transcript();
    EXPECT_EQ(asleep->at("action").at("x"), 0.0);

    const std::size_t accepted = acceptedCount(eventLog_);
    drain(*host, "registered");
    EXPECT_FALSE(host->waitFor("registered", {}, 2s)) << "no registration while asleep";
    EXPECT_EQ(acceptedCount(eventLog_), accepted);
    ASSERT_TRUE(logind_->prepareForSleep(false));
    EXPECT_TRUE(host->waitFor("registered", {}, 20s)) << host->transcript();
    EXPECT_GT(acceptedCount(eventLog_), accepted);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The lock pauses sharing and an unlock while the session still says locked keeps it paused;
// the screen saver is display sleep; a new monitor arrangement restarts sharing on the listed
// monitors, which are xrandr's.
TEST_F(HostDesktopE2ETest, LockScreenSaverAndMonitorChanges) {
    auto host = pairedHost();
    drain(*host, "registered");
    ASSERT_TRUE(logind_->lock());
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Sharing paused: locked"; }, 10s))
        << host->transcript();
    ASSERT_TRUE(logind_->setLockedHint(true));
    ASSERT_TRUE(logind_->unlock());
    EXPECT_FALSE(host->waitFor("registered", {}, 2s)) << "LockedHint still says locked";
    ASSERT_TRUE(logind_->setLockedHint(false));
    EXPECT_TRUE(host->waitFor("registered", {}, 20s)) << host->transcript();

    drain(*host, "displays");
    x_.run("xset s activate");
    EXPECT_TRUE(host->waitFor("displays", [](const Json& l) { return l.at("asleep") == true; }, 10s)) << host->transcript();
    x_.run("xset s reset");
    EXPECT_TRUE(host->waitFor("displays", [](const Json& l) { return l.at("asleep") == false; }, 10s)) << host->transcript();

    drain(*host, "displays");
    drain(*host, "registered");
    drain(*host, "status");
    x_.run("xrandr --setmonitor left 640/169x800/211+0+0 none");
    EXPECT_TRUE(host->waitFor("status", [](const Json& l) { return l.at("status") == "Disconnected"; }, 10s))
        << host->transcript();
    const auto listed = host->waitFor("displays", [](const Json& l) { return l.at("displays").size() == 2; }, 10s);
    ASSERT_TRUE(listed) << host->transcript();
    EXPECT_EQ(hostMonitors(*listed), listedMonitors(x_.run("xrandr --listmonitors")));
    EXPECT_TRUE(host->waitFor("registered", {}, 20s)) << "sharing is back" << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// With system audio allowed in the settings and a phone that does not ask for it itself, the
// session records the default sink's monitor while it lasts: pactl lists the host's recording
// stream during the session and none after it. The session leaves one diagnostic report.
TEST_F(HostDesktopE2ETest, SystemAudioIsRecordedWhileTheSessionLasts) {
    if (!test::PrivatePulse::available()) GTEST_SKIP() << "needs pulseaudio, paplay, pactl and sox";
    test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    std::filesystem::create_directories(std::filesystem::path(settings_).parent_path());
    std::ofstream(settings_) << R"({"allowSystemAudio": true})" << "\n";
    auto host = pairedHost();
    EXPECT_EQ(pulse.recordingStreams(), 0) << "nothing records before a session";

    auto phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", {}, 60s)) << phone->transcript() << host->transcript();
    ASSERT_TRUE(host->waitFor("audio", [](const Json& l) { return l.at("state") == "started"; }, 10s)) << host->transcript();
    EXPECT_EQ(pulse.recordingStreams(), 1);
    // A host stream summary that counts encoded frames follows a statistics report of the
    // running capture, which the session's diagnostic report counts.
    ASSERT_TRUE(phone->waitFor("control", [](const Json& l) {
        return l.contains("action") && l.at("action").at("action") == "capture" && l.at("action").contains("hostStream") &&
               l.at("action").at("hostStream").value("framesEncodedTotal", 0) > 0;
    }, 30s)) << phone->transcript();

    phone->kill();
    ASSERT_TRUE(host->waitFor("session", [](const Json& l) { return l.at("state") == "ended"; }, 90s)) << host->transcript();
    EXPECT_TRUE(host->waitFor("audio", [](const Json& l) { return l.at("state") == "stopped"; }, 0ms)) << host->transcript();
    // The server drops the stream once the host's disconnect reaches it.
    eventually([&] { return pulse.recordingStreams() == 0; }, 10s);
    EXPECT_EQ(pulse.recordingStreams(), 0) << "the recording ends with the session";

    // The ended session left one report in the host's data folder.
    const std::filesystem::path reports = folder_.filePath("host/MorlaneLocalDiagnostics").toStdString();
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(reports)) {
        for (const auto& entry : std::filesystem::directory_iterator(reports)) files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u) << reports;
    EXPECT_EQ(files[0].extension(), ".json");
    EXPECT_EQ(std::system(("jq -e '.kind == \"session\" and .outcome == \"sessionEnded\"' '" + files[0].string() + "' > /dev/null").c_str()), 0)
        << files[0];
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The capture-health message comes four times a second, and every clock probe of the phone's
// heartbeats is echoed with the computer's receive stamp no later than its send stamp; a
// script's pause holds back the lines after it.
TEST_F(HostDesktopE2ETest, CaptureHealthComesFourTimesASecondAndClockProbesAreEchoed) {
    auto host = pairedHost();
    const std::string script = folder_.filePath("script.jsonl").toStdString();
    std::ofstream(script) << R"({"action":"release"})" << "\n" << R"({"wait":1.5})" << "\n" << R"({"action":"release"})" << "\n";
    auto phone = startPhone({"session", "--frames", "100000", "--heartbeat-ms", "50", "--features", "video.ltr.1",
                             "--script", script});
    const auto isCapture = [](const Json& l) { return l.at("action").at("action") == "capture"; };
    std::vector<double> arrivals;
    while (arrivals.size() < 2 || arrivals.back() - arrivals.front() < 10'000) {
        const auto line = phone->waitFor("control", isCapture, 30s);
        ASSERT_TRUE(line) << phone->transcript() << host->transcript();
        arrivals.push_back(line->at("receivedMs").get<double>());
    }
    std::vector<double> spacings;
    for (std::size_t i = 1; i < arrivals.size(); ++i) spacings.push_back(arrivals[i] - arrivals[i - 1]);
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
    EXPECT_NEAR(spacings[spacings.size() / 2], 250.0, 30.0);

    for (int echo = 0; echo < 100; ++echo) {
        const auto line = phone->waitFor("echo", {}, 30s);
        ASSERT_TRUE(line) << phone->transcript();
        EXPECT_LE(line->at("hostReceivedMs").get<double>(), line->at("hostSentMs").get<double>()) << writeJson(*line);
        EXPECT_GE(line->at("roundTripMs").get<double>(), 0.0);
    }
    const auto first = phone->waitFor("sent", {}, 0ms);
    const auto second = phone->waitFor("sent", {}, 0ms);
    ASSERT_TRUE(first && second) << phone->transcript();
    EXPECT_GE(second->at("sentMs").get<double>() - first->at("sentMs").get<double>(), 1500.0);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Input out of step with the session: a tagged click is answered with its receipt; a click of
// another epoch from a phone without tokens only gets a release back, from a phone that uses
// the computer's tokens it ends the session; long texts back to back overflow the input queue.
TEST_F(HostDesktopE2ETest, InputOutOfStepEndsTheSessionWithItsReason) {
    auto host = pairedHost();
    const auto script = [this](const std::string& name, const std::vector<std::string>& lines) {
        const std::string path = folder_.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream file(path);
        for (const auto& line : lines) file << line << "\n";
        return path;
    };
    const std::string click = R"({"action":"click","x":0.5,"y":0.5)";
    const auto failure = [](const std::string& message) {
        return [message](const Json& l) { return l.at("message") == message; };
    };
    const auto controlOf = [](const std::string& word) {
        return [word](const Json& l) { return l.contains("action") && l.at("action").at("action") == word; };
    };

    // Without tokens: the tagged click is applied and answered, the stale one only released.
    auto phone = startPhone({"session", "--frames", "100000", "--features", "features.32", "--script",
                             script("plain.jsonl", {click + R"(,"inputRequestID":"0123456789abcdef0123456789abcdef"})",
                                                    R"({"wait":0.5})", click + R"(,"epoch":987654})"})});
    const auto receipt = phone->waitFor("control", controlOf("inputApplied"), 60s);
    ASSERT_TRUE(receipt) << phone->transcript() << host->transcript();
    EXPECT_EQ(receipt->at("action").at("inputAppliedReceipt").at("requestID"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(receipt->at("action").at("inputAppliedReceipt").at("accepted"), true);
    // The release that answers the stale click, not one from before it.
    ASSERT_TRUE(phone->waitFor("sent", {}, 30s)) << phone->transcript();
    const auto stale = phone->waitFor("sent", {}, 30s);
    ASSERT_TRUE(stale) << phone->transcript();
    const double staleSentMs = stale->at("sentMs").get<double>();
    EXPECT_TRUE(phone->waitFor("control", [&](const Json& l) {
        return controlOf("release")(l) && l.at("receivedMs").get<double>() > staleSentMs;
    }, 30s)) << phone->transcript();
    EXPECT_FALSE(host->waitFor("failure", {}, 2s)) << "the session goes on";
    phone->kill();
    ASSERT_TRUE(host->waitFor("session", [](const Json& l) { return l.at("state") == "ended"; }, 90s)) << host->transcript();

    // With tokens: the stale click ends the session.
    phone = startPhone({"session", "--frames", "100000", "--native-input", "--script",
                        script("native.jsonl", {click + "}", click + R"(,"epoch":987654})"})});
    EXPECT_TRUE(host->waitFor("failure", failure("The phone sent input from an old session. Reconnecting."), 60s))
        << phone->transcript() << host->transcript();
    EXPECT_TRUE(phone->waitForExit(60s)) << phone->transcript();

    // Long texts back to back: more than the input queue holds. Each character is one the
    // keymap lacks, so typing binds a spare key for it and is far slower than the texts arrive.
    std::vector<std::string> texts;
    std::string words;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) {
        words += static_cast<char>(0xE0 | (c >> 12));
        words += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        words += static_cast<char>(0x80 | (c & 0x3F));
    }
    for (int i = 0; i < 300; ++i) texts.push_back(R"({"action":"text","text":")" + words + R"(","key":"t)" + std::to_string(i) + "\"}");
    phone = startPhone({"session", "--frames", "100000", "--script", script("texts.jsonl", texts)});
    EXPECT_TRUE(host->waitFor("failure", failure("Input queue was full. Reconnecting."), 90s))
        << phone->transcript() << host->transcript();
    EXPECT_TRUE(phone->waitForExit(60s)) << phone->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Causal input: the computer accepts the phone's offer, applies the motion steps a barrier
// carries before the barrier's own action, and acknowledges them; xdotool reads where the
// pointer ended.
TEST_F(HostDesktopE2ETest, CausalInputAppliesItsMotionBeforeTheAction) {
    auto host = pairedHost();
    const std::string script = folder_.filePath("causal.jsonl").toStdString();
    std::ofstream(script) << R"({"action":"moveTo","x":100,"y":100})" << "\n"
                          << R"({"action":"moveTo","x":320,"y":600})" << "\n"
                          << R"({"action":"key","key":"escape"})" << "\n";
    auto phone = startPhone({"session", "--frames", "100000", "--features", "input.causal.1", "--native-input", "--causal",
                             "--script", script});
    const auto kind = [](const std::string& word) { return [word](const Json& l) { return l.at("kind") == word; }; };
    ASSERT_TRUE(phone->waitFor("causal", kind("accept"), 60s)) << phone->transcript() << host->transcript();
    const auto sent = phone->waitFor("sent", {}, 30s);
    ASSERT_TRUE(sent) << phone->transcript();
    EXPECT_EQ(sent->at("action"), "key") << "the moves travel inside the key's envelope";
    const auto ack = phone->waitFor("causal", kind("ack"), 30s);
    ASSERT_TRUE(ack) << phone->transcript() << host->transcript();
    EXPECT_EQ(ack->at("applied"), 2);
    EXPECT_EQ(x_.run("xdotool getmouselocation").rfind("x:320 y:600 ", 0), 0u) << x_.run("xdotool getmouselocation");
    EXPECT_FALSE(host->waitFor("failure", {}, 0ms)) << host->transcript();
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
