#include "RemoteHost/Focus/HostPointerTelemetry.hpp"

#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

struct TelemetryFixture : ::testing::Test {
    ManualExecutor main;
    MemoryDefaults defaults;
    std::optional<Point> pointer = Point{110, 220};
    std::vector<RemoteAction> sent;
    std::vector<bool> showCursor;
    bool captureShows = true;
    std::shared_ptr<HostPointerTelemetry> telemetry;
    const Rect frame{100, 200, 800, 600};

    void make() {
        telemetry = std::make_shared<HostPointerTelemetry>(
            main, HostPointerTelemetry::Sources{[this] { return pointer; }, nullptr, [this] { return now(); }},
            defaults);
        telemetry->send = [this](const RemoteAction& a) {
            sent.push_back(a);
            return true;
        };
        telemetry->setCaptureShowsCursor = [this](bool shows) {
            showCursor.push_back(shows);
            captureShows = shows;
        };
        telemetry->captureShowsCursor = [this] { return captureShows; };
    }
    void SetUp() override { make(); }
    double now() { return main.clock().uptimeSeconds(); }
    void heartbeat(std::optional<bool> overlay = false, std::uint64_t epoch = 3) {
        std::optional<PointerSync> sync;
        if (overlay) {
            sync = PointerSync{};
            sync->overlay = *overlay;
        }
        telemetry->phoneHeartbeat(sync, epoch, now());
    }
    const PointerSync& last() { return *sent.back().pointerSync; }
};

TEST_F(TelemetryFixture, NoSamplesWithoutHeartbeatsAndStopsOneSecondAfterTheLast) {
    telemetry->begin(frame, 3);
    for (int i = 0; i < 10; ++i) {
        pointer->x += 5;
        main.advance(20ms);
    }
    EXPECT_TRUE(sent.empty());
    heartbeat(false, 4);  // another epoch: ignored
    main.advance(100ms);
    EXPECT_TRUE(sent.empty());
    heartbeat();
    main.advance(20ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, "pointer");
    EXPECT_EQ(sent[0].epoch, 3u);
    EXPECT_NO_THROW(last().validate("pointer"));
    main.advance(2s);
    const auto count = sent.size();
    main.advance(2s);
    EXPECT_EQ(sent.size(), count);
    // A heartbeat without a record ends capability at once.
    heartbeat();
    main.advance(20ms);
    heartbeat(std::nullopt);
    const auto after = sent.size();
    main.advance(500ms);
    EXPECT_EQ(sent.size(), after);
}

TEST_F(TelemetryFixture, SamplesOnChangeOnTheGridAndEveryQuarterSecondAtRest) {
    telemetry->begin(frame, 3);
    heartbeat();
    main.advance(20ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last().x, 10.0);
    EXPECT_EQ(last().y, 20.0);
    EXPECT_EQ(last().visible, true);
    EXPECT_EQ(last().shape, "arrow");
    EXPECT_EQ(last().sample, 1u);
    // At rest: the same position again after 0.25 s with the next sample number.
    main.advance(240ms);
    heartbeat();
    main.advance(40ms);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(last().x, 10.0);
    EXPECT_EQ(last().sample, 2u);
    // Below the 1/64 grid: nothing; across it: at once.
    pointer->x += 0.007;
    main.advance(17ms);
    EXPECT_EQ(sent.size(), 2u);
    pointer->x += 0.01;
    main.advance(17ms);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(last().x, 10.0 + 1.0 / 64);
    // Off the captured display (right edge is outside): not visible, last position kept.
    pointer = Point{900, 250};
    main.advance(17ms);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(last().visible, false);
    EXPECT_EQ(last().x, 10.0 + 1.0 / 64);
    pointer.reset();  // unreadable pointer: the same
    main.advance(300ms);
    EXPECT_EQ(last().visible, false);
}

TEST_F(TelemetryFixture, InjectedMovesAndAppliedNumbers) {
    telemetry->begin(frame, 3);
    heartbeat();
    RemoteAction move;
    move.action = "move";
    move.pointerSync = PointerSync{};
    move.pointerSync->move = 7;
    telemetry->moveProcessed(move);
    move.pointerSync->move = 5;
    telemetry->moveProcessed(move);  // never goes down
    telemetry->moveInjected(Point{400, 500}, now());
    main.advance(17ms);
    EXPECT_EQ(last().applied, 7u);
    EXPECT_EQ(last().x, 300.0);  // the injected point, ahead of the real cursor
    EXPECT_EQ(last().visible, true);
    pointer = Point{400.25, 500.2};  // the real cursor arrives within 0.5 pt
    main.advance(17ms);
    EXPECT_EQ(last().x, 300.25);
    pointer = Point{50, 50};  // off the display: the injection was forgotten
    main.advance(17ms);
    EXPECT_EQ(last().visible, false);

    // An injection the cursor never reaches is visible for 0.5 s only.
    heartbeat();
    telemetry->moveInjected(Point{600, 600}, now());
    main.advance(17ms);
    EXPECT_EQ(last().visible, true);
    EXPECT_EQ(last().x, 500.0);
    main.advance(500ms);
    heartbeat();
    main.advance(17ms);
    EXPECT_EQ(last().visible, false);
    EXPECT_EQ(last().x, 500.0);
}

TEST_F(TelemetryFixture, CapturedCursorHiddenOnlyAfterASampleAndBackForTwoSeconds) {
    struct Case {
        const char* name;
        bool setting;
        bool overlay;
        bool hidden;
    } cases[] = {
        {"overlay", true, true, true},
        {"no overlay", true, false, false},
        {"setting off", false, true, false},
    };
    for (const auto& c : cases) {
        defaults.set("pointer.hideCapturedCursor", c.setting);
        make();
        captureShows = true;
        telemetry->begin(frame, 3);
        heartbeat(c.overlay);
        EXPECT_TRUE(captureShows) << c.name;  // not before the first sample
        main.advance(34ms);
        EXPECT_EQ(!captureShows, c.hidden) << c.name;
        telemetry->end();
        EXPECT_TRUE(captureShows) << c.name;  // end gives the cursor back at once
    }
    defaults.set("pointer.hideCapturedCursor", true);
    make();
    telemetry->begin(frame, 3);
    heartbeat(true);
    main.advance(34ms);
    ASSERT_FALSE(captureShows);
    // Heartbeats stop: the picture shows the cursor again; the capture reports it.
    main.advance(1100ms);
    EXPECT_TRUE(captureShows);
    telemetry->captureCursorVisibilityChanged(false);
    telemetry->captureCursorVisibilityChanged(true);
    // A renewed overlay request leaves it in the picture for 2 s after it came back.
    for (int i = 0; i < 19; ++i) {
        heartbeat(true);
        main.advance(100ms);
        EXPECT_TRUE(captureShows) << i;
    }
    heartbeat(true);
    main.advance(150ms);
    EXPECT_FALSE(captureShows);
}

TEST(HostPointerTelemetryPolicyTest, DisplayPointEdges) {
    const Rect frame{1440, 0, 1920, 1080};
    struct Case {
        Point p;
        std::optional<Point> expected;
    } cases[] = {
        {{1440, 0}, Point{0, 0}},        {{3359.5, 1079.5}, Point{1919.5, 1079.5}},
        {{3360, 10}, std::nullopt},      {{1500, 1080}, std::nullopt},
        {{1439.9, 10}, std::nullopt},    {{std::nan(""), 10}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPointerTelemetryPolicy::displayPoint(c.p, frame), c.expected);
    EXPECT_FALSE(HostPointerTelemetryPolicy::displayPoint({0, 0}, Rect{0, 0, 0, 10}));
}

}  // namespace
}  // namespace morlane
