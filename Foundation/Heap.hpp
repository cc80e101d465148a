#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace morlane {

// Sets the C allocator's thresholds for a long-running process that makes large temporaries
// (frames, sealed messages, file chunks): blocks up to 16 MiB come from the heap rather than
// from fresh mappings, and the heap's top is given back only past 64 MiB free. Left alone, the
// allocator maps and unmaps such blocks (or trims the heap after them) again and again, and each
// reuse pays page faults.
//
// It also turns transparent huge pages off for the process. x264 asks for them on every frame
// buffer it makes, and the kernel fills such a page in the faulting thread, zeroing 2 MiB and,
// when memory is fragmented, compacting it first: each of a new encoder's first frames (one per
// picture it keeps for reference) waited 30-100 ms for that, on the way to the screen. With
// ordinary pages the same frames take their usual few milliseconds.
//
// Call once, first thing in main, before any thread exists.
void tuneHeapForLongRuns();

// How often the hosts trim: the page faults of reusing trimmed pages cost far less than one
// frame's encoding in each period.
inline constexpr std::chrono::seconds kHostHeapTrimPeriod{10};

// Gives back the free tops of the allocator's thread arenas that no living thread holds (see
// HeapTrimmer), and the calling thread's own, where the C library's own trimming never reaches;
// starts no thread when no arena
// holds more than a little free. Returns what the thread arenas hold free after.
std::size_t releaseFreeArenaTops();

// The same for the calling thread's own arena, for a thread that has just freed the large
// temporaries of a piece of work and lives on (or ends before a sweep could take its arena).
void releaseThisThreadsArenaTop();

// The bytes the allocator's thread arenas (not the main heap) hold free, their tops included.
std::size_t threadArenasFreeBytes();

// Gives the allocator's free pages back to the system once every `period`, on a thread of its
// own, until destroyed. The thresholds above keep freed blocks for reuse, but each thread
// allocates from its own arena and a freed block inside an arena (not at its top) is never
// returned: over a long session the arenas' free space grows in steps while what is in use
// stays flat. Trimming returns those pages (the next use of one pays a page fault); what is in
// use is untouched.
//
// The C library's trimming leaves one thing out: the free top of a thread's arena (everything
// above its last block in use) goes back only when a free in that arena finds more than the trim
// threshold there, and with the long-run threshold that is up to 64 MiB per arena, kept for good
// once the threads that filled it have ended (a codec probe's decoder, a session's encoders).
// Each period after a thread has ended (or that frees enough for it) also hands those arenas to
// short-lived threads of its own under a low threshold, whose one large block freed trims the
// arena's top.
// Start it after the signal mask is set, as for any other thread.
class HeapTrimmer {
public:
    explicit HeapTrimmer(std::chrono::milliseconds period);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace morlane
