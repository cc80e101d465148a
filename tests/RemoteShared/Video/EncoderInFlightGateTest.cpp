/*
 * Checks the gate that decides whether a frame may enter an encoder that still holds earlier ones.
 * Time is passed in as plain milliseconds, so the limits can be hit exactly without waiting. The
 * tests fill the pending map by hand, ask for admission, and then read the decision together with
 * the gate's counters and its list of discarded ids.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Video/EncoderInFlightGate.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Gate = EncoderInFlightGate<int>;

// Stands in for a frame handed to the encoder: it becomes pending under its id, with the
// submission time that staleness is measured from.
void submit(Gate& g, std::uint64_t id, double at) {
    g.pending[id] = {at, static_cast<int>(id)};
    g.counts.submitted += 1;
}

TEST(EncoderInFlightGate, LimitDropsPlainFramesAndKeyFramesSupersede) {
    Gate g;
    g.limit = 2;
    submit(g, 1, 0);
    submit(g, 2, 0);
    EXPECT_FALSE(g.admit(false, true, 10).admitted);
    EXPECT_EQ(g.counts.droppedByLimit, 1);
    const auto d = g.admit(true, true, 10);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.superseded, 2);
    EXPECT_EQ(g.discarded, (std::deque<std::uint64_t>{1, 2}));
    // Late completions count once.
    EXPECT_FALSE(g.complete(1));
    EXPECT_FALSE(g.complete(1));
    EXPECT_EQ(g.counts.lateCallbacksIgnored, 1);

    // With the limit left at its default, five pending frames do not block a sixth.
    Gate none;
    for (std::uint64_t i = 1; i <= 5; ++i) submit(none, i, 0);
    EXPECT_TRUE(none.admit(false, true, 50).admitted);
    // A limit of 0 still admits a frame while nothing is pending, and refuses once one is.
    Gate zero;
    zero.limit = 0;
    EXPECT_TRUE(zero.admit(false, true, 0).admitted);
    submit(zero, 1, 0);
    EXPECT_FALSE(zero.admit(false, true, 0).admitted);
    Gate off;
    off.limit = 1;
    submit(off, 1, 0);
    EXPECT_TRUE(off.admit(false, false, 0).admitted);
}

TEST(EncoderInFlightGate, StaleFramesRetireAtMostOnceASecond) {
    Gate g;
    g.limit = 4;
    submit(g, 1, 0);
    EXPECT_EQ(g.admit(false, true, 100).retired, 0);  // exactly 100 ms: not stale
    const auto d = g.admit(false, true, 101);
    EXPECT_EQ(d.retired, 1);
    EXPECT_TRUE(d.admitted);
    submit(g, 2, 101);
    EXPECT_EQ(g.admit(false, false, 1100).retired, 0);  // 999 ms after the last retirement
    EXPECT_EQ(g.admit(false, false, 1101).retired, 1);  // 1000 ms after; also with the switch off
    EXPECT_EQ(g.counts.retiredByTimeout, 2);
}

TEST(EncoderInFlightGate, RemembersTheNewest64Discards) {
    Gate g;
    g.limit = 1;
    // Each pass supersedes the frame just submitted, so 70 ids are discarded and the newest 64, 7
    // to 70, remain. A completion for 6 is therefore unknown and not counted as late, while 7 is.
    for (std::uint64_t i = 1; i <= 70; ++i) {
        submit(g, i, 0);
        g.admit(true, true, 0);
    }
    EXPECT_EQ(g.discarded.size(), 64u);
    EXPECT_FALSE(g.complete(6));
    EXPECT_EQ(g.counts.lateCallbacksIgnored, 0);
    EXPECT_FALSE(g.complete(7));
    EXPECT_EQ(g.counts.lateCallbacksIgnored, 1);
}

}  // namespace
}  // namespace morlane
