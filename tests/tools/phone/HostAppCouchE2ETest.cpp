// Couch mode through the application itself. `morlane` runs in a network namespace of its own
// (`ip netns exec`, which also mounts that namespace's /sys, where the local route is proven)
// with an Avahi daemon and python3-dbusmock's logind on the namespace's system bus; the phone
// simulator pairs from the setup window through the relay in the same namespace, and asks for a
// couch session over the local network from a second namespace joined to the first by a veth
// pair. The phone steers the desktop without a picture (xdotool reads the pointer, xinput's raw
// events the click) and leaves; the diagnostics the owner copies from Settings, read from the
// clipboard with xclip, say the phone controls the computer while it steers, and count the session
// with its length in seconds, while it runs and after.
//
// Abstract unix sockets belong to a network namespace, so everything the application reaches from
// its own must listen on a path. The test's X server does (its socket folder is the run's own,
// which `ip netns exec` keeps: scripts/with-services), and so do the session bus of
// scripts/with-services, where the keyring and the tray live, and the accessibility bus its
// at-spi-bus-launcher starts under $XDG_RUNTIME_DIR, which Qt finds only through the session bus:
// SetUp checks both addresses instead of starting buses of its own, as a second accessibility bus
// would take the application out of the registry the referees read. The referees (AT-SPI, xclip,
// xdotool, xinput) run outside the namespace.

#include <gtest/gtest.h>

#include <QDir>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "HostAppFixture.hpp"
#include "PhoneHostFixture.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* kHostAddress = "10.79.4.1";
constexpr const char* kPhoneAddress = "10.79.4.2";
constexpr const char* kLoginSession = "couch7";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HostAppCouchE2ETest : public HostAppSessionFixture {
protected:
    void SetUp() override {
        HostAppSessionFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        if (auto reason = test::NamespaceAvahi::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        MORLANE_REQUIRE_SERVICE(display,
                                testing::runCommand("command -v xclip xinput stdbuf gdbus >/dev/null && /usr/bin/python3 -c "
                                                    "'import dbusmock' 2>/dev/null && echo y") == "y\n",
                                "needs xclip, xinput, stdbuf, gdbus and python3-dbusmock");
        const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_EQ(session.rfind("unix:path=", 0), 0u)
            << "the application in its namespace reaches the session bus only on a path: " << session;
        const std::string accessibility = testing::runCommand(
            "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress 2>&1");
        ASSERT_NE(accessibility.find("'unix:path="), std::string::npos)
            << "the application in its namespace reaches the accessibility bus only on a path: " << accessibility;

        lab_ = std::make_unique<test::NamespaceLab>();
        hostNetwork_ = lab_->add("h");
        phoneNetwork_ = lab_->add("p");
        ASSERT_TRUE(lab_->link(hostNetwork_, "appcouchHost", std::string(kHostAddress) + "/24", phoneNetwork_, "appcouchPhone",
                               std::string(kPhoneAddress) + "/24"));
        hostAvahi_ = lab_->startAvahi(hostNetwork_, "appcouchHost");
        phoneAvahi_ = lab_->startAvahi(phoneNetwork_, "appcouchPhone");
        ASSERT_TRUE(hostAvahi_ && phoneAvahi_) << "an Avahi daemon in each namespace";
        {
            test::InNetwork hostSide(hostNetwork_);
            ASSERT_TRUE(hostSide.entered());
            lanRelay_ = std::make_unique<RelayProcess>(withCertificate({}));
        }
        logindPid_ = startSessionLogind(hostAvahi_->bus, kLoginSession);
        ASSERT_GT(logindPid_, 0) << "python3-dbusmock's logind with the session " << kLoginSession;

        launcher_ = {"ip", "netns", "exec", hostNetwork_};
        serviceUrl_ = lanRelay_->signalUrl();
        environment_ = {{"DBUS_SYSTEM_BUS_ADDRESS", hostAvahi_->bus}, {"XDG_SESSION_ID", kLoginSession}};
        outputFile_ = folder.filePath("morlane.log").toStdString();
    }

    void TearDown() override {
        app_.reset();
        if (logindPid_ > 0) ::kill(logindPid_, SIGTERM);
        lanRelay_.reset();
        lab_.reset();
    }

    // The application's output so far, for failure messages.
    std::string applicationLog() const {
        std::ifstream in(outputFile_);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
    }

    // A couch session over the local network from the phone's namespace, steering the desktop
    // with what it reads on standard input, once the application accepted it (couch health
    // reports the phone may steer); none after several tries. The application advertises itself
    // once Local network only is on: a phone that looks before then finds nothing and ends.
    std::unique_ptr<JsonLineProcess> couchSession() {
        const auto steering = [](const Json& l) {
            return l.contains("action") && l.at("action").value("action", "") == "capture" &&
                   l.at("action").value("mode", "") == "couch" && l.at("action").value("x", 0.0) == 1.0;
        };
        std::string earlier;
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto phone = std::make_unique<JsonLineProcess>(
                kPhone,
                std::vector<std::string>{"session", "--lan", "--mode", "couch", "--heartbeat-ms", "100", "--script", "-", "--ca",
                                         certs.path("ca.pem")},
                std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("phone").toStdString()},
                                                   {"DBUS_SYSTEM_BUS_ADDRESS", phoneAvahi_->bus}},
                std::vector<std::string>{"ip", "netns", "exec", phoneNetwork_});
            const auto deadline = std::chrono::steady_clock::now() + 90s;
            while (!phone->waitForExit(0ms) && std::chrono::steady_clock::now() < deadline) {
                if (phone->waitFor("control", steering, 500ms)) return phone;
            }
            earlier += phone->transcript() + "\n---\n";
        }
        ADD_FAILURE() << "no couch session steered: " << earlier << "APPLICATION\n" << applicationLog();
        return nullptr;
    }

    // The diagnostics report as the owner copies it with Settings' Copy Diagnostics: the
    // clipboard is taken first by a marker that the copy must replace.
    std::string copiedDiagnostics() const {
        const std::string marker = "no diagnostics copied";
        const pid_t holder = x.spawn({"sh", "-c", "printf '" + marker + "' | exec xclip -quiet -selection clipboard"});
        if (!eventually([&] { return clipboard() == marker; }, 10s, 100ms)) {
            ADD_FAILURE() << "xclip did not take the clipboard";
            return {};
        }
        if (!press("Copy Diagnostics")) {
            ADD_FAILURE() << "no Copy Diagnostics in Settings: " << elements().dump();
            return {};
        }
        std::string report;
        const bool copied = eventually(
            [&] {
                report = clipboard();
                return report.find("Sessions since launch: ") != std::string::npos;
            },
            10s, 100ms);
        x.kill(holder);
        if (!copied) ADD_FAILURE() << "the diagnostics on the clipboard after Copy Diagnostics: " << report;
        return copied ? report : std::string();
    }

    // The report's "Last session length" in seconds, when it is minutes and seconds or seconds
    // alone (a session of an hour or more, or none, is not).
    static std::optional<double> lastSessionSeconds(const std::string& report) {
        std::smatch m;
        if (!std::regex_search(report, m, std::regex(R"(\nLast session length: (?:(\d+)m )?(\d+)s\n)"))) return std::nullopt;
        return (m[1].matched ? 60.0 * std::stod(m[1]) : 0.0) + std::stod(m[2]);
    }

    // Whether (px, py) shows the bare desktop: with the pointer moved there, the root window is
    // the one under it (the couch panel, shown later, lets input through).
    bool onTheDesktop(int px, int py) const {
        const std::string root = x.run("xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
        const std::string under = x.run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) +
                                        " getmouselocation --shell | sed -n 's/^WINDOW=//p'");
        return !root.empty() && !under.empty() && std::strtoul(root.c_str(), nullptr, 16) == std::strtoul(under.c_str(), nullptr, 10);
    }

    std::unique_ptr<test::NamespaceLab> lab_;
    std::string hostNetwork_;
    std::string phoneNetwork_;
    const test::NamespaceAvahi* hostAvahi_ = nullptr;
    const test::NamespaceAvahi* phoneAvahi_ = nullptr;
    std::unique_ptr<RelayProcess> lanRelay_;
    pid_t logindPid_ = -1;
};

TEST_F(HostAppCouchE2ETest, ACouchSessionOverTheLocalNetworkIsCountedWithItsLengthInSeconds) {
    const auto launched = std::chrono::steady_clock::now();
    const QString settingsFolder = folder.filePath("config/tavrel");
    ASSERT_TRUE(QDir().mkpath(settingsFolder));
    std::ofstream((settingsFolder + "/Quillbox.json").toStdString()) << R"({"morlaneConsentVersion": 1, "allowControl": true})" << "\n";
    app_ = launch();
    ASSERT_GT(pidOf(*app_), 0);
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u) << applicationLog();
    ASSERT_NO_FATAL_FAILURE(pairPhone({"ip", "netns", "exec", hostNetwork_})) << applicationLog();
    ASSERT_TRUE(press("Done")) << elements().dump();
    ASSERT_TRUE(eventually([&] { return !windowShown("Set Up Morlane"); }, 10s, 100ms)) << "setup closes on Done";
    EXPECT_EQ(launch()->finish(10s), 0);
    ASSERT_NE(x.waitForWindow("Morlane Settings", 30), 0u) << elements().dump();

    // Couch mode runs only over the local route: once paired (through the relay), the owner
    // turns Local network only on in Settings.
    const auto localOnly = [&] {
        for (const auto& e : elements())
            if (e.at("role") == "check box" && e.at("name") == "Local network only") return e.at("checked").get<bool>();
        return false;
    };
    ASSERT_FALSE(localOnly()) << elements().dump();
    ASSERT_TRUE(press("Local network only")) << elements().dump();
    ASSERT_TRUE(eventually(localOnly, 30s, 200ms)) << "Local network only shows on: " << elements().dump();

    // The desktop's raw input, from before the phone steers; the watch is live once it has seen
    // a key of the test's own (Shift, which does nothing alone; xdotool's moves are warps, which
    // raw events do not show).
    const std::string events = folder.filePath("xi2.txt").toStdString();
    x.spawn({"sh", "-c", "exec stdbuf -oL xinput test-xi2 --root > '" + events + "' 2>&1"});
    const auto rawEvents = [&] {
        std::ifstream in(events);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_TRUE(eventually(
        [&] {
            x.run("xdotool key shift");
            return rawEvents().find("(RawKeyRelease)") != std::string::npos;
        },
        20s, 200ms))
        << "xinput's raw events: " << rawEvents();

    auto phone = couchSession();
    ASSERT_TRUE(phone);
    const auto steering = std::chrono::steady_clock::now();
    EXPECT_EQ(rawEvents().find("(RawButtonPress)"), std::string::npos) << "no button pressed before the phone's click";

    // A point of the bare desktop, below or beside Settings, for the phone's click.
    std::optional<std::pair<int, int>> target;
    for (const auto& [px, py] : std::vector<std::pair<int, int>>{{1016, 760}, {8, 760}, {1016, 8}, {8, 8}, {512, 764}}) {
        if (onTheDesktop(px, py)) {
            target = std::make_pair(px, py);
            break;
        }
    }
    ASSERT_TRUE(target) << "a point of the screen outside the application's windows: " << x.run("xwininfo -root -tree");
    x.run("xdotool mousemove 400 300");
    const int tx = target->first, ty = target->second;
    phone->write(writeJson(Json{{"action", "moveTo"}, {"x", tx}, {"y", ty}}, JsonForm::plain));
    const std::string at = "x:" + std::to_string(tx) + " y:" + std::to_string(ty) + " ";
    EXPECT_TRUE(eventually([&] { return x.run("xdotool getmouselocation").rfind(at, 0) == 0; }, 20s, 100ms))
        << "the pointer after the phone's move to " << tx << "," << ty << ": " << x.run("xdotool getmouselocation") << "\n"
        << phone->transcript();
    phone->write(writeJson(Json{{"action", "click"}, {"x", tx}, {"y", ty}}, JsonForm::plain));
    EXPECT_TRUE(eventually([&] { return rawEvents().find("(RawButtonRelease)") != std::string::npos; }, 20s, 100ms))
        << "the phone's click among the desktop's raw events: " << rawEvents().substr(0, 4000) << "\n" << phone->transcript();
    EXPECT_NE(rawEvents().find("(RawButtonPress)"), std::string::npos);

    // While it runs, the session is counted and its length is the seconds it has lasted: at
    // least the time since the phone was seen steering, measured before the copy.
    // The phone steers, so the computer says it is controlled (a report copied while a late
    // heartbeat let the couch's health lapse would say "viewing": the next copy is read then).
    const double steeredFor = secondsSince(steering);
    std::string during;
    EXPECT_TRUE(eventually(
        [&] {
            during = copiedDiagnostics();
            return during.find("\nMouse and keyboard control: yes\n") != std::string::npos;
        },
        30s, 500ms))
        << "the phone steering in couch mode has control: " << during;
    EXPECT_NE(during.find("\nStatus: Your phone is controlling this computer\n"), std::string::npos) << during;
    EXPECT_NE(during.find("\nPhone connected: yes\n"), std::string::npos) << during;
    EXPECT_NE(during.find("\nSessions since launch: 1\n"), std::string::npos) << during;
    const auto running = lastSessionSeconds(during);
    ASSERT_TRUE(running) << "the running session's length in seconds: " << during;
    EXPECT_GE(*running, steeredFor - 1) << during;
    EXPECT_LE(*running, secondsSince(launched) + 1) << during;

    // The phone leaves; the session ends and keeps its count and its length, at least the time
    // from the phone's steering to its leaving.
    const double leftAfter = secondsSince(steering);
    phone->kill();
    std::string after;
    EXPECT_TRUE(eventually(
        [&] {
            after = copiedDiagnostics();
            return after.find("\nPhone connected: no\n") != std::string::npos;
        },
        60s, 500ms))
        << "the session ends when the phone leaves: " << after;
    EXPECT_NE(after.find("\nSessions since launch: 1\n"), std::string::npos) << after;
    const auto length = lastSessionSeconds(after);
    ASSERT_TRUE(length) << "the last session's length in seconds: " << after;
    EXPECT_GE(*length, leftAfter - 1) << after;
    EXPECT_LE(*length, secondsSince(launched) + 1) << after;
}

}  // namespace
}  // namespace morlane::testsupport
