/*
 * Checks an executor whose time moves only when the test tells it to, so timer behaviour can be
 * tested without waiting. Tasks go in through post and postAfter, and run when the test calls
 * runUntilIdle, advance or runNextTimer. Most checks compare the executor's own clock and the
 * order of the tasks run against exact values. Tasks capture locals by reference, so those locals
 * must live until the last drive call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/ManualExecutor.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

TEST(ManualExecutor, NothingRunsUntilDriven) {
    ManualExecutor executor;
    bool ran = false;
    executor.post([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualExecutor, TimersRunInVirtualTimeOrderWithTiesInPostingOrder) {
    ManualExecutor executor;
    const auto start = executor.now();
    std::vector<std::string> order;
    std::vector<std::chrono::nanoseconds> at;
    auto record = [&](std::string name) {
        return [&, name] {
            order.push_back(name);
            at.push_back(executor.now() - start);
        };
    };
    executor.postAfter(30ms, record("c"));
    executor.postAfter(10ms, record("a1"));
    executor.postAfter(20ms, record("b"));
    executor.postAfter(10ms, record("a2"));
    executor.post(record("now"));

    // The posted task runs at 0 ms and the timers at 10, 10 and 20 ms, which makes 4; the one due
    // at 30 ms lies beyond the target. The clock stops at each due time on the way and still ends
    // at 25 ms, not at the last timer.
    EXPECT_EQ(executor.advance(25ms), 4u);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "a1", "a2", "b"}));
    EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0ms, 10ms, 10ms, 20ms}));
    EXPECT_EQ(executor.now() - start, 25ms);

    // Jumps straight to the next due time, here 5 ms ahead, and returns false once no timer is
    // left.
    EXPECT_TRUE(executor.runNextTimer());
    EXPECT_EQ(order.back(), "c");
    EXPECT_EQ(executor.now() - start, 30ms);
    EXPECT_FALSE(executor.runNextTimer());
}

TEST(ManualExecutor, CancelledTimerNeverRunsAndIsNotPending) {
    ManualExecutor executor;
    int ran = 0;
    auto handle = executor.postAfter(5s, [&] { ++ran; });
    executor.postAfter(1s, [&] { handle.cancel(); });  // cancelled by an earlier task
    auto other = executor.postAfter(10s, [&] { ran += 10; });
    other.cancel();
    // The two are the 5 s timer, which is cancelled only when time reaches 1 s, and the 1 s task
    // that cancels it. The 10 s timer was cancelled already and no longer counts.
    EXPECT_EQ(executor.pendingCount(), 2u);
    executor.advance(1min);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_TRUE(handle.isCancelled());
    other.cancel();  // harmless after the fact
}

TEST(ManualExecutor, TasksPostedDuringARunThatAreDueRunInTheSameAdvance) {
    ManualExecutor executor;
    const auto start = executor.now();
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> seen;
    executor.postAfter(10ms, [&] {
        seen.emplace_back("timer", executor.now() - start);
        executor.post([&] { seen.emplace_back("posted", executor.now() - start); });
        executor.postAfter(5ms, [&] { seen.emplace_back("chained", executor.now() - start); });
        executor.postAfter(50ms, [&] { seen.emplace_back("late", executor.now() - start); });
    });
    // Delays given inside a task count from the virtual time at which that task runs. The chained
    // timer is due at 10 + 5 = 15 ms and still fits into this advance; the late one is due at 10 +
    // 50 = 60 ms, so 60 - 20 = 40 ms remain afterwards.
    executor.advance(20ms);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("timer"), std::chrono::nanoseconds(10ms)));
    EXPECT_EQ(seen[1], std::make_pair(std::string("posted"), std::chrono::nanoseconds(10ms)));
    EXPECT_EQ(seen[2], std::make_pair(std::string("chained"), std::chrono::nanoseconds(15ms)));
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_EQ(executor.nextDueIn(), std::chrono::nanoseconds(40ms));
}

TEST(ManualExecutor, RunUntilIdleDoesNotMoveTimeAndNeverSleeps) {
    ManualExecutor executor;
    const auto before = executor.now();
    bool ran = false;
    executor.postAfter(std::chrono::hours(24 * 365), [&] { ran = true; });
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(executor.runUntilIdle(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(executor.now(), before);
    EXPECT_TRUE(executor.runNextTimer());
    EXPECT_TRUE(ran);
    // A year of virtual time passed in far less than a real minute.
    EXPECT_LT(std::chrono::steady_clock::now() - wallBefore, 1min);
    EXPECT_EQ(executor.now() - before, std::chrono::hours(24 * 365));
}

TEST(ManualExecutor, IsCurrentOnOwnerAndWhileRunningAndPostsFromOtherThreads) {
    ManualExecutor executor;
    // No task is running yet: the thread that created the executor counts as current by itself.
    EXPECT_TRUE(executor.isCurrent());
    bool otherSawCurrent = true;
    std::thread([&] {
        otherSawCurrent = executor.isCurrent();
        executor.post([] {});
    }).join();
    EXPECT_FALSE(otherSawCurrent);
    bool currentInside = false;
    executor.post([&] { currentInside = executor.isCurrent(); });
    // Two tasks: the empty one from the other thread, certainly queued because that thread was
    // joined, and the one posted just above.
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_TRUE(currentInside);
}

TEST(ManualExecutor, SharedClockMovesWithTheExecutor) {
    auto clock = std::make_shared<ManualClock>(500.0);
    ManualExecutor executor(clock);
    executor.advance(2s);
    // The clock was created with a wall date of 500.0 seconds, so advancing by 2 s gives 502.0.
    EXPECT_DOUBLE_EQ(clock->wallDate(), 502.0);
    EXPECT_EQ(&executor.clock(), clock.get());
}

TEST(ManualExecutor, AcceptsPostsFromAnotherThreadWhileAdvancing) {
    ManualExecutor executor;
    std::atomic<int> ran{0};
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) {
            executor.post([&] { ++ran; });
            executor.postAfter(1ms, [&] { ++ran; });
        }
    });
    for (int i = 0; i < 200; ++i) executor.advance(1ms);
    poster.join();
    // After the join nothing more is posted, and no timer is due later than 1 ms from the current
    // virtual time. One more step therefore runs whatever is left, giving 1000 posts + 1000 timers
    // = 2000 however the threads interleaved.
    executor.advance(1ms);
    EXPECT_EQ(ran.load(), 2000);
}

}  // namespace
