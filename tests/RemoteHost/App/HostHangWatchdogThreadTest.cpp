// The hang watchdog's loop, pass by pass on a virtual clock with a main loop that answers only
// when the test lets it, and its thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostHangWatchdogThread.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Flags = HostHangWatchdog::Flags;
using Next = HostHangWatchdogThread::Next;

TEST(HostHangWatchdog, TheLimitFollowsTheFlags) {
    struct Case {
        Flags flags;
        std::optional<double> limit;
    };
    //                curtain recovery bigText changing
    const std::vector<Case> cases{
        {{true, false, false, true}, 12},   {{false, true, false, true}, 12}, {{false, false, true, true}, 12},
        {{false, false, false, true}, {}},  {{true, false, false, false}, 4}, {{false, false, true, false}, 4},
        {{true, true, true, false}, 4},     {{false, true, false, false}, 12}, {{false, false, false, false}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flags.curtainUp << c.flags.recoveryEnabled << c.flags.bigTextEngaged
                                          << c.flags.displayChanging);
        EXPECT_EQ(HostHangWatchdogThread::limit(c.flags), c.limit);
    }
}

// Drives the loop as its thread would, the main loop stalled from the start.
struct Loop {
    explicit Loop(Flags flags, bool traced = false, bool handled = true) : handles(handled) {
        HostHangWatchdogThread::Hooks hooks;
        hooks.clock = &main.clock();
        hooks.traced = [traced] { return traced; };
        watchdog = std::make_shared<HostHangWatchdogThread>(main, std::chrono::milliseconds(500),
                                                            [this](double stall) {
                                                                stalls.push_back(stall);
                                                                return this->handles;
                                                            },
                                                            hooks);
        watchdog->setFlags(flags);
    }
    // Passes for `seconds` of virtual time; false once the loop has finished.
    bool run(double seconds) {
        for (double spent = 0; spent < seconds;) {
            main.clock().advance(std::chrono::milliseconds(500));
            spent += 0.5;
            const Next next = watchdog->pass();
            if (next == Next::finish) return false;
            if (next == Next::pauseThenAgain) {
                main.clock().advance(std::chrono::seconds(1));
                spent += 1;
            }
        }
        return true;
    }
    ManualExecutor main;  // never run: the main thread is stalled until the test runs it
    bool handles;
    std::vector<double> stalls;
    std::shared_ptr<HostHangWatchdogThread> watchdog;
};

TEST(HostHangWatchdog, EndsAStalledMainThreadOnlyPastTheLimitAndNeverUnderADebugger) {
    struct Case {
        const char* name;
        Flags flags;
        double block;
        bool traced;
        std::optional<double> firstStall;  // none: the handler is never called
    };
    const std::vector<Case> cases{
        {"curtain, 5 s", {true, false, false, false}, 5, false, 4.0},
        {"recovery only, 5 s", {false, true, false, false}, 5, false, {}},
        {"recovery only, 13 s", {false, true, false, false}, 13, false, 12.0},
        {"no flag, 20 s", {false, false, false, false}, 20, false, {}},
        {"curtain while a display changes, 5 s", {true, false, false, true}, 5, false, {}},
        {"curtain while a display changes, 13 s", {true, false, false, true}, 13, false, 12.0},
        {"curtain under a debugger, 20 s", {true, true, true, false}, 20, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(c.flags, c.traced);
        const bool running = loop.run(c.block);
        EXPECT_EQ(running, !c.firstStall);
        if (c.firstStall) {
            ASSERT_EQ(loop.stalls.size(), 1u);
            // Measured from the posting of the unanswered probe, one interval after the start.
            EXPECT_DOUBLE_EQ(loop.stalls[0], *c.firstStall);
        } else {
            EXPECT_TRUE(loop.stalls.empty());
        }
    }
}

TEST(HostHangWatchdog, AnsweredProbesClearTheStallAndARefusingHandlerIsAskedAgainLater) {
    Loop idle(Flags{false, false, false, false});
    EXPECT_TRUE(idle.run(20));
    EXPECT_EQ(idle.main.pendingCount(), 1u);  // one probe, still outstanding
    idle.main.runUntilIdle();                 // the block ends: the late probe answers
    idle.watchdog->setFlags(Flags{true, false, false, false});
    EXPECT_TRUE(idle.run(3.5));  // a fresh probe from now on, not the 20 s old one
    EXPECT_TRUE(idle.stalls.empty());

    Loop refusing(Flags{true, false, false, false}, false, false);
    EXPECT_TRUE(refusing.run(6.5));
    ASSERT_EQ(refusing.stalls.size(), 2u);
    EXPECT_DOUBLE_EQ(refusing.stalls[0], 4.0);
    EXPECT_DOUBLE_EQ(refusing.stalls[1], 5.5);  // after the 1 s pause and one interval

    // Stopped (its main executor is about to go): no further probe or call, and the loop ends.
    Loop stopped(Flags{true, false, false, false});
    EXPECT_TRUE(stopped.run(2));
    stopped.watchdog->stop();
    EXPECT_FALSE(stopped.run(10));
    EXPECT_TRUE(stopped.stalls.empty());
    EXPECT_EQ(stopped.main.pendingCount(), 1u);  // the one probe posted before
}

int hangThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "morlane-hang") ++count;
    }
    return count;
}

TEST(HostHangWatchdog, StartsOneNamedThreadUnlessTheEnvironmentTurnsItOff) {
    struct Case {
        const char* value;  // none: unset
        bool starts;
    };
    const std::vector<Case> cases{{nullptr, true}, {"1", false}, {"true", true}, {"0", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ::setenv("MORLANE_DISABLE_HANG_WATCHDOG", c.value, 1);
        } else {
            ::unsetenv("MORLANE_DISABLE_HANG_WATCHDOG");
        }
        ManualExecutor main;
        std::atomic<bool> gone{false};
        HostHangWatchdogThread::Hooks hooks;
        // The thread waits here until the watchdog is gone, then finds it gone and ends.
        hooks.sleep = [&gone](double) {
            while (!gone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        auto watchdog = std::make_shared<HostHangWatchdogThread>(main, std::chrono::milliseconds(500),
                                                                 [](double) { return true; }, hooks);
        watchdog->start();
        watchdog->start();
        EXPECT_EQ(watchdog->started(), c.starts);
        // The name is set by the thread itself: wait for it (generously) when one should start.
        for (int i = 0; c.starts && hangThreads() < 1 && i < 2000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hangThreads(), c.starts ? 1 : 0);
        watchdog.reset();
        gone = true;
        for (int i = 0; hangThreads() > 0 && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hangThreads(), 0);
    }
    ::unsetenv("MORLANE_DISABLE_HANG_WATCHDOG");
}

}  // namespace
}  // namespace morlane
