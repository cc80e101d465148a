/*
 * Feeds a HostActivityFeed with timestamps of the tests' own choosing and checks what it keeps: a
 * pulse for a kind of input, the recent tap times, a running tap serial and the recent round
 * trips. The time is an argument of record, so no clock is needed and a test can land just inside
 * or outside a limit. An action name is turned into a kind first, and a name without a kind
 * changes nothing. Observers get the changed property, and the order they get it in is part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using Property = HostActivityFeed::Property;

// Doubles of this size are 2^-23 apart, so t0 + 0.1 rounds to slightly more than a tenth after t0.
// The case at the limit below relies on that.
constexpr double t0 = 700000000.0;

class HostActivityFeedTest : public ::testing::Test {
protected:
    ManualExecutor main;
    HostActivityFeed feed{main};
};

TEST_F(HostActivityFeedTest, EachKindPulsesAtMostTenTimesASecond) {
    feed.record("click", t0);
    // Only 0.05 s after the accepted click, so the count, the pulse time, the tap list and the
    // serial all stay as the first click left them.
    feed.record("click", t0 + 0.05);
    EXPECT_EQ(feed.pulses().at(HostActivityKind::tap), (HostActivityPulse{1, t0}));
    EXPECT_EQ(feed.recentTaps(), std::vector<double>{t0});
    EXPECT_EQ(feed.tapSerial(), 1);
    // The gap runs from the last accepted pulse at t0. Counted from the dropped click it would be
    // 0.05 s and this one would be dropped too.
    feed.record("double", t0 + 0.1);
    EXPECT_EQ(feed.pulses().at(HostActivityKind::tap), (HostActivityPulse{2, t0 + 0.1}));
    feed.record("right", t0 - 1);  // earlier than the last pulse
    EXPECT_EQ(feed.tapSerial(), 2);

    // The limit is per kind; "text" and "key" share one.
    feed.record("key", t0 + 0.1);
    feed.record("text", t0 + 0.15);
    feed.record("scroll", t0 + 0.15);
    EXPECT_EQ(feed.pulses().at(HostActivityKind::keys), (HostActivityPulse{1, t0 + 0.1}));
    EXPECT_EQ(feed.pulses().at(HostActivityKind::scroll), (HostActivityPulse{1, t0 + 0.15}));
    EXPECT_EQ(feed.tapSerial(), 2);
}

TEST_F(HostActivityFeedTest, ActionNames) {
    for (const char* tap : {"click", "right", "middle", "double", "dragDown"}) EXPECT_EQ(hostActivityKind(tap), HostActivityKind::tap);
    EXPECT_EQ(hostActivityKind("text"), HostActivityKind::keys);
    EXPECT_EQ(hostActivityKind("key"), HostActivityKind::keys);
    EXPECT_EQ(hostActivityKind("scroll"), HostActivityKind::scroll);
    std::vector<Property> changes;
    feed.addObserver([&](Property p) { changes.push_back(p); });
    for (const char* other : {"auxClick", "dragUp", "move", "moveTo", "release", "Click"}) {
        EXPECT_EQ(hostActivityKind(other), std::nullopt);
        feed.record(other, t0);
    }
    EXPECT_TRUE(feed.pulses().empty());
    EXPECT_TRUE(changes.empty());
}

TEST_F(HostActivityFeedTest, WindowsKeepTheNewestAndResetKeepsTheTapSerial) {
    // Steps of 0.25 s clear the rate limit, so all seven clicks count. The window holds six, which
    // pushes out the one at t0.
    for (int i = 0; i < 7; ++i) feed.record("click", t0 + i * 0.25);
    ASSERT_EQ(feed.recentTaps().size(), 6u);
    EXPECT_DOUBLE_EQ(feed.recentTaps().front(), t0 + 0.25);
    EXPECT_EQ(feed.tapSerial(), 7);

    feed.record(std::optional<std::int64_t>{-1});
    feed.record(std::optional<std::int64_t>{});
    EXPECT_TRUE(feed.roundTrips().empty());
    for (std::int64_t ms = 0; ms < 41; ++ms) feed.record(std::optional<std::int64_t>{ms});
    ASSERT_EQ(feed.roundTrips().size(), 40u);
    EXPECT_EQ(feed.roundTrips().front(), 1);
    EXPECT_EQ(feed.roundTrips().back(), 40);

    // The pulse serial starts again at 1, but the tap serial goes on from 7 to 8, so a value seen
    // before the reset does not come back for a later tap.
    feed.reset();
    EXPECT_TRUE(feed.pulses().empty());
    EXPECT_TRUE(feed.recentTaps().empty());
    EXPECT_TRUE(feed.roundTrips().empty());
    feed.record("click", t0 + 10);
    EXPECT_EQ(feed.pulses().at(HostActivityKind::tap).serial, 1);
    EXPECT_EQ(feed.tapSerial(), 8);
}

TEST_F(HostActivityFeedTest, ObserversHearEveryChange) {
    std::vector<Property> changes;
    const auto token = feed.addObserver([&](Property p) { changes.push_back(p); });
    feed.record("click", t0);
    feed.record("key", t0);
    feed.record(std::optional<std::int64_t>{12});
    // The click reports three properties, the key press just its pulse, and the round trip its own
    // list: 3 + 1 + 1 = 5.
    EXPECT_EQ(changes, (std::vector<Property>{Property::pulses, Property::tapSerial, Property::recentTaps,
                                              Property::pulses, Property::roundTrips}));
    feed.removeObserver(token);
    feed.reset();
    EXPECT_EQ(changes.size(), 5u);
}

}  // namespace
