#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>

#include "FakeCaptureSupport.hpp"
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using testing::FakeStreamLog;
using testing::RecordingSink;

struct SessionFixture {
    ManualExecutor executor;
    std::shared_ptr<FakeStreamLog> log = std::make_shared<FakeStreamLog>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(executor.clock());
    std::shared_ptr<CaptureScopeLease> lease;
    std::shared_ptr<RemoteCaptureSession> session;
    std::vector<bool> health;
    std::vector<CaptureError::Kind> failures;
    std::vector<CaptureRegion> regions;
    int guestFences = 0;

    explicit SessionFixture(bool scoped = false) {
        const Clock* clock = &executor.clock();
        lease = std::make_shared<CaptureScopeLease>(scoped, [clock] { return clock->uptimeSeconds(); });
        session = RemoteCaptureSession::make(HostCaptureScope::wholeDisplay(testing::testDisplay()), lease, sink,
                                             StreamQuality::balanced, std::nullopt, nullptr, [this] { ++guestFences; },
                                             testing::fakeEnvironment(executor, log));
        session->onHealth = [this](bool h) { health.push_back(h); };
        session->onFailure = [this](const CaptureError& e) { failures.push_back(e.kind); };
        session->onCaptureRegion = [this](const CaptureRegion& r) { regions.push_back(r); };
    }
    void start() {
        std::optional<CaptureError> error;
        bool done = false;
        session->start([&](std::optional<CaptureError> e) {
            error = e;
            done = true;
        });
        executor.runUntilIdle();
        ASSERT_TRUE(done);
        ASSERT_FALSE(error);
    }
    std::size_t resends() const {
        std::size_t n = 0;
        for (const auto& p : sink->pushes) n += p.timing && p.timing->resend;
        return n;
    }
};

TEST(RemoteCaptureSessionTest, StillScreenStaysHealthyAndRepeatsItsLastFrame) {
    struct Row {
        const char* name;
        std::optional<double> sinkSpacing;  // the sink's own still-repeat spacing
        std::size_t repeats;                // in 4 s
        double spacing;                     // between pushes
    };
    const Row rows[] = {
        {"sparse idle repeats", std::nullopt, 5, 0.8},
        {"the sink's spacing", 0.2, 20, 0.2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionFixture f;
        f.sink->stillRepeat = row.sinkSpacing;
        f.log->script = {CaptureFrameStatus::complete};
        f.log->steady = CaptureFrameStatus::idle;
        f.start();
        ASSERT_EQ(f.sink->pushes.size(), 1u);
        ASSERT_TRUE(f.sink->pushes[0].timing);
        EXPECT_FALSE(f.sink->pushes[0].timing->resend);
        f.executor.advance(4000ms);
        // Health holds on every tick of the still screen.
        ASSERT_GE(f.health.size(), 10u);
        for (bool h : f.health) EXPECT_TRUE(h);
        EXPECT_EQ(f.resends(), row.repeats);
        for (std::size_t i = 1; i < f.sink->pushes.size(); ++i) {
            const auto& p = f.sink->pushes[i];
            EXPECT_EQ(p.buffer, f.sink->pushes[0].buffer) << "a repeat pushes the last frame, no new capture";
            EXPECT_EQ(p.displayMs, 0);
            ASSERT_TRUE(p.timing);
            EXPECT_TRUE(p.timing->resend);
            EXPECT_EQ(p.timing->sourceID, f.sink->pushes[0].timing->sourceID);
            EXPECT_NEAR((p.timeStampNs - f.sink->pushes[i - 1].timeStampNs) / 1e9, row.spacing, 0.001) << i;
        }
        EXPECT_EQ(f.sink->counters_.withLock([](auto& s) { return s.snapshot.captureResends; }),
                  static_cast<std::int64_t>(row.repeats));
        EXPECT_TRUE(f.failures.empty());
    }
}

// The sender takes a pushed frame only when its encoder is free: `busy` after the last frame it
// took (its frame-rate cap, or an encode in progress). The last change of the screen must reach
// it soon even when the push that carried it was dropped.
TEST(RemoteCaptureSessionTest, LastChangeReachesABusySenderSoon) {
    using S = CaptureFrameStatus;
    struct Row {
        const char* name;
        std::vector<int> changedPolls;  // polls (60 per second from the start) that capture a change
        double busy;                    // seconds
        std::size_t repeatsAfterChange;  // pushes of the last change within 0.4 s after it, beside its own
    };
    const Row rows[] = {
        // The idle repeat goes out at 0.8 s; the change 17 ms later finds the sender busy.
        {"change just after an idle repeat", {0, 49}, 0.02, 1},
        // An encode takes 40 ms while the screen changes every frame: the burst's last frame is dropped.
        {"burst while the encoder is busy", {0, 30, 31, 32, 33, 34, 35}, 0.04, 1},
        // Nothing was pushed for half a second: the change is taken at once and costs no repeat.
        {"isolated change", {0, 30}, 0.04, 0},
    };
    for (const auto& row : rows) {
        SessionFixture f;
        std::deque<S> script(static_cast<std::size_t>(row.changedPolls.back()) + 1, S::idle);
        for (int poll : row.changedPolls) script[static_cast<std::size_t>(poll)] = S::complete;
        f.log->script = script;
        f.log->steady = S::idle;
        f.start();
        f.executor.advance(3000ms);

        const auto& pushes = f.sink->pushes;
        const auto last = std::find_if(pushes.rbegin(), pushes.rend(), [](const auto& p) { return !p.timing->resend; });
        ASSERT_NE(last, pushes.rend()) << row.name;
        const double changedAt = last->timeStampNs / 1e9;
        EXPECT_NEAR(changedAt - pushes.front().timeStampNs / 1e9, row.changedPolls.back() / 60.0, 0.002) << row.name;
        std::optional<double> takenAt;
        double lastTaken = -1;
        std::size_t repeats = 0;
        for (const auto& p : pushes) {
            const double at = p.timeStampNs / 1e9;
            const bool taken = lastTaken < 0 || at - lastTaken >= row.busy;
            if (taken) lastTaken = at;
            if (p.timing->sourceID != last->timing->sourceID) continue;  // another picture
            if (taken && !takenAt) takenAt = at;
            if (p.timing->resend && at - changedAt < 0.4) ++repeats;
        }
        ASSERT_TRUE(takenAt) << row.name;
        EXPECT_LE(*takenAt - changedAt, 0.15) << row.name << ": the sender got the last change late";
        EXPECT_EQ(repeats, row.repeatsAfterChange) << row.name;
        // The still screen then repeats its picture about every 0.8 s as before.
        EXPECT_NEAR((pushes.back().timeStampNs - pushes[pushes.size() - 2].timeStampNs) / 1e9, 0.8, 0.001) << row.name;
    }
}

// The stream reports changes as they happen: the session reads a change at once when the last
// read was a frame interval ago or more, else at the end of that interval, and never reads
// faster than the frame rate (60 per second here), however often the screen changes.
TEST(RemoteCaptureSessionTest, ReportedChangesAreReadAtOnceButNeverAboveTheFrameRate) {
    constexpr double kInterval = 1.0 / 60;
    struct Row {
        const char* name;
        std::vector<double> changes;         // seconds after the start, between the 60 Hz slots
        std::vector<double> expectedWaits;   // from each change to the read that shows it; empty: any up to an interval
    };
    std::vector<double> everyTwoMs;
    for (int i = 0; i < 500; ++i) everyTwoMs.push_back(0.5013 + i * 0.002);
    const Row rows[] = {
        {"change on a still screen", {0.5031}, {0}},
        {"changes more than an interval apart", {0.5031, 0.5372}, {0, 0}},
        {"change just after a read waits out the interval", {0.5031, 0.5081}, {0, kInterval - 0.005}},
        {"a change every 2 ms for a second", everyTwoMs, {}},
    };
    for (const auto& row : rows) {
        SessionFixture f;
        f.log->script = {CaptureFrameStatus::complete};
        f.log->steady = CaptureFrameStatus::idle;
        f.start();
        ASSERT_TRUE(f.log->wake) << row.name;
        const double t0 = f.executor.clock().uptimeSeconds();
        for (double at : row.changes) {
            const auto until = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround((t0 + at) * 1e9))) -
                               f.executor.now();
            f.executor.advance(until);
            f.log->changePending = true;
            f.log->wake();  // as the stream's own thread does
            f.executor.runUntilIdle();
        }
        f.executor.advance(100ms);

        const auto& reads = f.log->reads;
        ASSERT_GE(reads.size(), 2u) << row.name;
        for (std::size_t i = 1; i < reads.size(); ++i)
            EXPECT_GE(reads[i] - reads[i - 1], kInterval - 1e-6) << row.name << ": reads " << i - 1 << " and " << i;
        for (std::size_t i = 0; i < row.changes.size(); ++i) {
            const double changedAt = t0 + row.changes[i];
            const auto read = std::lower_bound(reads.begin(), reads.end(), changedAt - 1e-9);
            ASSERT_NE(read, reads.end()) << row.name << ": change " << i << " never read";
            const double wait = *read - changedAt;
            if (row.expectedWaits.empty()) EXPECT_LE(wait, kInterval + 1e-6) << row.name << ": change " << i;
            else EXPECT_NEAR(wait, row.expectedWaits[i], 1e-6) << row.name << ": change " << i;
        }
        // Every pushed picture is one read, so the pushes keep the same spacing.
        EXPECT_EQ(f.sink->pushes.size() - f.resends(), reads.size()) << row.name;
    }
}

TEST(RemoteCaptureSessionTest, FrameStatusesDriveHealthAndDelivery) {
    struct Row {
        const char* name;
        std::deque<CaptureFrameStatus> script;
        CaptureFrameStatus steady;
        bool capturing;
        bool healthyAtEnd;
        std::size_t pushes;
        std::vector<CaptureError::Kind> failures;
    };
    using S = CaptureFrameStatus;
    using K = CaptureError::Kind;
    const Row rows[] = {
        {"moving picture", {}, S::complete, true, true, 61, {}},
        {"blank frames push nothing", {S::complete}, S::blank, true, false, 1, {}},
        {"stream stops confirming", {S::complete}, S::idle, false, false, 1, {K::notCapturing}},
        {"display goes away", {S::complete, S::idle}, S::stopped, true, false, 1, {K::serverGone}},
    };
    for (const auto& row : rows) {
        SessionFixture f;
        f.log->script = row.script;
        f.log->steady = row.steady;
        f.log->capturing = row.capturing;
        f.start();
        f.executor.advance(1000ms);
        EXPECT_EQ(f.sink->pushes.size(), row.pushes) << row.name;
        EXPECT_EQ(f.failures, row.failures) << row.name;
        ASSERT_FALSE(f.health.empty()) << row.name;
        EXPECT_EQ(f.health.back(), row.healthyAtEnd) << row.name;
        f.executor.advance(2000ms);
        EXPECT_EQ(f.failures, row.failures) << row.name << ": a stop is reported once";
    }
}

TEST(RemoteCaptureSessionTest, FenceStopsDeliveryAndReportsTheScopeOnce) {
    SessionFixture f(/*scoped=*/false);
    f.log->steady = CaptureFrameStatus::complete;
    f.start();
    const auto before = f.sink->pushes.size();
    f.session->fenceCapture();
    f.executor.advance(1000ms);
    EXPECT_EQ(f.sink->pushes.size(), before);
    EXPECT_EQ(f.failures, std::vector<CaptureError::Kind>{CaptureError::Kind::targetUnavailable});
    bool stopped = false;
    f.session->stop([&] { stopped = true; });
    f.executor.advance(1000ms);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(f.log->stopped);
    EXPECT_EQ(f.failures.size(), 1u);
}

TEST(RemoteCaptureSessionTest, ViewportRequestsTenMillisecondsApartAreSpacedBy50ms) {
    SessionFixture f;
    f.start();
    const double t0 = f.executor.clock().uptimeSeconds();
    f.session->requestViewport(ViewportRegion{1, 100, 100, 400, 300, 1170, 2532, 3});
    f.executor.advance(10ms);
    f.session->requestViewport(ViewportRegion{2, 1200, 600, 400, 300, 1170, 2532, 3});
    f.session->requestViewport(ViewportRegion{2, 1200, 600, 400, 300, 1170, 2532, 3});  // the same again
    f.executor.advance(200ms);
    ASSERT_EQ(f.log->updates.size(), 2u);
    EXPECT_NEAR(f.log->updates[0].first - t0, 0.0, 1e-9);
    EXPECT_NEAR(f.log->updates[1].first - t0, 0.05, 1e-6);
    ASSERT_TRUE(f.log->updates[1].second.crop);
    ASSERT_EQ(f.regions.size(), 2u);
    EXPECT_EQ(f.regions[1].epoch, 2u);
}

TEST(RemoteCaptureSessionTest, UnchangedQualityResolvesWithoutAStreamCallAndAfterStopFails) {
    SessionFixture f;
    f.start();
    std::vector<bool> answers;
    f.session->updateQuality(StreamQuality::balanced, true, std::nullopt, [&](bool ok) { answers.push_back(ok); });
    f.executor.runUntilIdle();
    f.session->updateQuality(StreamQuality::sharp, false, std::nullopt, [&](bool ok) { answers.push_back(ok); });
    f.executor.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    ASSERT_EQ(f.log->updates.size(), 1u);
    EXPECT_FALSE(f.log->updates[0].second.showsCursor);
    f.log->failUpdates = true;
    f.session->requestLadder(LadderState{2, 30, 0.5, std::nullopt});
    f.executor.runUntilIdle();
    f.session->stop();
    f.session->updateQuality(StreamQuality::balanced, true, std::nullopt, [&](bool ok) { answers.push_back(ok); });
    f.executor.runUntilIdle();
    EXPECT_EQ(answers.back(), false);
}

TEST(RemoteCaptureSessionTest, LadderShrinksTheOutputAndSlowsThePolls) {
    SessionFixture f;
    f.log->steady = CaptureFrameStatus::complete;
    f.start();
    f.session->requestLadder(LadderState{3, 30, 0.3, std::nullopt});
    f.executor.runUntilIdle();
    ASSERT_EQ(f.log->updates.size(), 1u);
    EXPECT_EQ(f.log->updates[0].second.width, 576);
    EXPECT_EQ(f.log->updates[0].second.height, 320);
    const int before = f.log->polls;
    f.executor.advance(1000ms);
    EXPECT_NEAR(f.log->polls - before, 30, 1);
}

// A guest watches the same part of the screen through the owner's changes of quality, cursor,
// size and frame rate; a viewport crop shows another part, so the guests are told first.
TEST(RemoteCaptureSessionTest, OnlyAnotherPartOfTheScreenIsANewSourceForGuests) {
    struct Row {
        const char* name;
        std::function<void(RemoteCaptureSession&)> change;
        int fences;
    };
    const Row rows[] = {
        {"sharper, without the cursor",
         [](RemoteCaptureSession& s) { s.updateQuality(StreamQuality::sharp, false, std::nullopt, [](bool) {}); }, 0},
        {"the phone's long edge", [](RemoteCaptureSession& s) { s.updateQuality(StreamQuality::balanced, true, 720, [](bool) {}); }, 0},
        {"a ladder step (smaller, slower)", [](RemoteCaptureSession& s) { s.requestLadder(LadderState{3, 30, 0.3, std::nullopt}); }, 0},
        {"a viewport crop", [](RemoteCaptureSession& s) { s.requestViewport(ViewportRegion{1, 100, 100, 400, 300, 1170, 2532, 3}); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionFixture f;
        f.start();
        row.change(*f.session);
        f.executor.advance(200ms);
        ASSERT_EQ(f.log->updates.size(), 1u);
        EXPECT_EQ(f.guestFences, row.fences);
    }
}

// Only a whole-display stream leaves windows out; telling the guests first that the picture
// changes. A window or application scope answers false without touching its stream.
TEST(RemoteCaptureSessionTest, OnlyAWholeDisplayStreamExcludesWindows) {
    for (const bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "window scope" : "whole display");
        ManualExecutor executor;
        auto log = std::make_shared<FakeStreamLog>();
        auto resolved = HostCaptureScope::wholeDisplay(testing::testDisplay());
        if (scoped) resolved.target = HostCaptureTarget{"t", CaptureScopeFrame::Kind::window, 7, 5, 1, std::nullopt, "w"};
        const Clock* clock = &executor.clock();
        auto lease = std::make_shared<CaptureScopeLease>(scoped, [clock] { return clock->uptimeSeconds(); });
        int fences = 0;
        auto session = RemoteCaptureSession::make(resolved, lease, std::make_shared<RecordingSink>(executor.clock()),
                                                  StreamQuality::balanced, std::nullopt, nullptr, [&] { ++fences; },
                                                  testing::fakeEnvironment(executor, log));
        session->start([](std::optional<CaptureError>) {});
        executor.runUntilIdle();
        std::optional<bool> answer;
        session->updateExcludedWindows({5}, [&](bool excluded) { answer = excluded; });
        executor.runUntilIdle();
        EXPECT_EQ(answer, !scoped);
        EXPECT_EQ(log->exclusions.size(), scoped ? 0u : 1u);
        EXPECT_EQ(fences, scoped ? 0 : 1);
        session->stop();
        executor.runUntilIdle();
    }
}

}  // namespace
}  // namespace morlane
