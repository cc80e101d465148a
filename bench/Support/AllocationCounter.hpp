#pragma once

#include <cstdint>

namespace morlane::bench {

// Heap allocations made by the whole process so far. A benchmark that links the
// morlane_bench_allocations library gets the counting global operator new; read the count
// before and after the code being measured.
std::int64_t allocationCount();

}  // namespace morlane::bench
