/*
 * Drives SignalingKeepalive with a hand-moved executor and clock, so schedules of many seconds run
 * at once and can be checked to the nanosecond. The callbacks from make() only record: a probe
 * leaves its completion in pings, a failure lands in failures, and both are stamped with the time
 * since the fixture was built. A test alternates advance(), which brings due probes and timeouts,
 * with answerLast(), which plays the reply. The vectors are shared by all keepalives of one test,
 * so a count covers them together.
 */
#include "RemoteShared/Signaling/SignalingKeepalive.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Foundation/ManualExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

class KeepaliveTest : public ::testing::Test {
protected:
    std::shared_ptr<SignalingKeepalive> make(SignalingKeepalive::Timing timing = SignalingKeepalive::Timing::host()) {
        return SignalingKeepalive::create(
            timing,
            [this](SignalingKeepalive::Completion completion) {
                pings.push_back(std::move(completion));
                pingTimes.push_back(executor.clock().continuous() - start);
            },
            [this](SignalingKeepalive::Failure failure) {
                failures.push_back(failure);
                failureTimes.push_back(executor.clock().continuous() - start);
            },
            executor, executor.clock());
    }

    // Needs at least one recorded probe. The completion stays in pings, so a test can also answer
    // too late; the run afterwards is needed because an answer takes effect on the executor, not
    // inside the call.
    void answerLast(std::optional<std::string> error = std::nullopt) {
        pings.back()(std::move(error));
        executor.runUntilIdle();
    }

    ManualExecutor executor;
    // Reads the executor's clock, so it has to be declared after executor: members are initialised
    // in declaration order.
    std::chrono::nanoseconds start = executor.clock().continuous();
    std::vector<SignalingKeepalive::Completion> pings;
    std::vector<std::chrono::nanoseconds> pingTimes;
    std::vector<SignalingKeepalive::Failure> failures;
    std::vector<std::chrono::nanoseconds> failureTimes;
};

TEST_F(KeepaliveTest, ScheduleAndTimeoutInVirtualTime) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(25s);
    answerLast();
    executor.advance(25s);  // 50 s: second probe
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pingTimes[1], 50s);
    answerLast();
    executor.advance(25s);  // 75 s: third probe
    ASSERT_EQ(pings.size(), 3u);
    EXPECT_EQ(pingTimes[2], 75s);
    // The probe at 75 s plus 10 s without an answer gives 85 s; stopping 1 ns short pins the
    // deadline from both sides.
    executor.advance(10s - 1ns);
    EXPECT_TRUE(failures.empty());
    executor.advance(1ns);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], SignalingKeepalive::Failure::timeout);
    EXPECT_EQ(failureTimes[0], 85s);
    EXPECT_TRUE(keepalive->finished());
    // Nothing runs after a failure, and a late answer changes nothing.
    answerLast();
    executor.advance(100s);
    EXPECT_EQ(pings.size(), 3u);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(KeepaliveTest, SilentConnectionFailsThirtyFiveSecondsAfterStart) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(35s - 1ns);
    EXPECT_TRUE(failures.empty());
    executor.advance(1ns);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failureTimes[0], 35s);
    EXPECT_EQ(SignalingKeepalive::rawValue(failures[0]), "keepalive timed out");
}

TEST_F(KeepaliveTest, ExtraProbeWhileUnansweredDoesNothing) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(3s);
    keepalive->send();
    ASSERT_EQ(pings.size(), 1u);
    const auto first = keepalive->lastProbe();
    executor.advance(2s);
    keepalive->send();
    EXPECT_EQ(pings.size(), 1u);
    EXPECT_EQ(keepalive->lastProbe(), first);
}

TEST_F(KeepaliveTest, ExtraProbeDoesNotMoveTheSchedule) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(10s);
    keepalive->send();
    answerLast();
    // 10 s + 15 s reaches the regular 25 s slot; a schedule restarted by the extra probe would
    // give 35 s instead.
    executor.advance(15s);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pingTimes[1], 25s);
}

TEST_F(KeepaliveTest, ErrorAnswerFailsOnceAndNotAfterStop) {
    {
        auto keepalive = make();
        keepalive->start();
        executor.advance(25s);
        answerLast("connection lost");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(SignalingKeepalive::rawValue(failures[0]), "keepalive ping failed");
        executor.advance(60s);
        EXPECT_EQ(failures.size(), 1u);
    }
    failures.clear();
    pings.clear();
    {
        auto keepalive = make();
        keepalive->start();
        executor.advance(25s);
        keepalive->stop();
        answerLast("connection lost");
        executor.advance(60s);
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(pings.size(), 1u);
    }
}

TEST_F(KeepaliveTest, StartIsIdempotentAndFinal) {
    auto keepalive = make();
    keepalive->start();
    keepalive->start();
    executor.advance(25s);
    EXPECT_EQ(pings.size(), 1u);

    // The first keepalive's probe stays unanswered, so it times out during the 100 s and sends
    // nothing more; a second entry in pings could only come from the stopped one.
    auto stopped = make();
    stopped->stop();
    stopped->start();
    stopped->send();
    executor.advance(100s);
    EXPECT_EQ(pings.size(), 1u);
}

TEST_F(KeepaliveTest, TimeAsleepCounts) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(5s);
    // The clock now stands at 65 s, past the 25 s due time, and one more check slice must be
    // enough for the probe to go out.
    executor.clock().advanceAsleep(60s);  // the machine sleeps past the probe's due time
    executor.advance(SignalingKeepalive::continuousCheckSlice);
    ASSERT_EQ(pings.size(), 1u);
    // Asleep through the whole timeout: the unanswered probe fails on waking.
    executor.clock().advanceAsleep(20s);
    executor.advance(SignalingKeepalive::continuousCheckSlice);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(KeepaliveTest, CompletionFromAnotherThreadActsOnTheExecutor) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(25s);
    std::thread other([&] { pings.back()(std::nullopt); });
    other.join();
    // Still true after the join, because the other thread's answer has only been queued for the
    // executor.
    EXPECT_TRUE(keepalive->probing());
    executor.runUntilIdle();
    EXPECT_FALSE(keepalive->probing());
}

TEST_F(KeepaliveTest, DroppedKeepaliveLeavesNothingScheduled) {
    auto keepalive = make();
    keepalive->start();
    executor.advance(25s);
    // This copy and the one in pings both outlive the keepalive. Neither may keep it alive, or its
    // schedule would go on to a second probe at 50 s.
    auto completion = pings.back();
    keepalive.reset();
    completion(std::nullopt);
    executor.advance(100s);
    EXPECT_EQ(pings.size(), 1u);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace morlane
