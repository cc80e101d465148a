#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Heap.hpp"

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
namespace {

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

}  // namespace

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
    constexpr const char* kAlone = "MORLANE_HEAP_ARENA_TEST";
    if (std::getenv(kAlone) == nullptr) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(kAlone, "1", 1);
            ::execl("/proc/self/exe", "heap-test", "--gtest_filter=HeapTrimmer.GivesBackTheFreeTopsOfArenasWhoseThreadsEnded",
                    static_cast<char*>(nullptr));
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return;
    }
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
