#pragma once

#include <cstdint>

namespace morlane::bench {

// Heap blocks handed out by the C allocator in the whole process so far (malloc, calloc,
// realloc and the aligned forms; operator new lands here too), for benchmarks that link the
// morlane_bench_malloc library: Qt and other C++ libraries allocate with malloc directly, which a
// counting operator new does not see. -1 when the hooks are not built in (under the sanitizers,
// whose own allocator must stay in place).
std::int64_t mallocCount();

}  // namespace morlane::bench
