/*
 * Checks how RemoteCapture handles starts, stops, restarts, failed stream updates and window
 * exclusions, with a fake stream log and a hand-driven executor in place of a real screen.
 * Requests leave work on the executor, so a test issues one or several, runs the executor, then
 * compares the callbacks, the stream log and the capture's own state. Issuing two requests before
 * running the executor is how one is made to overtake the other. Switches on the log that make the
 * stream refuse something are set after the normal setup has run, so that just the later step
 * fails.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "FakeCaptureSupport.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Member order matters: the sink takes the executor's clock and the capture takes the executor and
// the log, so those are built first. The callbacks hold this, so a fixture must stay where it was
// constructed.
struct ControllerFixture {
    ManualExecutor executor;
    std::shared_ptr<testing::FakeStreamLog> log = std::make_shared<testing::FakeStreamLog>();
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>(executor.clock());
    ShareableContent content{{testing::testDisplay()}, {}};
    // The listing is copied from content whenever the capture asks, so a test that adds a display
    // or closes a window changes what the next start finds.
    RemoteCapture capture{testing::fakeEnvironment(executor, log), [this] { return content; }};
    std::vector<StreamQuality> qualities;
    std::vector<bool> cursor;
    std::vector<bool> health;
    int exclusionsLost = 0;

    ControllerFixture() {
        for (const std::uint32_t id : {11u, 12u}) {
            ShareableWindow window;
            window.id = id;
            content.windows.push_back(window);
        }
        capture.onExclusionLost = [this] { ++exclusionsLost; };
        capture.onQuality = [this](StreamQuality q) { qualities.push_back(q); };
        capture.onCursorVisibility = [this](bool v) { cursor.push_back(v); };
        capture.onHealth = [this](bool h) { health.push_back(h); };
    }
    // done separates a start that succeeded from one that has not answered yet, since error is
    // empty in both cases.
    struct Outcome {
        bool done = false;
        std::optional<CaptureError::Kind> error;
        std::uint64_t token = 0;
    };
    std::shared_ptr<Outcome> start(HostDisplay display = testing::testDisplay(), bool keepingExclusions = false) {
        auto outcome = std::make_shared<Outcome>();
        capture.start(display, sink, keepingExclusions, std::nullopt, nullptr,
                      [outcome](std::optional<CaptureError> e, std::uint64_t t) {
            outcome->done = true;
            if (e) outcome->error = e->kind;
            outcome->token = t;
        });
        return outcome;
    }
    // Asks to exclude the windows; the answer once everything ran.
    std::shared_ptr<std::optional<bool>> exclude(std::set<std::uint32_t> windows) {
        // The inner optional stays empty until the capture answers, which keeps no answer apart
        // from an answer of false.
        auto answer = std::make_shared<std::optional<bool>>();
        capture.excludeWindows(std::move(windows), [answer](bool excluded) { *answer = excluded; });
        return answer;
    }
    // The same, run to its answer.
    std::optional<bool> excludeNow(std::set<std::uint32_t> windows) {
        auto answer = exclude(std::move(windows));
        executor.runUntilIdle();
        return *answer;
    }
};

// Neither start has run when the second arrives. The overtaken one must still call back, with
// cancelled, or its caller would wait for ever; quality and rate are expected once, for the winner
// alone.
TEST(RemoteCaptureTest, TheNewerOfTwoStartsWins) {
    ControllerFixture f;
    auto first = f.start();
    auto second = f.start();
    f.executor.runUntilIdle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_EQ(first->error, CaptureError::Kind::cancelled);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(second->token, f.capture.ownership().current);
    EXPECT_EQ(f.qualities, std::vector<StreamQuality>{StreamQuality::balanced});
    EXPECT_TRUE(f.capture.captureStarted());
    EXPECT_EQ(f.sink->rates, std::vector<int>{60});
    EXPECT_EQ(f.sink->lastDisplay, "1920x1080 @1x ?Hz");
}

TEST(RemoteCaptureTest, OwnerTokenNeverBecomesZero) {
    // Adding one to UINT64_MAX wraps to 0, which advance must step over to 1. Starting from 0
    // gives 1 by plain counting.
    ScopedCaptureOwner owner{UINT64_MAX};
    EXPECT_EQ(owner.advance(), 1u);
    owner.current = 0;
    EXPECT_EQ(owner.advance(), 1u);
}

TEST(RemoteCaptureTest, StopWhileStartingKeepsEveryRelayAway) {
    ControllerFixture f;
    auto outcome = f.start();
    // The executor has not run yet, so this stop arrives before the start has completed. Moving
    // the clock two seconds on gives delayed work, such as a health report, the chance to appear
    // if it was not cancelled.
    f.capture.stop(false);
    f.executor.advance(2000ms);
    EXPECT_EQ(outcome->error, CaptureError::Kind::cancelled);
    EXPECT_TRUE(f.health.empty());
    EXPECT_FALSE(f.capture.captureStarted());
    EXPECT_TRUE(f.log->stopped);
}

TEST(RemoteCaptureTest, ALadderSurvivesARestartWithoutStop) {
    ControllerFixture f;
    f.start();
    f.executor.runUntilIdle();
    f.capture.setLadder(LadderState{3, 30, 0.3, std::nullopt});
    f.executor.runUntilIdle();
    ASSERT_EQ(f.log->updates.size(), 1u);
    f.log->updates.clear();
    f.start();
    f.executor.runUntilIdle();
    // The new stream runs the requested ladder at once; sending the same ladder again changes nothing.
    ASSERT_EQ(f.log->updates.size(), 1u);
    // The ladder's 0.3 scales the display's 1920 pixels: 1920 x 0.3 = 576.
    EXPECT_EQ(f.log->updates[0].second.width, 576);
    f.capture.setLadder(LadderState{3, 30, 0.3, std::nullopt});
    f.executor.runUntilIdle();
    EXPECT_EQ(f.log->updates.size(), 1u);
}

TEST(RemoteCaptureTest, CursorVisibilityFollowsRequestsAndFailedUpdates) {
    for (const bool updatesFail : {false, true}) {
        ControllerFixture f;
        f.start();
        f.executor.runUntilIdle();
        f.log->failUpdates = updatesFail;
        f.capture.setRequestedShowsCursor(false);
        EXPECT_EQ(f.cursor, std::vector<bool>{false}) << "reported at once, before the stream changes";
        f.executor.runUntilIdle();
        if (updatesFail) {
            // The failed update takes the request back: visibility goes false at once, then true
            // again when the stream refuses, and the requested value returns to true with it.
            EXPECT_EQ(f.cursor, (std::vector<bool>{false, true}));
            EXPECT_TRUE(f.capture.requestedShowsCursor());
        } else {
            ASSERT_EQ(f.log->updates.size(), 1u);
            EXPECT_FALSE(f.log->updates[0].second.showsCursor);
            EXPECT_EQ(f.cursor, std::vector<bool>{false});
            EXPECT_FALSE(f.capture.appliedShowsCursor());
        }
    }
}

TEST(RemoteCaptureTest, ViewportSurvivesARestartOnTheSameDisplayOnly) {
    ControllerFixture f;
    f.start();
    f.executor.runUntilIdle();
    // The leading 4 is the epoch, which the applied region carries back below; the 400 by 300 area
    // at 100, 100 lies inside the 1920 by 1080 display.
    const ViewportRegion viewport{4, 100, 100, 400, 300, 1170, 2532, 2};
    f.capture.setViewport(viewport);
    f.executor.runUntilIdle();
    f.start();
    f.executor.runUntilIdle();
    EXPECT_EQ(f.capture.requestedViewport(), viewport);
    ASSERT_TRUE(f.capture.appliedCaptureRegion());
    EXPECT_EQ(f.capture.appliedCaptureRegion()->epoch, 4u);
    EXPECT_TRUE(f.capture.deliveredSharpness());
    HostDisplay other = testing::testDisplay();
    other.id = 8;
    f.content.displays.push_back(other);
    f.start(other);
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.capture.requestedViewport());
    // An x of 5000 lies past the display's right edge at 1920, so the start has to discard this
    // viewport although the display stays the same.
    f.capture.setViewport(ViewportRegion{5, 5000, 100, 400, 300, 1170, 2532, 2});
    f.start(other);
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.capture.requestedViewport()) << "a viewport off the display is dropped at start";
    f.capture.stop(false);
    EXPECT_FALSE(f.capture.deliveredSharpness());
}

// Each rule of an exclusion request: an answer of true only when the running stream confirmed
// exactly the windows asked for; every false answer leaves the windows in force as they were and
// an empty set or a missing window never reaches the stream.
TEST(RemoteCaptureTest, ExclusionRequestsAnswerWhatTheStreamConfirmed) {
    const std::set<std::uint32_t> before{11};
    struct Case {
        const char* name;
        bool started;
        std::set<std::uint32_t> windows;
        bool streamRefuses;
        bool answer;
        bool reachesStream;
    };
    const Case cases[] = {
        {"no capture started", false, {12}, false, false, false},
        {"empty set", true, {}, false, false, false},
        {"a window that is not listed", true, {12, 99}, false, false, false},
        {"the stream refuses", true, {12}, true, false, true},
        {"confirmed", true, {11, 12}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.start();
        f.executor.runUntilIdle();
        ASSERT_EQ(f.excludeNow(before), true);
        if (!c.started) {
            // Stopping with true keeps the exclusions, which is why {11} is still expected
            // although no capture runs.
            f.capture.stop(true);
            f.executor.runUntilIdle();
        }
        // The setup's own request for {11} is removed from the log, and refusal is switched on
        // only now, so that the setup could succeed.
        f.log->exclusions.clear();
        f.log->refuseExclusions = c.streamRefuses;
        auto answer = f.exclude(c.windows);
        f.executor.runUntilIdle();
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(f.capture.excludedWindowIDs(), c.answer ? c.windows : before);
        EXPECT_EQ(f.log->exclusions, c.reachesStream ? std::vector<std::set<std::uint32_t>>{c.windows}
                                                     : std::vector<std::set<std::uint32_t>>{});
        EXPECT_EQ(f.exclusionsLost, 0);
    }
}

// The owner raises the curtain on the first healthy report and asks at once to leave its covers
// out; the capture must count as started by then, or the covers would fail to be excluded.
TEST(RemoteCaptureTest, TheFirstHealthReportComesAfterTheStartCompleted) {
    ControllerFixture f;
    std::optional<bool> startedAtFirstReport;
    std::shared_ptr<std::optional<bool>> answer;
    // Replaces the fixture's handler. It samples captureStarted inside the callback, since
    // checking after the run could not show the order, and the guard makes later reports leave
    // that first sample alone.
    f.capture.onHealth = [&](bool healthy) {
        if (!healthy || startedAtFirstReport) return;
        startedAtFirstReport = f.capture.captureStarted();
        answer = f.exclude({11});
    };
    auto started = f.start();
    f.executor.runUntilIdle();
    ASSERT_TRUE(started->done && !started->error);
    ASSERT_TRUE(startedAtFirstReport) << "no healthy report";
    EXPECT_TRUE(*startedAtFirstReport);
    ASSERT_TRUE(answer);
    EXPECT_EQ(**answer, true);
}

TEST(RemoteCaptureTest, ARequestOvertakenBeforeItsTurnAnswersFalse) {
    ControllerFixture f;
    f.start();
    f.executor.runUntilIdle();
    // Both are queued before either runs. The first is answered false without reaching the stream,
    // so the log holds just {12}; the sets are not merged.
    auto first = f.exclude({11});
    auto second = f.exclude({12});
    f.executor.runUntilIdle();
    EXPECT_EQ(*first, false);
    EXPECT_EQ(*second, true);
    EXPECT_EQ(f.log->exclusions, (std::vector<std::set<std::uint32_t>>{{12}}));
}

// Exclusions end only by a stop or a start; the owner hears of it exactly when exclusions that
// were in force are dropped.
TEST(RemoteCaptureTest, ExclusionsLastAcrossARestartOnlyWhenKeptAndFound) {
    struct Case {
        const char* name;
        bool excluded;     // exclusions in force before
        bool stopKeeping;  // the stop before the new start keeps them
        bool startKeeping;
        bool windowCloses;  // one excluded window is gone at the new start
        int lost;
        std::vector<std::set<std::uint32_t>> newStream;  // what the new stream is asked to leave out
    };
    const Case cases[] = {
        {"kept, all windows there", true, true, true, false, 0, {{11, 12}}},
        {"kept, a window closed", true, true, true, true, 1, {}},
        {"stop drops them", true, false, true, false, 1, {}},
        {"start drops them", true, true, false, false, 1, {}},
        {"nothing to drop", false, false, false, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.start();
        f.executor.runUntilIdle();
        if (c.excluded) {
            ASSERT_EQ(f.excludeNow({11, 12}), true);
        }
        // In the row where the stop drops them, the start asks to keep exclusions that are already
        // gone, so the loss counts once, not twice.
        f.capture.stop(c.stopKeeping);
        f.executor.runUntilIdle();
        // Removes window 12, the last one pushed. The set {11, 12} is then dropped as a whole: the
        // new stream is not asked to leave out 11 alone.
        if (c.windowCloses) f.content.windows.pop_back();
        f.log->exclusions.clear();
        auto started = f.start(testing::testDisplay(), c.startKeeping);
        f.executor.runUntilIdle();
        EXPECT_TRUE(started->done && !started->error);
        EXPECT_EQ(f.exclusionsLost, c.lost);
        EXPECT_EQ(f.log->exclusions, c.newStream);
        EXPECT_EQ(f.capture.excludedWindowIDs(),
                  c.newStream.empty() ? std::set<std::uint32_t>{} : c.newStream.front());
    }
}

TEST(RemoteCaptureTest, AStartFailsWhenTheNewStreamCannotKeepTheExclusions) {
    ControllerFixture f;
    f.start();
    f.executor.runUntilIdle();
    ASSERT_EQ(f.excludeNow({11}), true);
    // Refusal begins after {11} is in force. The restart keeps exclusions, so a stream that cannot
    // apply them must fail the start; running on would show the window that was to be left out.
    f.log->refuseExclusions = true;
    auto restarted = f.start(testing::testDisplay(), true);
    f.executor.runUntilIdle();
    EXPECT_EQ(restarted->error, CaptureError::Kind::streamFailed);
    EXPECT_FALSE(f.capture.captureStarted());
}

}  // namespace
}  // namespace morlane
