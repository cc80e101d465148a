#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "DevtoolCommandSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool away`: its input watch on Xvfb judged against xdotool's input and its own XTest
// posts; its lock against python3-dbusmock's logind on a private system bus, judged by the mock's
// record of calls; its cover against xrandr's monitors and xwininfo's windows. Every bus is private;
// the devtool runs with its buses pointed at them.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testing::count;
using testing::devtool;
using testing::readAll;
using testing::waitFor;

using Scratch = testing::ScratchFolder;

// The command with its standard input open to the test and its output in a file.
class AwayCommand : public testing::DevtoolCommand {
public:
    AwayCommand(const std::string& environment, const std::string& arguments, std::filesystem::path output)
        : DevtoolCommand("away", environment, arguments, std::move(output)) {}
};

TEST(AwayCommandIntegration, TheInputWatchCountsOtherInputButNotTheHostsOwnPosts) {
    testing::PrivateXServer x(640, 480);
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    Scratch scratch("away-input");
    std::ofstream(scratch.file("post.txt")) << "move 300 200\nkey c\nclick 1\nclick 4\n";
    AwayCommand away("", "--display " + x.display() + " --watch-input --post-script '" + scratch.file("post.txt").string() + "'",
                     scratch.file("out.jsonl"));
    ASSERT_TRUE(waitFor([&] { return count(away.output(), "\"event\":\"posted\"") == 4; })) << away.output();
    // The curtain's key watch saw the posted key, as injected, before anything else happened.
    ASSERT_TRUE(waitFor([&] { return away.has("\"injected\":true"); })) << away.output();

    // Each xdotool action 200 ms apart is one input line; a release alone is none. (xdotool's
    // absolute move warps the pointer without a device event: its relative move is device motion.)
    const std::pair<const char*, std::size_t> steps[] = {
        {"mousemove_relative 5 5", 1}, {"key a", 2}, {"click 1", 3}, {"keydown b", 4}, {"keyup b", 4},
        {"mousemove_relative -- -5 -5", 5}};
    for (const auto& step : steps) {
        const std::size_t inputs = step.second;
        SCOPED_TRACE(step.first);
        x.run(std::string("xdotool ") + step.first);
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(waitFor([&] { return count(away.output(), "\"event\":\"input\"") >= inputs; })) << away.output();
    }
    away.close();
    EXPECT_EQ(count(away.output(), "\"event\":\"input\""), 5u) << away.output();
    EXPECT_EQ(count(away.output(), "\"injected\":true"), 1u) << away.output();
}

struct Buses {
    testing::PrivateSystemBus system;
    testing::PrivateSystemBus session;  // stands in for the session bus
    testing::MockLogind logind{system, "c1"};
    bool running() const { return logind.running() && session.running(); }
    // Only this child, whose buses are its own mocks, may ask for a lock.
    std::string environment() const {
        return "env -u MORLANE_LOCK_REFUSED XDG_SESSION_ID=c1 DBUS_SYSTEM_BUS_ADDRESS='" + system.address() +
               "' DBUS_SESSION_BUS_ADDRESS='" + session.address() + "'";
    }
    bool lockCalled() const {
        return system.call("org.freedesktop.login1", logind.sessionPath(), "org.freedesktop.DBus.Mock.GetCalls")
                   .value_or("")
                   .find("'Lock'") != std::string::npos;
    }
};

// The lock at launch after a run that ended under the cover: Lock on session c1; a quit proceeds
// once LockedHint turns true, a user's quit without it is cancelled after 2 s, and a session's
// quit (logout, SIGTERM) goes ahead within 3 s either way.
TEST(AwayCommandIntegration, TheLockAtLaunchAndTheQuitThatWaitsForIt) {
    Scratch scratch("away-lock");
    {
        SCOPED_TRACE("never confirmed");
        Buses buses;
        ASSERT_TRUE(buses.running());
        AwayCommand away(buses.environment(), "--lock", scratch.file("never.jsonl"));
        ASSERT_TRUE(waitFor([&] { return away.has("\"event\":\"ready\""); })) << away.output();
        EXPECT_TRUE(away.has("\"accepted\":true")) << away.output();
        EXPECT_TRUE(buses.lockCalled());
        EXPECT_TRUE(away.has("\"phase\":\"locking\"")) << away.output();
        away.send("quit");
        ASSERT_TRUE(waitFor([&] { return away.has("quitReply"); })) << away.output();
        EXPECT_TRUE(away.has("\"quit\":false")) << away.output();
        EXPECT_TRUE(away.has("Away mode: Quit cancelled while the lock is unconfirmed")) << away.output();

        const auto before = std::chrono::steady_clock::now();
        away.send("quit-session");
        ASSERT_TRUE(waitFor([&] { return count(away.output(), "quitReply") == 2; })) << away.output();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        EXPECT_EQ(count(away.output(), "\"quit\":true"), 1u) << away.output();
    }
    {
        SCOPED_TRACE("confirmed");
        Buses buses;
        ASSERT_TRUE(buses.running());
        AwayCommand away(buses.environment(), "--lock", scratch.file("confirmed.jsonl"));
        ASSERT_TRUE(waitFor([&] { return away.has("\"event\":\"ready\""); })) << away.output();
        ASSERT_TRUE(buses.lockCalled());
        away.send("quit");
        ASSERT_TRUE(buses.logind.setLockedHint(true));
        ASSERT_TRUE(waitFor([&] { return away.has("quitReply"); })) << away.output();
        EXPECT_TRUE(away.has("\"quit\":true")) << away.output();
    }
    {
        SCOPED_TRACE("refused under MORLANE_LOCK_REFUSED=1: no lock, no cover");
        Buses buses;
        ASSERT_TRUE(buses.running());
        AwayCommand away("MORLANE_LOCK_REFUSED=1 DBUS_SYSTEM_BUS_ADDRESS='" + buses.system.address() + "'", "--lock",
                         scratch.file("refused.jsonl"));
        ASSERT_TRUE(waitFor([&] { return away.has("\"event\":\"ready\""); })) << away.output();
        EXPECT_TRUE(away.has("\"accepted\":false")) << away.output();
        EXPECT_FALSE(buses.lockCalled());
        EXPECT_FALSE(away.has("\"phase\":\"locking\"")) << away.output();
        EXPECT_TRUE(away.has("\"error\":true")) << away.output();
    }
}

using Rects = testing::ScreenRects;
using testing::coverWindows;
using testing::listedMonitors;

// A run that ended with away mode's cover up, on a two-monitor screen: the next start locks
// session c1 and covers each monitor until the lock settles; where no locker serves, it raises no
// cover at all.
TEST(AwayCommandIntegration, ARunThatEndedUnderTheCoverLocksAndCoversEveryMonitor) {
    testing::PrivateXServer x(1920, 1080);
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    x.run("xrandr --setmonitor left 960/254x1080/286+0+0 none");
    x.run("xrandr --setmonitor right 960/254x1080/286+960+0 none");
    // The screen's own monitor stays beside the two.
    const Rects listed = listedMonitors(x.run("xrandr --listmonitors"));
    ASSERT_EQ(listed, (Rects{"1920x1080+0+0", "960x1080+0+0", "960x1080+960+0"}));
    Scratch scratch("away-cover");
    std::ofstream(scratch.file("record.json"))
        << R"({"awayCoverUp":true,"bootSession":"b","cleanExit":false,"curtainUp":false,)"
           R"("executablePath":"/usr/bin/morlane","heartbeatAt":"2026-01-02T03:04:05Z","heartbeatUptime":100,)"
           R"("launchID":"L1","pid":77,"safeMode":false,"startedAt":"2026-01-02T03:00:00Z","version":1})";
    const std::string arguments =
        "--display " + x.display() + " --cover --run-record '" + scratch.file("record.json").string() + "'";
    {
        SCOPED_TRACE("logind locks");
        Buses buses;
        ASSERT_TRUE(buses.running());
        AwayCommand away(buses.environment(), arguments, scratch.file("locks.jsonl"));
        ASSERT_TRUE(waitFor([&] { return away.has("\"event\":\"ready\""); })) << away.output();
        EXPECT_TRUE(buses.lockCalled()) << "Lock on session c1";
        EXPECT_TRUE(away.has("\"phase\":\"locking\"")) << away.output();
        EXPECT_TRUE(waitFor([&] { return coverWindows(x.run("xwininfo -root -tree")) == listed; }, 10s))
            << "one cover per monitor\n" << x.run("xwininfo -root -tree");
        // The lock confirmed: away mode is off and the cover comes down.
        ASSERT_TRUE(buses.logind.setLockedHint(true));
        ASSERT_TRUE(waitFor([&] { return away.has("\"up\":false"); })) << away.output();
        EXPECT_TRUE(waitFor([&] { return coverWindows(x.run("xwininfo -root -tree")).empty(); }, 10s));
    }
    {
        SCOPED_TRACE("no locker serves: no cover");
        Buses buses;
        ASSERT_TRUE(buses.running());
        AwayCommand away("MORLANE_LOCK_REFUSED=1 DBUS_SYSTEM_BUS_ADDRESS='" + buses.system.address() + "'", arguments,
                         scratch.file("refused.jsonl"));
        ASSERT_TRUE(waitFor([&] { return away.has("\"event\":\"ready\""); })) << away.output();
        EXPECT_TRUE(away.has("\"accepted\":false")) << away.output();
        EXPECT_FALSE(away.has("\"event\":\"cover\"")) << away.output();
        EXPECT_TRUE(coverWindows(x.run("xwininfo -root -tree")).empty());
    }
}

}  // namespace
}  // namespace morlane
