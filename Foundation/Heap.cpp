#include "Foundation/Heap.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>

namespace morlane {

void tuneHeapForLongRuns() {
    constexpr int mib = 1024 * 1024;
    // Fixing either threshold also ends glibc's own sliding of them, so both are set together.
    mallopt(M_MMAP_THRESHOLD, 16 * mib);
    mallopt(M_TRIM_THRESHOLD, 64 * mib);
    // Best effort: a kernel without the switch keeps its huge pages.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period)
    : thread_([this, period] {
          pthread_setname_np(pthread_self(), "heap-trim");
          std::unique_lock hold(lock_);
          while (!wake_.wait_for(hold, period, [this] { return stopping_; })) {
              hold.unlock();
              malloc_trim(0);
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
