/*
 * Checks how long a seen permission grant is trusted, how the access cache feeds that snapshot,
 * which display is picked and how generation numbers advance. The cache writes its probe result
 * and the time into a shared snapshot, and the snapshot answers for a given moment. Tests supply
 * both probe and clock, so times are exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteHost/Model/HostPermissionState.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Status = HostPermissionStatus;

// The window runs from 100.0 up to but not including 100.5. An earlier time is refused as well,
// because a clock that went back says nothing about the grant's age.
TEST(HostPostingGrantSnapshot, TrustsAGrantForHalfASecondAfterItWasSeen) {
    struct Case {
        const char* name;
        Status recorded;
        double at;  // when asked; recorded at 100.0
        bool granted;
    };
    const Case cases[] = {
        {"at the observation", Status::granted, 100.0, true},
        {"just inside the window", Status::granted, 100.49, true},
        {"at the window's end", Status::granted, 100.5, false},
        {"before the observation (clock went back)", Status::granted, 99.9, false},
        {"denied", Status::denied, 100.1, false},
        {"asked with a time that is not finite", Status::granted, std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        HostPostingGrantSnapshot snapshot(true);
        EXPECT_FALSE(snapshot.isGranted(c.at)) << c.name << ": a fresh snapshot trusts nothing";
        snapshot.record(c.recorded, 100.0);
        EXPECT_EQ(snapshot.isGranted(c.at), c.granted) << c.name;
    }
}

TEST(HostInputAccessCache, ReportsChangesAndWritesTheSnapshotOnEveryProbe) {
    HostInputAccess probed{Status::granted, Status::granted};
    double now = 10;
    auto snapshot = std::make_shared<HostPostingGrantSnapshot>(true);
    // Both lambdas capture by reference, so changing probed or now sets what the next refresh
    // sees. Constructing the cache already probes once: the snapshot shows 10.0 before any
    // refresh.
    HostInputAccessCache cache([&] { return probed; }, snapshot, [&] { return now; });
    EXPECT_EQ(snapshot->observedAt(), 10.0);

    now = 11;
    EXPECT_FALSE(cache.refresh()) << "same grants";
    EXPECT_EQ(snapshot->observedAt(), 11.0) << "the observation advances anyway";

    probed.accessibility = Status::denied;
    EXPECT_TRUE(cache.refresh()) << "accessibility alone is a change";
    EXPECT_EQ(cache.current(), probed);

    // Snapshot and cache part ways here. Without a usable time the snapshot drops to unchecked and
    // loses its observation, while the cache still stores the probed grant.
    now = std::nan("");
    probed.postEvents = Status::granted;
    cache.refresh();
    EXPECT_EQ(snapshot->status(), Status::unchecked) << "an unreadable clock stops the trust";
    EXPECT_FALSE(snapshot->observedAt());
    EXPECT_EQ(cache.current().postEvents, Status::granted) << "the cache still takes the probe";
}

// With 7 and 3 available, a previous choice of 5 is gone, so main 3 is taken; a previous 7 is kept
// even though 3 is the main display. If neither is available the first in the list wins, and an
// empty list gives 0.
TEST(HostDisplayChoice, KeepsThePreviousThenTheMainThenTheFirstDisplay) {
    struct Case {
        std::vector<std::uint32_t> available;
        std::uint32_t previous;
        std::uint32_t main;
        std::uint32_t chosen;
    };
    const Case cases[] = {
        {{7, 3}, 5, 3, 3},
        {{7, 3}, 7, 3, 7},
        {{7}, 5, 3, 7},
        {{}, 5, 3, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HostDisplayChoice::preferred(c.available, c.previous, c.main), c.chosen);
}

// The step after the largest 64-bit value would wrap to 0, so it goes to 1 instead.
TEST(Generation, NeverBecomesZero) {
    EXPECT_EQ(advanceGeneration(0), 1u);
    EXPECT_EQ(advanceGeneration(41), 42u);
    EXPECT_EQ(advanceGeneration(UINT64_MAX - 1), UINT64_MAX);
    EXPECT_EQ(advanceGeneration(UINT64_MAX), 1u);
}

}  // namespace
}  // namespace morlane
