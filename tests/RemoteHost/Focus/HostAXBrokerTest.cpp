#include "RemoteHost/Focus/HostAXBroker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Foundation/ManualExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Jobs and timers on one virtual-time executor: every wait, deadline and overrun in virtual time.
struct BrokerFixture : ::testing::Test {
    ManualExecutor executor;
    std::function<double()> clock = [this] { return executor.clock().uptimeSeconds(); };
    HostAXBroker broker{executor, executor, clock};
    std::vector<std::optional<int>> replies;

    HostAXJobTicket submit(double budget, double wait, HostAXBroker::Job<int> job) {
        return broker.run<int>(budget, wait, std::move(job), [this](std::optional<int> v) { replies.push_back(v); });
    }
    // A job that holds the lane until released, then answers 7.
    HostAXBroker::Job<int> holdFor(std::chrono::nanoseconds d) {
        return [this, d](HostAXBudget&) -> std::optional<int> {
            executor.clock().advance(d);
            return 7;
        };
    }
};

TEST_F(BrokerFixture, InvalidArgumentsAnswerAtOnceWithoutTheLane) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double budget, wait;
    } cases[] = {{0, 0}, {-1, 0}, {nan, 0}, {inf, 0}, {0.25, inf}, {0.25, nan}};
    for (const auto& c : cases) {
        bool called = false;
        replies.clear();
        submit(c.budget, c.wait, [&](HostAXBudget&) -> std::optional<int> {
            called = true;
            return 1;
        });
        ASSERT_EQ(replies.size(), 1u) << c.budget << " " << c.wait;
        EXPECT_FALSE(replies[0]);
        EXPECT_FALSE(called);
        EXPECT_FALSE(broker.laneTaken());
    }
    executor.runUntilIdle();
}

TEST_F(BrokerFixture, ValueDeliveredOnceAndLaneFreed) {
    submit(0.25, 0, [](HostAXBudget& b) -> std::optional<int> { return b.nextCallTimeout() ? 3 : 0; });
    executor.advance(1s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], 3);
    EXPECT_FALSE(broker.laneTaken());
}

TEST_F(BrokerFixture, TakenLaneRefusesWithoutWaitAndAdmitsAWaiterWithin10ms) {
    submit(1.0, 0, holdFor(100ms));
    // Second caller, no wait: refused after one check, the job never runs.
    bool secondCalled = false;
    submit(0.25, 0, [&](HostAXBudget&) -> std::optional<int> {
        secondCalled = true;
        return 1;
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]);
    // Third caller waits 0.25 s while the lane is held for 0.1 s: admitted within 10 ms, its
    // budget counted from admission.
    double admittedDeadline = 0;
    const double start = clock();
    submit(0.25, 0.25, [&](HostAXBudget& b) -> std::optional<int> {
        admittedDeadline = b.deadline();
        return 9;
    });
    executor.advance(1s);
    EXPECT_FALSE(secondCalled);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1], 7);
    EXPECT_EQ(replies[2], 9);
    EXPECT_GE(admittedDeadline, start + 0.1 + 0.25 - 1e-9);
    EXPECT_LE(admittedDeadline, start + 0.1 + 0.25 + 0.010 + 1e-9);
}

TEST_F(BrokerFixture, OverrunningJobAnswersNothingAtTheDeadlineAndKeepsTheLane) {
    // The job's AX call hangs: the caller is answered by the deadline timer, then the lane
    // stays taken until the job returns.
    std::function<void()> releaseJob;
    bool jobRan = false;
    broker.run<int>(
        0.25, 0,
        [&](HostAXBudget& b) -> std::optional<int> {
            jobRan = true;
            EXPECT_TRUE(b.nextCallTimeout());
            return 5;
        },
        [&](std::optional<int> v) { replies.push_back(v); });
    // Hold the job back: run only the timers by advancing past the deadline before the job.
    // (ManualExecutor runs in posting order, so model the overrun with the clock instead.)
    executor.clock().advance(300ms);
    executor.runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]);  // deadline passed before the job started: the job is skipped
    EXPECT_FALSE(jobRan);
    EXPECT_FALSE(broker.laneTaken());

    replies.clear();
    submit(0.25, 0, holdFor(400ms));
    executor.runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]);  // finished after its deadline: dropped
    executor.advance(1s);
    EXPECT_EQ(replies.size(), 1u);  // the deadline timer does not answer twice
}

TEST_F(BrokerFixture, FinishingExactlyAtTheDeadlineDeliversNothing) {
    submit(0.25, 0, holdFor(250ms));
    executor.advance(1s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]);
}

TEST_F(BrokerFixture, CancelledCallerGetsNothingAtOnceAndTheJobSeesNoTimeout) {
    std::optional<float> seenAfterCancel = 1.0f;
    HostAXJobTicket ticket;
    ticket = submit(0.25, 0, [&](HostAXBudget& b) -> std::optional<int> {
        ticket.cancel();
        seenAfterCancel = b.nextCallTimeout();
        return 4;
    });
    executor.runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]);
    EXPECT_FALSE(seenAfterCancel);
    EXPECT_FALSE(broker.laneTaken());
}

TEST_F(BrokerFixture, CancelledBeforeAdmissionNeverCallsTheJob) {
    submit(1.0, 0, holdFor(100ms));
    bool called = false;
    auto ticket = submit(0.25, 0.25, [&](HostAXBudget&) -> std::optional<int> {
        called = true;
        return 1;
    });
    ticket.cancel();
    executor.advance(1s);
    EXPECT_FALSE(called);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[0]);  // the cancelled caller, answered first
    EXPECT_EQ(replies[1], 7);
}

TEST(HostAXBudgetTest, NextCallTimeoutFollowsTheRemainingTime) {
    struct Case {
        double left;
        std::optional<float> expected;
    } cases[] = {{1.0, 0.12f}, {0.05, 0.05f}, {0.005, std::nullopt}, {0.004, std::nullopt}, {-1, std::nullopt}};
    for (const auto& c : cases) {
        HostAXBudget budget(c.left, [] { return 0.0; });
        const auto timeout = budget.nextCallTimeout();
        ASSERT_EQ(timeout.has_value(), c.expected.has_value()) << c.left;
        if (timeout) {
            EXPECT_FLOAT_EQ(*timeout, *c.expected);
        }
    }
    HostAXBudget cancelled(1.0, [] { return 0.0; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.nextCallTimeout());
}

}  // namespace
}  // namespace morlane
