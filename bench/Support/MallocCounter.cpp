// The C allocator's entry points of a benchmark binary, replaced by counting wrappers around
// glibc's own allocator (its __libc_* entry points), so that every block handed out is counted.

#include "bench/Support/MallocCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers with predefined macros, while Clang is asked through
// __has_feature below.
#define MORLANE_MALLOC_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORLANE_MALLOC_HOOKS 0
#endif
#endif
#ifndef MORLANE_MALLOC_HOOKS
#define MORLANE_MALLOC_HOOKS 1
#endif

#if MORLANE_MALLOC_HOOKS

namespace {
// Constant-initialized, so allocations made before any dynamic initializer runs are already
// counted.
std::atomic<std::int64_t> blocks{0};
// Runs inside malloc itself, so it must never allocate; relaxed order suffices because the counter
// guards no other data.
void count() { blocks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
    count();
    // Each call adds one, even if the block is resized in place or the request fails, since
    // counting comes first.
    return __libc_realloc(p, size);
}

// Leaves the counter alone: it totals blocks handed out, not blocks still live.
void free(void* p) { __libc_free(p); }

void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // With 8-byte pointers, 24 passes the multiple test but fails the power-of-two test (24 & 23 =
    // 16), giving EINVAL uncounted.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* p = __libc_memalign(alignment, size);
    // Failure is returned as the error code, with *out left untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace morlane::bench {
std::int64_t mallocCount() { return blocks.load(std::memory_order_relaxed); }
}  // namespace morlane::bench

#else

namespace morlane::bench {
std::int64_t mallocCount() { return -1; }
}  // namespace morlane::bench

#endif
