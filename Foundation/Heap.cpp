#include "Foundation/Heap.hpp"

#include <malloc.h>

namespace morlane {

void tuneHeapForLongRuns() {
    constexpr int mib = 1024 * 1024;
    // Fixing either threshold also ends glibc's own sliding of them, so both are set together.
    mallopt(M_MMAP_THRESHOLD, 16 * mib);
    mallopt(M_TRIM_THRESHOLD, 64 * mib);
}

}  // namespace morlane
