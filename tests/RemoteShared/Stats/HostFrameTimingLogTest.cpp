/*
 * Checks how a frame's times are joined over three calls, the push found by buffer address and the
 * encoder output by the key given at submission, and what drain() then hands out. Times go in as
 * milliseconds and come out as whole tenths of a millisecond. makeFrameTimingRecords is also
 * tested on its own for its limits.
 */
#include <gtest/gtest.h>

#include <limits>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

int buffers[40];  // distinct identities for pixel buffers

TEST(HostFrameTimingLog, JoinsPushSubmissionAndOutputPerFrame) {
    HostFrameTimingLog log;
    log.pushed(&buffers[0], 1000.0, 1002.0);
    log.pushed(&buffers[0], 1010.0, 1012.5);  // pushed again before submission: only this one counts
    log.submitted(&buffers[0], 77);
    log.submitted(&buffers[1], 78);        // never pushed
    log.encoded(79, 1, 100, 1020.0);       // never submitted
    // Display 1020 - 1010 = 10.0 ms gives 100 tenths, push 1020 - 1012.5 = 7.5 ms gives 75. The
    // first output is also the base, hence encoded 0.
    log.encoded(77, 9000, 1500, 1020.0);
    log.encoded(77, 9001, 1500, 1021.0);  // already taken
    const auto drain = log.drain();
    EXPECT_EQ(drain.p50Ms, 10.0);
    EXPECT_EQ(drain.maxMs, 10.0);
    ASSERT_TRUE(drain.records);
    EXPECT_EQ(*drain.records, (FrameTimingRecords{1020.0, {9000}, {1500}, {0}, {100}, {75}}));
    EXPECT_NO_THROW(drain.records->validate());
    // Draining also clears, so a second call has nothing to give.
    EXPECT_EQ(log.drain(), HostFrameTimingLog::Drain{});
}

TEST(HostFrameTimingLog, BoundedListsEvictTheOldest) {
    HostFrameTimingLog log;
    for (int i = 0; i < 17; ++i) log.pushed(&buffers[i], 0, 1000.0 + i);  // no display time
    log.submitted(&buffers[0], 1);  // evicted by the 17th push
    for (int i = 1; i < 17; ++i) log.submitted(&buffers[i], i);
    log.pushed(&buffers[17], 0, 1017.0);
    log.submitted(&buffers[17], 17);
    log.encoded(1, 1, 1, 2000);  // the 17th pending submission evicted key 1
    log.encoded(2, 2, 1, 2000);
    auto drain = log.drain();
    ASSERT_TRUE(drain.records);
    EXPECT_EQ(drain.records->rtp, std::vector<std::uint32_t>{2});
    EXPECT_EQ(drain.records->display, std::vector<std::int64_t>{-1});
    EXPECT_FALSE(drain.p50Ms) << "no display time, no latency sample";

    // Keys 3 to 17 still wait, 15 entries; each new key makes 16 and is taken at once, so no
    // submission is evicted. The 65th record is one more than the finished list holds, which drops
    // rtp 0 and moves the base to 1001.
    for (int i = 0; i < 65; ++i) {
        log.pushed(&buffers[0], 500, 500);
        log.submitted(&buffers[0], 100 + i);
        log.encoded(100 + i, static_cast<std::uint32_t>(i), 10, 1000.0 + i);
    }
    drain = log.drain();
    ASSERT_TRUE(drain.records);
    EXPECT_EQ(drain.records->rtp.size(), 64u);
    EXPECT_EQ(drain.records->rtp.front(), 1u);
    EXPECT_EQ(drain.records->baseMs, 1001.0);
}

TEST(FrameTimingRecords, ConversionLimitsAndDropsNonFiniteTimes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(makeFrameTimingRecords({}));
    // No records come back for the pair, although the first frame has finite times only.
    EXPECT_FALSE(makeFrameTimingRecords({{1, 1, 1, 1, 0}, {2, 1, nan, 1, 5}}));

    const auto records = makeFrameTimingRecords({
        {1, 60'000'000, 10, 10, 100},          // bytes limited
        {2, 5, 100, 100, 100 + 60'000.0},      // 60 s after base: 600,000; display and push 100,000
        {3, 5, 1.0, 1.0, 100 + 20'000.0},      // display and push 10 s or more: 100,000
        {4, 5, 200.0, 300.0, 250.04},          // display 50.04 ms -> 500 tenths, push negative -> 0
    });
    ASSERT_TRUE(records);
    EXPECT_EQ(records->bytes, (std::vector<std::int64_t>{50'000'000, 5, 5, 5}));
    // Counted from the first frame's output at 100: for the last frame, 250.04 - 100 = 150.04 ms
    // gives 1500.
    EXPECT_EQ(records->encoded, (std::vector<std::int64_t>{0, 600'000, 200'000, 1500}));
    EXPECT_EQ(records->display, (std::vector<std::int64_t>{900, 100'000, 100'000, 500}));
    EXPECT_EQ(records->push, (std::vector<std::int64_t>{900, 100'000, 100'000, 0}));
    EXPECT_NO_THROW(records->validate());
}

}  // namespace
}  // namespace morlane
