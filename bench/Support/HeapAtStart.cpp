// Linked into every benchmark: the allocator runs with the thresholds the host and the phone
// simulator set at start, so a case measures what it costs in them and not the page faults an
// earlier case's large blocks leave behind.

#include "Foundation/Heap.hpp"

namespace {

const bool heapTuned = [] {
    morlane::tuneHeapForLongRuns();
    return true;
}();

}  // namespace
