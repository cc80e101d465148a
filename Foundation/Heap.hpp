#pragma once

namespace morlane {

// Sets the C allocator's thresholds for a long-running process that makes large temporaries
// (frames, sealed messages, file chunks): blocks up to 16 MiB come from the heap rather than
// from fresh mappings, and the heap's top is given back only past 64 MiB free. Left alone, the
// allocator maps and unmaps such blocks (or trims the heap after them) again and again, and each
// reuse pays page faults. Call once, first thing in main, before any thread exists.
void tuneHeapForLongRuns();

}  // namespace morlane
