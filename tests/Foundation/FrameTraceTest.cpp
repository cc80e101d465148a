/*
 * Exercises the process's ring of frame timing entries: recording, draining, and counting what was
 * overwritten before it was read. The cases share that one ring, so each begins with a Fresh,
 * which switches recording on and empties it. The count of lost entries runs on from case to case,
 * so only differences are compared. A drain takes entries out and returns how many, and zero ends
 * the loops here.
 */
#include "Foundation/FrameTrace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using FrameTrace::Entry;
using FrameTrace::Stage;

// The ring is the process's one: every case starts from an empty, enabled ring.
struct Fresh {
    Fresh() {
        FrameTrace::setEnabled(true);
        std::vector<Entry> sink(FrameTrace::kCapacity);
        while (FrameTrace::drain(sink.data(), sink.size()) > 0) {
        }
    }
    ~Fresh() { FrameTrace::setEnabled(false); }
};

// Collects in chunks of 1000 until a drain returns zero, keeping the order in which entries came
// out.
std::vector<Entry> drainAll() {
    std::vector<Entry> all;
    std::vector<Entry> chunk(1000);
    while (const std::size_t n = FrameTrace::drain(chunk.data(), chunk.size())) all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return all;
}

TEST(FrameTrace, RecordsOnlyWhileEnabledAndDrainsInOrderOnce) {
    Fresh fresh;
    // An entry recorded while the ring is off is dropped, not held until it is switched on again.
    FrameTrace::setEnabled(false);
    FrameTrace::record(Stage::read, 1, 0, 10);
    FrameTrace::setEnabled(true);
    FrameTrace::record(Stage::pushed, 5, 7, 20);
    // The largest 32-bit value is an ordinary timestamp here: hasRtp tells whether there is one,
    // not a reserved number.
    FrameTrace::recordRtp(Stage::submitted, 7, 4294967295u, 30);
    const auto first = drainAll();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].stage, Stage::pushed);
    EXPECT_EQ(first[0].readUs, 5);
    EXPECT_EQ(first[0].frameUs, 7);
    EXPECT_FALSE(first[0].hasRtp);
    EXPECT_EQ(first[1].stage, Stage::submitted);
    EXPECT_TRUE(first[1].hasRtp);
    EXPECT_EQ(first[1].rtp, 4294967295u);
    EXPECT_EQ(first[1].atUs, 30);
    EXPECT_TRUE(drainAll().empty());
}

TEST(FrameTrace, AReaderFarBehindLosesTheOldestEntriesOnly) {
    Fresh fresh;
    const std::uint64_t lostBefore = FrameTrace::lost();
    const std::int64_t total = static_cast<std::int64_t>(FrameTrace::kCapacity) + 37;
    for (std::int64_t i = 0; i < total; ++i) FrameTrace::record(Stage::encoded, i, i, i);
    const auto all = drainAll();
    ASSERT_EQ(all.size(), FrameTrace::kCapacity);
    // Entries 0 to 36 were overwritten, so the oldest one left carries 37.
    EXPECT_EQ(all.front().atUs, 37);
    EXPECT_EQ(all.back().atUs, total - 1);
    EXPECT_EQ(FrameTrace::lost() - lostBefore, 37u);
}

// Writers on several threads while a reader drains: every entry comes out whole (its fields
// agree with each other) and at most once; none is lost while the reader keeps up.
TEST(FrameTrace, ConcurrentWritersAndAReaderSeeWholeEntries) {
    Fresh fresh;
    const std::uint64_t lostBefore = FrameTrace::lost();
    constexpr int kWriters = 4;
    constexpr std::int64_t kEach = 20000;
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &running] {
            for (std::int64_t i = 0; i < kEach; ++i) {
                // Keys are unique across writers: the first takes 1 to 20000, the last 60001 to
                // 80000. The reader can thus spot a repeated entry by its key.
                const std::int64_t key = w * kEach + i + 1;
                FrameTrace::record(Stage::converted, key, key * 3, key * 7);
                if (i % 64 == 0) std::this_thread::yield();  // leave the reader room on a small machine
            }
            // Counted down after the writer's last record, so zero means nothing more is coming.
            running.fetch_sub(1);
        });
    }
    std::set<std::int64_t> seen;
    std::vector<Entry> chunk(512);
    bool torn = false;
    for (;;) {
        // Must be read before draining. If the writers were already done, this drain gets all that
        // is left; asked afterwards, entries written between the drain and the question would be
        // missed.
        const bool last = running.load() == 0;
        while (const std::size_t n = FrameTrace::drain(chunk.data(), chunk.size())) {
            for (std::size_t i = 0; i < n; ++i) {
                const Entry& e = chunk[i];
                // The insert fails on a key seen before, so a repeated entry counts as torn too.
                if (e.frameUs != e.readUs * 3 || e.atUs != e.readUs * 7 || !seen.insert(e.readUs).second) torn = true;
            }
        }
        if (last) break;
        std::this_thread::yield();
    }
    for (auto& t : writers) t.join();
    EXPECT_FALSE(torn);
    // Every one of the 80000 entries must be either seen or counted as lost.
    EXPECT_EQ(seen.size() + (FrameTrace::lost() - lostBefore), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace morlane
