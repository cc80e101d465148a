// The run record the installed application keeps for the watchdog helper, read from outside: the
// folder's name recomputed in python3, its mode by stat, the record by jq; an orderly quit
// (SIGTERM), a crash (SIGKILL) judged by `morlane-devtool watchdog status`, and the helper's
// crash-loop stop written into its ledger with jq, then read in the popover through AT-SPI.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/TestEvidence.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

std::string application() { return std::string(MORLANE_BINARY_DIR) + "/bin/morlane"; }
std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }
std::string atspiReferee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/kit_atspi.py"; }
constexpr const char* kPhone = "tools/phone/morlane-phone";

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class HostAppWatchdogE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        MORLANE_REQUIRE_SERVICE(display, x.running(), "needs Xvfb");
        trust_ = std::make_unique<HostTrustLease>();
        ASSERT_TRUE(trust_->held());
        runtime_ = folder.filePath("run").toStdString();
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        data_ = folder.filePath("data").toStdString();
        // The folder's name: FNV-1a 64 of the install folder (the build tree), by python3.
        const std::string name = trimmed(testing::runCommand(
            "/usr/bin/python3 -c 'import os,sys\nh=0xcbf29ce484222325\n"
            "for b in os.path.normpath(os.path.abspath(sys.argv[1])).encode():\n h=((h^b)*0x100000001b3)%(1<<64)\n"
            "print(\"%016x\"%h)' '" MORLANE_BINARY_DIR "'"));
        ASSERT_EQ(name.size(), 16u);
        watchdog_ = data_ + "/com.tavrel.Quillbox.RemoteHost/Watchdog/" + name;
    }

    std::unique_ptr<test::ChildProcess> launch() {
        std::vector<std::string> argv{"sh", "-c", "echo pid $$; exec \"$0\" \"$@\" 2>&1", application(), "--service-url",
                                      relay.signalUrl(), "--ca", certs.path("ca.pem")};
        return std::make_unique<test::ChildProcess>(
            argv, std::map<std::string, std::string>{{"DISPLAY", x.display()},
                                                     {"XDG_DATA_HOME", data_},
                                                     {"XDG_CONFIG_HOME", folder.filePath("config").toStdString()},
                                                     {"XDG_RUNTIME_DIR", runtime_},
                                                     // On the accessibility registry whatever the
                                                     // desktop's accessibility flag says now.
                                                     {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    }
    // What the application printed so far (its log), for a failure's message.
    static std::string transcript(test::ChildProcess& app) {
        app.waitForLine("\x01", 10ms);  // reads what is waiting
        std::string all;
        for (const auto& line : app.output()) all += line + "\n";
        return all;
    }
    static pid_t pidOf(test::ChildProcess& app) {
        const auto line = app.waitForLine("pid ", 10s);
        return line ? static_cast<pid_t>(std::stol(line->substr(4))) : 0;
    }
    std::string jq(const std::string& filter, const std::string& file = "host.json") const {
        return trimmed(testing::runCommand("jq -c '" + filter + "' '" + watchdog_ + "/" + file + "' 2>&1"));
    }
    // Waits until "host.json" is the record of process `pid`.
    bool waitForRecordOf(pid_t pid) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (jq(".pid") == std::to_string(pid)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string status() const {
        return trimmed(testing::runCommand("XDG_DATA_HOME='" + data_ + "' " + devtool() +
                                           " watchdog status --bundle '" MORLANE_BINARY_DIR "' | jq -c '.summary'"));
    }

    // The names of the application's accessible elements that are on the screen.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const char* name : {"Morlane", "morlane"}) {
            try {
                const Json parsed = parseJson(x.run("/usr/bin/python3 " + atspiReferee() + " " + name + " 2>/dev/null"));
                for (const auto& e : parsed)
                    if (e.at("extents").at(2).get<int>() > 0) all.push_back(e.at("name").get<std::string>());
            } catch (const std::exception&) {
            }
        }
        return all;
    }
    std::optional<Json> element(const std::string& wanted, std::chrono::seconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const char* name : {"Morlane", "morlane"}) {
                try {
                    for (const auto& e : parseJson(x.run("/usr/bin/python3 " + atspiReferee() + " " + name + " 2>/dev/null")))
                        if (e.at("name") == wanted && e.at("extents").at(2).get<int>() > 0) return e;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    void click(int cx, int cy) const {
        x.run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    }
    // Pairs the running application with the phone simulator through its setup window.
    // Pairs through the setup window's symbol: nothing when paired, else the step that failed
    // (with the screen kept as evidence when no symbol could be read off it).
    std::string pair() const {
        const std::string shot = folder.filePath("screen.png").toStdString();
        std::string code;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (code.empty() && std::chrono::steady_clock::now() < deadline) {
            code = testing::readScreenSymbol(x, shot).value_or("");
            if (code.empty()) std::this_thread::sleep_for(300ms);
        }
        if (code.empty()) {
            testing::keepEvidence(shot, "screen.png");
            testing::keepEvidence(shot + ".large.png", "screen-large.png");
            testing::writeEvidence(x.run("xwininfo -root -tree 2>&1"), "windows.txt");
            return "no QR symbol on the screen in 60 s";
        }
        JsonLineProcess phone(kPhone, {"pair", "--code", code, "--name", "Ana's phone", "--ca", certs.path("ca.pem")},
                              {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
        const auto comparison = phone.waitFor("comparison");
        if (!comparison) return "the phone saw no comparison code: " + phone.transcript();
        const auto allow = element("Allow");
        if (!allow) return "no Allow button";
        const auto& e = allow->at("extents");
        click(e.at(0).get<int>() + e.at(2).get<int>() / 2, e.at(1).get<int>() + e.at(3).get<int>() / 2);
        if (phone.waitForExit() != 0) return "the phone's pairing failed: " + phone.transcript();
        return {};
    }
    // The tray item's middle once it is docked in trayer's panel.
    std::optional<std::pair<int, int>> docked() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            const auto panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
            const auto item = panel == std::string::npos ? panel : tree.find("\"Morlane\": (\"morlane\" \"Morlane\")", panel);
            if (item != std::string::npos) {
                const std::string line = tree.substr(item, tree.find('\n', item) - item);
                int w = 0, h = 0, ax = 0, ay = 0;
                if (std::sscanf(line.substr(line.find(")") + 1).c_str(), " %dx%d%*[+-]%*d%*[+-]%*d +%d+%d", &w, &h, &ax, &ay) == 4 &&
                    w >= 16 && h >= 16)
                    return std::make_pair(ax + w / 2, ay + h / 2);
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    testing::PrivateXServer x{1024, 768};
    QTemporaryDir folder;
    const TestCertificates& certs = TestCertificates::shared();
    RelayProcess relay{{"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")}};
    std::string data_;
    std::string watchdog_;

private:
    std::unique_ptr<HostTrustLease> trust_;
    std::string runtime_;
};

TEST_F(HostAppWatchdogE2ETest, TheRunRecordThroughAQuitACrashAndACrashLoopStop) {
    // A first run: the record in its private folder, in canonical JSON.
    auto app = launch();
    const pid_t first = pidOf(*app);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForRecordOf(first)) << jq(".");
    EXPECT_EQ(jq(R"(.version==1 and .cleanExit==false and .safeMode==false and (.launchID|test("^[0-9A-F-]{36}$")))"),
              "true");
    EXPECT_EQ(jq(".executablePath"), "\"" + application() + "\"");
    std::string text = testing::runCommand("cat '" + watchdog_ + "/host.json'");
    for (auto at = text.find("\\/"); at != std::string::npos; at = text.find("\\/")) text.erase(at, 1);
    EXPECT_EQ(text, trimmed(testing::runCommand("jq -cS . '" + watchdog_ + "/host.json'")));  // sorted, compact
    EXPECT_EQ(trimmed(testing::runCommand("stat -c %a '" + watchdog_ + "'")), "700");

    // An orderly quit marks the clean exit.
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(app->finish(20s), 0);
    EXPECT_EQ(jq("[.pid, .cleanExit, .curtainUp]"), "[" + std::to_string(first) + ",true,false]");
    EXPECT_EQ(status(), "\"the previous run ended normally or in another boot\"");

    // A crash leaves the record unclean; the next launch would recover from it.
    app = launch();
    const pid_t second = pidOf(*app);
    ASSERT_TRUE(waitForRecordOf(second));
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    app->finish(20s);
    EXPECT_EQ(status(), "\"recovered from a crash\"");

    // The helper stopped relaunching in this boot: the next run starts in safe mode.
    ASSERT_EQ(testing::runCommand("jq -n --arg boot \"$(cat /proc/sys/kernel/random/boot_id)\" "
                                  "'{version:1, bootSession:$boot, unexpectedExits:[], relaunches:3, "
                                  "stoppedAt:(now|floor|todate)}' > '" + watchdog_ + "/watchdog.json' && echo ok"),
              "ok\n");
    app = launch();
    const pid_t third = pidOf(*app);
    ASSERT_TRUE(waitForRecordOf(third));
    EXPECT_EQ(jq(".safeMode"), "true");
    ASSERT_EQ(::kill(third, SIGTERM), 0);
    EXPECT_EQ(app->finish(20s), 0);

    // Resumed after the stop (a later crashLoopResetAt in the record): normal mode again.
    ASSERT_EQ(testing::runCommand("cd '" + watchdog_ + "' && jq -c '.crashLoopResetAt=((now|floor)+60|todate)' host.json "
                                  "> next.json && mv next.json host.json && echo ok"),
              "ok\n");
    app = launch();
    const pid_t fourth = pidOf(*app);
    ASSERT_TRUE(waitForRecordOf(fourth));
    EXPECT_EQ(jq(".safeMode"), "false");
    EXPECT_NE(jq(".crashLoopResetAt"), "null");  // carried into the new record
    ASSERT_EQ(::kill(fourth, SIGTERM), 0);
    EXPECT_EQ(app->finish(20s), 0);
}

// The X server killed under the running application: it quits as on SIGTERM, the record marks
// the clean exit and the helper's judgement (the developer command) counts no crash. Before
// that, its main thread (where the desktop's opener and the toolkit's children are started)
// blocks neither quit signal, so no child inherits them blocked.
TEST_F(HostAppWatchdogE2ETest, LosingTheDisplayEndsTheApplicationInOrder) {
    auto app = launch();
    const pid_t pid = pidOf(*app);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForRecordOf(pid)) << transcript(*app);
    // A sample taken while the thread starts a thread or a process shows nearly every signal
    // blocked for that moment: the quit signals must be found unblocked between such moments.
    const auto quitBlocked = [pid] {
        const std::string blocked = trimmed(
            testing::runCommand("sed -n 's/^SigBlk:\\t//p' /proc/" + std::to_string(pid) + "/status"));
        return blocked.size() != 16 ||
               (std::stoull(blocked, nullptr, 16) & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)))) != 0;
    };
    const auto sampling = std::chrono::steady_clock::now() + 10s;
    bool unblocked = false;
    while (!(unblocked = !quitBlocked()) && std::chrono::steady_clock::now() < sampling) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(unblocked) << "waited 10 s for SIGTERM and SIGINT to be unblocked on the main thread: "
                                << testing::runCommand("grep SigBlk /proc/" + std::to_string(pid) + "/status");

    x.killServer();
    const auto exitCode = app->finish(30s);
    std::string log;
    for (const auto& line : app->output()) log += line + "\n";
    EXPECT_EQ(exitCode, 0) << "waited 30 s for the application to end after its display went away\n" << log;
    EXPECT_NE(log.find("quitting: the display went away"), std::string::npos) << log;
    EXPECT_EQ(jq("[.pid, .cleanExit]"), "[" + std::to_string(pid) + ",true]");
    EXPECT_EQ(status(), "\"the previous run ended normally or in another boot\"");
}

// A paired host launched after the helper's crash-loop stop in this boot: its popover says so;
// after the user resumed (a later crashLoopResetAt) the next launch is normal again.
TEST_F(HostAppWatchdogE2ETest, ThePopoverTellsOfTheCrashLoopStop) {
    ASSERT_EQ(testing::runCommand("command -v trayer zbarimg xdotool import >/dev/null && echo y"), "y\n");
    auto app = launch();
    pid_t pid = pidOf(*app);
    ASSERT_TRUE(waitForRecordOf(pid));
    const std::string paired = pair();
    ASSERT_EQ(paired, "") << transcript(*app);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(app->finish(20s), 0);

    const std::vector<std::string> tray{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "22"};
    // Launches, opens the popover from the tray and waits for `wanted` in it: "shown" and every
    // name then on the screen, or why not.
    const auto popoverShows = [&](const std::string& wanted) {
        app = launch();
        pid = pidOf(*app);
        if (!waitForRecordOf(pid)) return std::string("no run record");
        const pid_t trayer = x.spawn(tray);
        const auto item = docked();
        std::string found = "not docked";
        if (item) {
            click(item->first, item->second);
            found = element(wanted) ? "shown" : "not shown";
            for (const auto& n : names()) found += " | " + n;
        }
        x.kill(trayer);
        ::kill(pid, SIGTERM);
        app->finish(20s);
        return found;
    };
    ASSERT_EQ(testing::runCommand("jq -n --arg boot \"$(cat /proc/sys/kernel/random/boot_id)\" "
                                  "'{version:1, bootSession:$boot, unexpectedExits:[], relaunches:3, "
                                  "stoppedAt:(now|floor|todate)}' > '" + watchdog_ + "/watchdog.json' && echo ok"),
              "ok\n");
    const std::string stopped = popoverShows("Stopped after repeated crashes");
    EXPECT_EQ(stopped.rfind("shown", 0), 0u) << stopped;
    ASSERT_EQ(testing::runCommand("cd '" + watchdog_ + "' && jq -c '.crashLoopResetAt=((now|floor)+60|todate)' host.json "
                                  "> next.json && mv next.json host.json && echo ok"),
              "ok\n");
    // Ready again: the popover offers a pause, and says nothing of the stop.
    const std::string normal = popoverShows("Pause 10 min");
    EXPECT_EQ(normal.rfind("shown", 0), 0u) << normal;
    EXPECT_EQ(normal.find("repeated crashes"), std::string::npos) << normal;
}

}  // namespace
}  // namespace morlane::testsupport
