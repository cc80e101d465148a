/*
 * Drives the Relauncher on a hand-moved clock, with callbacks that record spawns and log lines
 * instead of starting programs. A test calls launch, then repeatedly takes nextDue, sets the
 * recorder's time to it and passes that time to runDue until nothing is due. The recorder supplies
 * the spawn result and the running answer, so each outcome is fixed in advance.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "RemoteWatchdog/Helper/Relauncher.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::watchdog;

// The callbacks made here capture this, so a Recorder must stay in place and outlive its
// Relauncher. A result of 0 means the spawn worked; other values are errno codes.
struct Recorder {
    std::vector<double> spawnsAt;
    std::vector<std::vector<std::string>> arguments;
    std::vector<std::string> lines;
    int result = 0;
    bool running = false;
    double now = 0;

    Relauncher make() {
        return Relauncher({[this](const auto& args) {
                               spawnsAt.push_back(now);
                               arguments.push_back(args);
                               return result;
                           },
                           [this] { return running; }, [this](const std::string& l) { lines.push_back(l); }});
    }
};

// Moves a manual clock from due step to due step.
void runUntilIdle(Relauncher& r, Recorder& rec, bool shuttingDown = false) {
    while (auto due = r.nextDue()) {
        rec.now = *due;
        r.runDue(rec.now, shuttingDown);
    }
}

TEST(Relauncher, Attempts) {
    const std::vector<std::string> recovered = {"--morlane-recovered"};
    const std::vector<std::string> safe = {"--morlane-recovered", "--morlane-safe-mode"};
    // In the first row the spawn returning 0 ends the series, although running keeps answering
    // false. In the second each of the three failures adds one line and the next attempt follows 6
    // s later.
    const struct {
        const char* name;
        int result;
        bool running;
        int attempts;
        bool shuttingDown;
        std::vector<std::string> args;
        std::vector<double> spawnsAt;
        size_t lines;
    } cases[] = {
        {"starts after 1 s", 0, false, 3, false, safe, {1}, 0},
        {"every attempt fails", ENOENT, false, 3, false, recovered, {1, 7, 13}, 3},
        {"already running again", 0, true, 3, false, recovered, {}, 0},
        {"no attempts left", 0, false, 0, false, recovered, {}, 0},
        {"shutting down", 0, false, 3, true, recovered, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        rec.result = c.result;
        rec.running = c.running;
        auto r = rec.make();
        r.launch(c.args, c.attempts, 0, c.shuttingDown);
        runUntilIdle(r, rec, c.shuttingDown);
        EXPECT_EQ(rec.spawnsAt, c.spawnsAt);
        EXPECT_EQ(rec.lines.size(), c.lines);
        EXPECT_FALSE(r.inFlight());
        for (const auto& a : rec.arguments) EXPECT_EQ(a, c.args);
    }
}

TEST(Relauncher, FailureLineAndTheLastCallAt18Seconds) {
    Recorder rec;
    rec.result = EACCES;
    auto r = rec.make();
    r.launch({"--morlane-recovered"}, 3, 0, false);
    std::vector<double> dues;
    while (auto due = r.nextDue()) {
        dues.push_back(*due);
        EXPECT_TRUE(r.inFlight());
        rec.now = *due;
        r.runDue(rec.now, false);
    }
    // Each failed spawn (1, 7, 13) is followed by a step 5 s later (6, 12, 18), and a further
    // attempt comes 1 s after that. The step at 18 has no attempt left to schedule, yet the
    // relaunch counts as in flight until it has run.
    EXPECT_EQ(dues, (std::vector<double>{1, 6, 7, 12, 13, 18}));
    ASSERT_EQ(rec.lines.size(), 3u);
    EXPECT_EQ(rec.lines[0], "Relaunch failed: Permission denied");
}

TEST(Relauncher, PowerOffBetweenAttemptsStops) {
    Recorder rec;
    rec.result = ENOEXEC;
    auto r = rec.make();
    r.launch({"--morlane-recovered"}, 3, 0, false);
    rec.now = 1;
    r.runDue(1, false);
    rec.now = 6;
    // Shutdown is noticed at the step between attempts, so the spawn otherwise due at 7 never
    // happens.
    r.runDue(6, true);
    EXPECT_FALSE(r.inFlight());
    EXPECT_EQ(r.nextDue(), std::nullopt);
    EXPECT_EQ(rec.spawnsAt, std::vector<double>{1});
}

}  // namespace
