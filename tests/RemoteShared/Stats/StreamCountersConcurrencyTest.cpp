#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "RemoteShared/Stats/StreamCounters.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Eight writer threads update the counters while the sampler drains them; every update lands
// in exactly one interval, so the drained totals equal what was written. Build with the
// `tsan` preset to have ThreadSanitizer check the same run for races.
TEST(StreamCountersConcurrency, DrainsConserveTotalsUnderEightWriters) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 20'000;
    StreamCounters counters(true);
    std::atomic<int> finished{0};

    std::int64_t captureFrames = 0, idleFrames = 0, rendered = 0, pushed = 0, encodedBytes = 0, inputEvents = 0;
    std::int64_t arrivals = 0;
    auto add = [&](const StreamCounterSnapshot& s) {
        captureFrames += s.captureFrames;
        idleFrames += s.captureIdleFrames;
        rendered += s.renderedFrames;
        pushed += s.pushedFrames;
        encodedBytes += s.encodedBytes;
        inputEvents += s.inputEvents.value_or(0);
        arrivals += s.phoneSendToArrivalSamples.value_or(0);
    };

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const double at = 1000.0 + i * 0.001;
                counters.captured(i % 4 == 0, 2.0, 1000.0 + i, at);
                counters.rendered(static_cast<std::uint32_t>(w * kRounds + i), at);
                counters.withLock([](StreamCounters::State& s) {
                    s.snapshot.pushedFrames += 1;
                    s.snapshot.encodedBytes += 10;
                });
                if (i % 100 == 0) {
                    counters.inputHandled(1.0, 0.5);  // at most 1,600 per interval: under the cap
                    counters.phoneInputArrived({5000.0, 2.0}, 5010.0);
                }
            }
            finished.fetch_add(1);
        });
    }
    double at = 2000.0;
    int drains = 0;
    while (finished.load() < kWriters) {
        add(counters.drain(std::nullopt, at += 1.0));
        ++drains;
        std::this_thread::yield();
    }
    for (auto& t : writers) t.join();
    add(counters.drain(std::nullopt, at + 1.0));

    const std::int64_t total = static_cast<std::int64_t>(kWriters) * kRounds;
    EXPECT_EQ(captureFrames + idleFrames, total);
    EXPECT_EQ(idleFrames, total / 4);
    EXPECT_EQ(rendered, total);
    EXPECT_EQ(pushed, total);
    EXPECT_EQ(encodedBytes, total * 10);
    EXPECT_EQ(inputEvents, total / 100);
    EXPECT_EQ(arrivals, total / 100);
    EXPECT_EQ(counters.arrivedFramesTotal(), total);
    EXPECT_GT(drains, 0);
}

}  // namespace
}  // namespace morlane
