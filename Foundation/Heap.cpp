#include "Foundation/Heap.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace morlane {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// How much more than after the last sweep the thread arenas must hold free for another.
constexpr std::size_t kSweepStep = 4 * kMiB;
// The C library's own starting threshold, which a process that never tuned its heap keeps.
std::atomic<std::size_t> trimThreshold{128 * 1024};
// Held while the threshold is lowered for a release, so that two releases do not undo each other.
std::mutex thresholdLock;

// What the thread arenas (not the main heap) hold free, the tops included, each in its order.
std::vector<std::size_t> freeBytesOfThreadArenas() {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) return {};
    const bool written = malloc_info(0, out) == 0;
    std::fclose(out);
    std::vector<std::size_t> arenas;
    if (written && text != nullptr) {
        // <heap nr="N"> ... <total type="rest" count=".." size="S"/> ... </heap>, the main heap first.
        const std::string all(text, length);
        std::size_t at = 0;
        bool main = true;
        while ((at = all.find("<heap nr=", at)) != std::string::npos) {
            const auto end = all.find("</heap>", at);
            const auto rest = all.find("<total type=\"rest\"", at);
            std::size_t bytes = 0;
            if (rest != std::string::npos && rest < end) {
                const auto size = all.find("size=\"", rest);
                if (size != std::string::npos && size < end) bytes = std::strtoull(all.c_str() + size + 6, nullptr, 10);
            }
            if (!main) arenas.push_back(bytes);
            main = false;
            at = end == std::string::npos ? all.size() : end;
        }
    }
    std::free(text);
    return arenas;
}

std::size_t sumOf(const std::vector<std::size_t>& values) {
    std::size_t sum = 0;
    for (const std::size_t value : values) sum += value;
    return sum;
}

// The ids of this process's threads, in order.
std::vector<long> threadIds() {
    std::vector<long> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Whether a thread of `before` is no longer among `now` (both in order).
bool anyEnded(const std::vector<long>& before, const std::vector<long>& now) {
    return !std::includes(now.begin(), now.end(), before.begin(), before.end());
}

struct Sweep {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
};

// Takes an arena no thread holds (a new thread is given one of those first), frees one block
// large enough for the allocator to look at the arena's top, and stays until every sweeper has
// done so, so that each of them holds a different arena.
void* sweepOneArena(void* argument) {
    auto* sweep = static_cast<Sweep*>(argument);
    // Volatile: a block freed unused would be left out by the compiler, malloc and free both.
    void* volatile block = std::malloc(256 * 1024);
    std::free(block);
    std::unique_lock hold(sweep->lock);
    sweep->arrived += 1;
    sweep->changed.notify_all();
    sweep->changed.wait(hold, [sweep] { return sweep->released; });
    return nullptr;
}

}  // namespace

void tuneHeapForLongRuns() {
    constexpr int mib = 1024 * 1024;
    // Fixing either threshold also ends glibc's own sliding of them, so both are set together.
    mallopt(M_MMAP_THRESHOLD, 16 * mib);
    mallopt(M_TRIM_THRESHOLD, 64 * mib);
    trimThreshold.store(64 * kMiB);
    // Best effort: a kernel without the switch keeps its huge pages.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void releaseThisThreadsArenaTop() {
    std::lock_guard hold(thresholdLock);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    void* volatile block = std::malloc(256 * 1024);
    std::free(block);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold.load()));
}

std::size_t threadArenasFreeBytes() { return sumOf(freeBytesOfThreadArenas()); }

std::size_t releaseFreeArenaTops() {
    const std::vector<std::size_t> arenas = freeBytesOfThreadArenas();
    int holding = 0;
    for (const std::size_t bytes : arenas) holding += bytes >= kMiB ? 1 : 0;
    if (holding == 0) return sumOf(arenas);
    // As many sweepers as there are thread arenas, and a few more: each new thread takes the arena
    // freed last first, and the free ones are mostly small (those of earlier sweepers and of
    // short-lived threads), so fewer sweepers than free arenas can miss the one holding tens of
    // megabytes. A sweeper that finds no free arena makes a small new one, or shares a living
    // thread's, whose top its free trims as well.
    const int sweepers = static_cast<int>(arenas.size()) + 2;
    // For the few milliseconds of the sweep every free that finds more than this at its arena's top
    // gives it back; the long-run threshold comes back after.
    std::lock_guard threshold(thresholdLock);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    Sweep sweep;
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 64 * 1024);
    std::vector<pthread_t> threads;
    for (int i = 0; i < sweepers; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &small, sweepOneArena, &sweep) != 0) break;
        threads.push_back(thread);
    }
    pthread_attr_destroy(&small);
    {
        std::unique_lock hold(sweep.lock);
        sweep.changed.wait(hold, [&] { return sweep.arrived == static_cast<int>(threads.size()); });
        sweep.released = true;
    }
    sweep.changed.notify_all();
    for (const pthread_t thread : threads) pthread_join(thread, nullptr);
    // The caller's own arena too: a thread started after others ended took one of theirs.
    void* volatile own = std::malloc(256 * 1024);
    std::free(own);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold.load()));
    return threadArenasFreeBytes();
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period)
    : thread_([this, period] {
          pthread_setname_np(pthread_self(), "heap-trim");
          std::size_t freeAfterSweep = 0;
          std::vector<long> threads = threadIds();
          std::unique_lock hold(lock_);
          while (!wake_.wait_for(hold, period, [this] { return stopping_; })) {
              hold.unlock();
              malloc_trim(0);
              // An arena comes free only when the last thread using it ends: sweep after any
              // thread has ended, or when the arenas hold clearly more than after the last
              // sweep. What they hold free counts blocks already given back inside them, so it
              // can stay below that figure while a session's ended threads leave tens of
              // megabytes at the tops of their arenas. An arena a living thread holds keeps its
              // top, and is not worth a sweep every period.
              std::vector<long> now = threadIds();
              if (anyEnded(threads, now) || threadArenasFreeBytes() > freeAfterSweep + kSweepStep) {
                  freeAfterSweep = releaseFreeArenaTops();
                  // The sweepers have come and gone: the threads to watch are those after them.
                  now = threadIds();
              }
              threads = std::move(now);
              hold.lock();
          }
      }) {}

HeapTrimmer::~HeapTrimmer() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace morlane
