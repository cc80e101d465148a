// Preloaded into a program under measurement (LD_PRELOAD) to tell what its resident memory is
// made of: with MORLANE_HEAP_SAMPLES=<file>, a thread appends one JSON line to the file every
// MORLANE_HEAP_SAMPLE_SECONDS (10 by default) with the C allocator's own account — bytes in use,
// bytes free inside the heap, bytes in mapped blocks, the heap's size — and how many arenas it
// runs and how much of them is free. Without the variable it does nothing.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// The arenas and their free bytes, from malloc_info's XML (one <heap> element per arena).
void arenaCounts(long& arenas, unsigned long long& freeBytes) {
    arenas = 0;
    freeBytes = 0;
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream) return;
    malloc_info(0, stream);
    std::fclose(stream);
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
    // The totals after the last arena: <total type="fast" .../> and <total type="rest" .../>.
    for (const char* type : {"<total type=\"fast\" count=\"", "<total type=\"rest\" count=\""}) {
        const char* last = nullptr;
        for (const char* at = text; (at = std::strstr(at, type)) != nullptr; ++at) last = at;
        if (!last) continue;
        if (const char* sizeAt = std::strstr(last, "size=\"")) freeBytes += std::strtoull(sizeAt + 6, nullptr, 10);
    }
    std::free(text);
}

void* sample(void* argument) {
    const char* path = static_cast<const char*>(argument);
    const char* every = std::getenv("MORLANE_HEAP_SAMPLE_SECONDS");
    const unsigned seconds = every ? static_cast<unsigned>(std::atoi(every)) : 10;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        sleep(seconds > 0 ? seconds : 10);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const struct mallinfo2 info = mallinfo2();
        long arenas = 0;
        unsigned long long arenaFree = 0;
        arenaCounts(arenas, arenaFree);
        FILE* file = std::fopen(path, "a");
        if (!file) continue;
        std::fprintf(file,
                     "{\"seconds\": %ld, \"in_use\": %zu, \"free_in_heap\": %zu, \"mapped\": %zu, \"mapped_blocks\": %zu, "
                     "\"heap\": %zu, \"top_releasable\": %zu, \"arenas\": %ld, \"arena_free\": %llu}\n",
                     static_cast<long>(now.tv_sec - start.tv_sec), info.uordblks, info.fordblks, info.hblkhd,
                     info.hblks, info.arena, info.keepcost, arenas, arenaFree);
        std::fclose(file);
    }
    return nullptr;
}

__attribute__((constructor)) void startSampling() {
    const char* path = std::getenv("MORLANE_HEAP_SAMPLES");
    if (!path || !*path) return;
    static char kept[4096];
    std::snprintf(kept, sizeof kept, "%s", path);
    // Children the program starts do not sample into the same file.
    unsetenv("MORLANE_HEAP_SAMPLES");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sample, kept) == 0) pthread_detach(thread);
}

}  // namespace
