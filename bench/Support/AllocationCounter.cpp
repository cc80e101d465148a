// The global allocation functions of a benchmark binary, replaced so that every heap allocation
// is counted (the libraries' own included). Only the plain and array forms count; the aligned
// forms keep the standard library's.

#include "bench/Support/AllocationCounter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> allocations{0};

void* counted(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace morlane::bench {

std::int64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace morlane::bench
