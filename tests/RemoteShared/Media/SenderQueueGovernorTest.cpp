/*
 * Feeds SenderQueueGovernor made-up measurement windows and checks the level after each of them,
 * then checks the status text and ladder state that a given level produces. The sequence tests
 * keep one governor for a whole run, because its level depends on earlier windows: a new governor
 * lets three windows pass and then needs two bad ones to rise. The last test skips that path and
 * sets the level directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RemoteShared/Media/SenderQueueGovernor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Window = SenderQueueGovernor::Window;

Window window(std::optional<double> available, std::optional<double> sent, double senderQueue,
              std::string route = "relay") {
    return Window{route, available, sent, senderQueue, 5.0, false};
}

// The first two windows differ in sender queue alone (5 against 150). The next two share an
// estimate of 3000: sending 2900 uses about 97 percent of it, sending 1000 about a third.
const Window quiet = window(10000, 3000, 5);
const Window queued = window(10000, 3000, 150);
const Window saturatedLow = window(3000, 2900, 5);
const Window idle = window(3000, 1000, 5);

TEST(SenderQueueGovernor, Sequences) {
    auto repeat = [](const Window& w, int n) { return std::vector<Window>(static_cast<std::size_t>(n), w); };
    auto join = [](std::vector<std::vector<Window>> parts) {
        std::vector<Window> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    Window local = quiet;
    local.provenLocalLink = true;
    const struct {
        const char* name;
        std::vector<Window> windows;
        // In the first row windows 4 and 5 raise the level to 1, 6 and 7 to 2, 8 and 9 to 3, and
        // the step to 4 waits for window 13. In the idle row windows 4 to 6 do not count, so 7 and
        // 8 form the bad pair.
        std::vector<int> levels;  // after each window
    } rows[] = {
        {"queue delay: quiet for three windows, then a level per two bad windows, size steps 4 windows apart",
         repeat(queued, 13), {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3, 3, 4}},
        {"a saturated flat estimate below 5000 kbit/s rises only to 2", repeat(saturatedLow, 10),
         {0, 0, 0, 0, 1, 1, 2, 2, 2, 2}},
        {"an idle window keeps the estimate from counting for 3 windows",
         join({repeat(saturatedLow, 3), {idle}, repeat(saturatedLow, 4)}), {0, 0, 0, 0, 0, 0, 0, 1}},
        {"10 clean windows lower the level", join({repeat(queued, 5), repeat(quiet, 10)}),
         {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"a window that is neither bad nor clean restarts the clean count",
         join({repeat(queued, 5), repeat(quiet, 9), {window(10000, 3000, 60)}, repeat(quiet, 9), {quiet}}),
         {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"a proven local link lifts the cap and the history", join({repeat(queued, 5), {local}, repeat(queued, 4)}),
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"a route change starts over", join({repeat(queued, 5), {window(10000, 3000, 150, "p2p")}}),
         {0, 0, 0, 0, 1, 0}},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(row.windows.size(), row.levels.size()) << row.name;
        SenderQueueGovernor governor;
        for (std::size_t i = 0; i < row.windows.size(); ++i) {
            const int before = governor.level;
            const bool changed = governor.observe(row.windows[i]);
            EXPECT_EQ(governor.level, row.levels[i]) << row.name << " window " << i + 1;
            // A drop to 0 after a route change or on a local link must be reported like a rise, so
            // the return value is checked against a difference in either direction.
            EXPECT_EQ(changed, before != governor.level) << row.name << " window " << i + 1;
        }
    }
}

TEST(SenderQueueGovernor, ClimbWaitDoublesWhenARaiseFollowsALoweringQuickly) {
    SenderQueueGovernor governor;
    for (int i = 0; i < 5; ++i) governor.observe(queued);
    ASSERT_EQ(governor.level, 1);
    for (int i = 0; i < 10; ++i) governor.observe(quiet);
    ASSERT_EQ(governor.level, 0);
    // Two bad windows are enough here, since the lowering did not clear the history. The raise
    // follows it so soon that the next lowering takes 20 clean windows instead of 10.
    governor.observe(queued);
    governor.observe(queued);
    EXPECT_EQ(governor.level, 1);
    EXPECT_EQ(governor.climbWait, 20);
    for (int i = 0; i < 19; ++i) governor.observe(quiet);
    EXPECT_EQ(governor.level, 1);
    governor.observe(quiet);
    EXPECT_EQ(governor.level, 0);
    // Long quiet at level 0 restores the short wait.
    for (int i = 0; i < 11; ++i) governor.observe(quiet);
    EXPECT_EQ(governor.climbWait, 10);
}

TEST(SenderQueueGovernor, StatusAndCap) {
    const struct {
        int level;
        bool local;
        bool applied;
        const char* status;
    } statuses[] = {
        {0, false, true, "applied, no cap"},
        {0, false, false, "shadow, no cap"},
        {1, false, true, "applied: 30 fps"},
        {3, false, false, "shadow, would cap: 15 fps \u00d70.75"},
        {4, false, true, "applied: 15 fps \u00d70.5"},
        {0, true, true, "LAN, inactive"},
    };
    for (const auto& row : statuses) {
        SenderQueueGovernor governor;
        governor.level = row.level;
        governor.inactiveOnLocalLink = row.local;
        EXPECT_EQ(governor.status(row.applied), row.status);
    }

    const struct {
        int level;
        LadderState in;
        // A state already within the cap comes back whole, reason included (level 1 with 30 fps at
        // 0.5). Otherwise the reason becomes "network" and the rung rises: 0 to 2 at level 2, 1 to
        // 4 at level 3, but 14 to 16 at level 4.
        LadderState out;
    } caps[] = {
        {0, {0, 60, 1.0, std::nullopt}, {0, 60, 1.0, std::nullopt}},
        {2, {0, 60, 1.0, std::nullopt}, {2, 15, 1.0, "network"}},
        {1, {3, 30, 0.5, "encoding"}, {3, 30, 0.5, "encoding"}},
        {3, {1, 30, 1.0, "thermal"}, {4, 15, 0.75, "network"}},
        {4, {14, 30, 1.0, std::nullopt}, {16, 15, 0.5, "network"}},
    };
    for (const auto& row : caps) {
        SenderQueueGovernor governor;
        governor.level = row.level;
        EXPECT_EQ(governor.apply(row.in), row.out) << row.level;
    }
}

}  // namespace
}  // namespace morlane
