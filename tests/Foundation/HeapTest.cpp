#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Heap.hpp"
#include "Foundation/SerialQueue.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

// The sanitizers bring their own allocator, which the C library's trimming does not reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORLANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORLANE_OWN_ALLOCATOR 1
#endif
#endif

#ifndef MORLANE_OWN_ALLOCATOR

// This process's resident anonymous memory as the kernel counts it, in KiB.
long residentAnonKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:" && status >> value) return value;
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

// Runs the named test ("Suite.Name") again in a fresh process and waits for it, unless this is
// that process (then returns false and the test goes on): for the long-run thresholds, and so
// that no arena of an earlier test's threads is in the way.
bool ranInAProcessOfItsOwn(const char* test) {
    constexpr const char* kAlone = "MORLANE_HEAP_ARENA_TEST";
    if (std::getenv(kAlone) != nullptr) return false;
    const std::string filter = std::string("--gtest_filter=") + test;
    const pid_t child = fork();
    if (child == 0) {
        ::setenv(kAlone, "1", 1);
        ::execl("/proc/self/exe", "heap-test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(3);
    }
    int status = 0;
    EXPECT_GE(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << " alone: child status " << status;
    return true;
}

// Waits up to 60 s for this process's resident anonymous memory to fall to `atMost` KiB.
bool residentFallsTo(long atMost) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (residentAnonKiB() > atMost && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return residentAnonKiB() <= atMost;
}

// 64 MiB in blocks under the allocator's mapping threshold, each followed by a small block that
// stays, so that the freed blocks lie inside the heap and never reach its top.
TEST(HeapTrimmer, GivesBackFreedPagesInsideTheHeap) {
    constexpr std::size_t kBlock = 64 * 1024;
    constexpr int kBlocks = 1024;
    constexpr long kBlocksKiB = kBlock / 1024 * kBlocks;
    std::vector<void*> blocks;
    std::vector<void*> pins;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 0x5a, kBlock);
        pins.push_back(std::malloc(64));
    }
    const long holding = residentAnonKiB();
    ASSERT_GT(holding, kBlocksKiB);
    for (void* block : blocks) std::free(block);
    // Freed, the blocks still count: the allocator keeps them.
    EXPECT_GT(residentAnonKiB(), holding - kBlocksKiB / 4);
    {
        HeapTrimmer trimmer(10ms);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (residentAnonKiB() > holding - kBlocksKiB * 3 / 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_LE(residentAnonKiB(), holding - kBlocksKiB * 3 / 4) << "held " << holding << " KiB";
    }
    for (void* pin : pins) std::free(pin);
}

// Threads that filled their arenas (32 MiB each, under the long-run thresholds) and ended leave
// the arenas' free tops behind, which the C library's trimming does not reach: the trimmer gives
// them back too, as the kernel counts the process's memory. In a fresh process running this test
// alone (for the thresholds, and so that no arena of an earlier test's threads is in the way).
TEST(HeapTrimmer, GivesBackTheFreeTopsOfArenasWhoseThreadsEnded) {
    if (ranInAProcessOfItsOwn("HeapTrimmer.GivesBackTheFreeTopsOfArenasWhoseThreadsEnded")) return;
    tuneHeapForLongRuns();
    constexpr std::size_t kBlock = 4 * 1024 * 1024;
    constexpr int kThreads = 4, kBlocks = 8;
    constexpr long kFilledKiB = kThreads * kBlocks * (kBlock / 1024);
    const long before = residentAnonKiB();
    std::vector<std::thread> fillers;
    for (int t = 0; t < kThreads; ++t) {
        fillers.emplace_back([] {
            std::vector<void*> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                blocks.push_back(std::malloc(kBlock));
                std::memset(blocks.back(), 0x5a, kBlock);
            }
            for (void* block : blocks) std::free(block);
        });
    }
    for (auto& filler : fillers) filler.join();
    const long filled = residentAnonKiB();
    ASSERT_GE(filled, before + kFilledKiB / 2) << "the arenas kept nothing";
    HeapTrimmer trimmer(10ms);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (residentAnonKiB() > filled - kFilledKiB * 3 / 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(residentAnonKiB(), filled - kFilledKiB * 3 / 4)
        << "waited 60 s for the arenas' tops to go back; " << before << " KiB before, " << filled << " KiB filled";
}

// A session's threads live through the trimmer's periods with their arenas' tops full, then end:
// the tops go back after they end, though what the arenas hold free (blocks given back inside
// them counted) is no more than it was at the sweeps while the threads lived.
TEST(HeapTrimmer, GivesBackTheFreeTopsOfArenasWhoseThreadsEndedBetweenPeriods) {
    if (ranInAProcessOfItsOwn("HeapTrimmer.GivesBackTheFreeTopsOfArenasWhoseThreadsEndedBetweenPeriods")) return;
    tuneHeapForLongRuns();
    constexpr std::size_t kBlock = 4 * 1024 * 1024;
    constexpr int kThreads = 4, kBlocks = 8;
    constexpr long kBlockKiB = kBlock / 1024;
    constexpr long kFilledKiB = kThreads * kBlocks * kBlockKiB;
    std::mutex lock;
    std::condition_variable changed;
    int filledThreads = 0;
    bool end = false;
    std::vector<std::thread> sessionThreads;
    for (int t = 0; t < kThreads; ++t) {
        sessionThreads.emplace_back([&] {
            // The first block lies under a small one that stays while the thread lives, so that
            // the trimmer gives it back inside the arena; the others go back to the arena's top.
            std::vector<void*> blocks{std::malloc(kBlock)};
            // Volatile: the compiler drops a malloc and free pair whose block is never read.
            void* volatile pin = std::malloc(64);
            for (int i = 1; i < kBlocks; ++i) blocks.push_back(std::malloc(kBlock));
            for (void* block : blocks) std::memset(block, 0x5a, kBlock);
            for (void* block : blocks) std::free(block);
            std::unique_lock hold(lock);
            filledThreads += 1;
            changed.notify_all();
            changed.wait(hold, [&] { return end; });
            std::free(pin);
        });
    }
    {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return filledThreads == kThreads; });
    }
    const long filled = residentAnonKiB();
    HeapTrimmer trimmer(10ms);
    // The pinned blocks going back shows a period (its trim, then its sweep) running while the
    // threads live.
    ASSERT_TRUE(residentFallsTo(filled - kThreads * kBlockKiB * 3 / 4))
        << "waited 60 s for the blocks inside the living threads' arenas to go back; " << filled << " KiB filled";
    // One more block inside this thread's heap going back shows the next period begun, so the
    // sweep of the one before is over before the threads end. (This thread's heap was trimmed
    // before the others in that period.)
    // Volatile, so that the compiler keeps the allocation (see the pin above).
    void* volatile mark = std::malloc(kBlock);
    void* volatile markPin = std::malloc(64);
    std::memset(mark, 0x5a, kBlock);
    const long marked = residentAnonKiB();
    std::free(mark);
    ASSERT_TRUE(residentFallsTo(marked - kBlockKiB * 3 / 4))
        << "waited 60 s for a block inside this thread's heap to go back; " << marked << " KiB with it";
    {
        std::lock_guard hold(lock);
        end = true;
    }
    changed.notify_all();
    for (auto& thread : sessionThreads) thread.join();
    EXPECT_TRUE(residentFallsTo(filled - kFilledKiB * 3 / 4))
        << "waited 60 s for the ended threads' arena tops to go back; " << filled << " KiB filled, "
        << residentAnonKiB() << " KiB now";
    std::free(markPin);
}

// A queue's work leaves its freed blocks at the top of its worker's arena, out of reach of any
// trimming from another thread while the worker lives: the queue gives them back once quiet.
TEST(SerialQueueHeap, GivesBackItsArenasFreeTopWhenQuiet) {
    if (ranInAProcessOfItsOwn("SerialQueueHeap.GivesBackItsArenasFreeTopWhenQuiet")) return;
    tuneHeapForLongRuns();
    constexpr std::size_t kBlock = 4 * 1024 * 1024;
    constexpr int kBlocks = 8;
    constexpr long kFilledKiB = kBlocks * (kBlock / 1024);
    SerialQueue queue("morlane.test.heap");
    const long before = residentAnonKiB();
    queue.sync([] {
        // Its own small blocks made first: freed, they stay in the thread's cache of small blocks,
        // and one made between the large ones would hold the arena's top below it.
        std::vector<void*> blocks;
        blocks.reserve(kBlocks);
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            std::memset(blocks.back(), 0x5a, kBlock);
        }
        for (void* block : blocks) std::free(block);
    });
    const long filled = residentAnonKiB();
    ASSERT_GE(filled, before + kFilledKiB / 2) << "the arena kept nothing";
    EXPECT_TRUE(residentFallsTo(filled - kFilledKiB * 3 / 4))
        << "waited 60 s for the quiet queue's arena top to go back; " << before << " KiB before, " << filled
        << " KiB filled, " << residentAnonKiB() << " KiB now";
}
#endif

// Its thread ends when it goes, not at the end of a period (a host quitting would wait for it).
TEST(HeapTrimmer, StopsWithoutWaitingOutItsPeriod) {
    const auto started = std::chrono::steady_clock::now();
    { HeapTrimmer trimmer(std::chrono::hours(1)); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10min);
}

// Huge pages are off for the process after it (as the kernel reports it), so that a library
// asking for them on its buffers does not wait for the kernel to assemble them.
TEST(TuneHeapForLongRuns, TurnsTransparentHugePagesOff) {
    const auto thpEnabled = [] {
        std::ifstream status("/proc/self/status");
        std::string key;
        int value = -1;
        while (status >> key) {
            if (key == "THP_enabled:" && status >> value) return value;
            status.ignore(1 << 10, '\n');
        }
        return -1;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tuneHeapForLongRuns();
        // Kernels before 5.0 do not report it; the switch itself is all there is to ask then.
        const int reported = thpEnabled();
        _exit((reported < 0 ? prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1 : reported == 0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

#undef MORLANE_OWN_ALLOCATOR
