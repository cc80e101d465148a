#include <gtest/gtest.h>

#include <chrono>

#include "FakeCaptureSupport.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"

namespace morlane {
namespace {

using namespace std::chrono_literals;

struct ControllerFixture {
    ManualExecutor executor;
    std::shared_ptr<testing::FakeStreamLog> log = std::make_shared<testing::FakeStreamLog>();
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>(executor.clock());
    ShareableContent content{{testing::testDisplay()}, {}};
    RemoteCapture capture{testing::fakeEnvironment(executor, log), [this] { return content; }};
    std::vector<StreamQuality> qualities;
    std::vector<bool> cursor;
    std::vector<bool> health;

    ControllerFixture() {
        capture.onQuality = [this](StreamQuality q) { qualities.push_back(q); };
        capture.onCursorVisibility = [this](bool v) { cursor.push_back(v); };
        capture.onHealth = [this](bool h) { health.push_back(h); };
    }
    struct Outcome {
        bool done = false;
        std::optional<CaptureError::Kind> error;
        std::uint64_t token = 0;
    };
    std::shared_ptr<Outcome> start(HostDisplay display = testing::testDisplay()) {
        auto outcome = std::make_shared<Outcome>();
        capture.start(display, sink, std::nullopt, nullptr, [outcome](std::optional<CaptureError> e, std::uint64_t t) {
            outcome->done = true;
            if (e) outcome->error = e->kind;
            outcome->token = t;
        });
        return outcome;
    }
};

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
    ScopedCaptureOwner owner{UINT64_MAX};
    EXPECT_EQ(owner.advance(), 1u);
    owner.current = 0;
    EXPECT_EQ(owner.advance(), 1u);
}

TEST(RemoteCaptureTest, StopWhileStartingKeepsEveryRelayAway) {
    ControllerFixture f;
    auto outcome = f.start();
    f.capture.stop();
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
    f.capture.setViewport(ViewportRegion{5, 5000, 100, 400, 300, 1170, 2532, 2});
    f.start(other);
    f.executor.runUntilIdle();
    EXPECT_FALSE(f.capture.requestedViewport()) << "a viewport off the display is dropped at start";
    f.capture.stop();
    EXPECT_FALSE(f.capture.deliveredSharpness());
}

}  // namespace
}  // namespace morlane
