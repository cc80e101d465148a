/*
 * Runs the window keeper on a real X server with a window manager and two terminal windows. One
 * window is moved before recordSettled and must be put back; the other is moved after it and must
 * stay. Positions are read with wmctrl and changed with xdotool, so the checks do not rest on the
 * window access being tested. The keeper works on a real queue, and the test thread waits for each
 * of its callbacks before going on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "Foundation/InlineExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteHost/BigText/LiveWindowAccess.hpp"
#include "Support/DummyXorgSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Checks every 50 ms until the time is up, then once more, so a condition that came true during
// the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window's geometry as wmctrl reads it from the window manager; none when it is not listed.
std::optional<Geometry> wmctrlGeometry(const testing::DummyXServer& server, const std::string& title) {
    std::istringstream lines(server.run("wmctrl -l -G 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, desktop, host, name;
        Geometry g;
        fields >> id >> desktop >> g.x >> g.y >> g.width >> g.height >> host;
        // The title is the rest of the line, since it may hold spaces. It starts with the blank
        // that separates it from the host, hence the " " in the comparison.
        std::getline(fields, name);
        if (name == " " + title) return g;
    }
    return std::nullopt;
}

// A window that is not listed has no geometry and is near nothing.
bool near(const std::optional<Geometry>& g, int x, int y) {
    return g && std::abs(g->x - x) <= 2 && std::abs(g->y - y) <= 2;
}

class BigTextWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << server.why();
        // The window manager has to answer before the terminals start, so that it manages them
        // from the beginning and wmctrl can list them. The order also fixes the indexes: pids[0]
        // is openbox, 1 and 2 are the terminals.
        pids.push_back(start("openbox"));
        ASSERT_TRUE(waitFor([&] {
            int status = 0;
            server.run("wmctrl -m >/dev/null 2>&1", &status);
            return status == 0;
        }));
        pids.push_back(start("xterm -T bt-first -geometry 80x24+100+100"));
        pids.push_back(start("xterm -T bt-second -geometry 60x20+900+300"));
        ASSERT_TRUE(waitFor([&] { return wmctrlGeometry(server, "bt-first") && wmctrlGeometry(server, "bt-second"); }));
    }
    void TearDown() override {
        // Newest first, so the terminals end before their window manager.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
    }
    pid_t start(const std::string& command) {
        // The command goes to the background with its streams redirected, so the pid from echo is
        // all the output there is to parse.
        const std::string pid = server.run("setsid " + command + " >/dev/null 2>&1 </dev/null & echo $!");
        return static_cast<pid_t>(std::stoi(pid));
    }
    // Turns a call that reports through a callback into one that blocks. The operation must call
    // back, or the wait does not end.
    void await(const std::function<void(std::function<void()>)>& operation) {
        std::promise<void> finished;
        operation([&] { finished.set_value(); });
        finished.get_future().wait();
    }

    testing::DummyXServer server;
    std::vector<pid_t> pids;
};

TEST_F(BigTextWindows, PutsBackWhatTheSystemMovedAndLeavesWhatTheUserMoved) {
    LiveWindowAccess access(server.display());
    InlineExecutor main;
    std::vector<int> clientPids{pids[1], pids[2]};
    const auto firstBefore = wmctrlGeometry(server, "bt-first");
    const auto secondBefore = wmctrlGeometry(server, "bt-second");
    {
        // The inner scope ends the keeper first and then its queue, while the window access and
        // the executor they use still exist.
        SerialQueue queue("test.bigtext.windows");
        BigTextWindowKeeper keeper(access, queue, main);
        await([&](auto done) { keeper.snapshot({0, 0, 2048, 1536}, clientPids, done); });
        ASSERT_EQ(keeper.before().size(), 2u);

        server.run("xdotool search --name '^bt-first$' windowmove --sync 40 60");  // the system's refit
        // Waits until the window manager reports the move; otherwise recordSettled could note the
        // old position as the settled one.
        ASSERT_TRUE(waitFor([&] { return !near(wmctrlGeometry(server, "bt-first"), firstBefore->x, firstBefore->y); }));
        // Notes where both windows stand now. A window found elsewhere later counts as moved by
        // the user.
        await([&](auto done) { keeper.recordSettled(done); });

        server.run("xdotool search --name '^bt-second$' windowmove --sync 1200 700");  // the user
        ASSERT_TRUE(waitFor([&] { return !near(wmctrlGeometry(server, "bt-second"), secondBefore->x, secondBefore->y); }));
        const auto secondMoved = wmctrlGeometry(server, "bt-second");

        std::promise<int> moved;
        keeper.restore([&](int n) { moved.set_value(n); });
        // Exactly one: bt-first is where the change left it, while bt-second has moved since.
        EXPECT_EQ(moved.get_future().get(), 1);
        // Polled, because the window manager may carry out the move some time after the restore
        // has reported.
        EXPECT_TRUE(waitFor([&] { return near(wmctrlGeometry(server, "bt-first"), firstBefore->x, firstBefore->y); }))
            << wmctrlGeometry(server, "bt-first")->x << "," << wmctrlGeometry(server, "bt-first")->y;
        EXPECT_TRUE(near(wmctrlGeometry(server, "bt-second"), secondMoved->x, secondMoved->y));
    }
}

}  // namespace
}  // namespace morlane
