/*
 * Checks the counters' text line against exact strings, and the logging filter against every count
 * from 1 to 150; the two tests share no state.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Media/ControlChannelCounters.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(ControlChannelCounters, Summary) {
    struct Row {
        ControlChannelCounters counters;
        const char* summary;
    };
    // The refusal reasons come out in key order, not in the order written: gate and buffered go
    // in, buffered=2 gate=1 comes out. With no reasons the brackets are still printed.
    const Row rows[] = {
        {{}, "sent=0 refused=[] received=0 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0"},
        {{12, {{"gate", 1}, {"buffered", 2}}, 40, 3, 3, 0},
         "sent=12 refused=[buffered=2 gate=1] received=40 heldBeforeGate=3 releasedAfterGate=3 droppedAtGate=0"},
        {{0, {{"size", 1}, {"channel-not-open", 7}, {"closed", 9000000000}}, 65, 64, 64, 1},
         "sent=0 refused=[channel-not-open=7 closed=9000000000 size=1] received=65 heldBeforeGate=64 "
         "releasedAfterGate=64 droppedAtGate=1"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.counters.summary(), row.summary);
}

TEST(ControlChannelCounters, CountedEventsLogTheFirstThreeThenEveryFiftieth) {
    std::vector<std::int64_t> logged;
    for (std::int64_t count = 1; count <= 150; ++count) {
        if (logsCountedEvent(count)) logged.push_back(count);
    }
    EXPECT_EQ(logged, (std::vector<std::int64_t>{1, 2, 3, 50, 100, 150}));
}

}  // namespace
