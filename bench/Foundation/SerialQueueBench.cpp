// One sync() onto an idle serial queue from another thread, with the task run on the queue's
// worker (two thread hand-overs) and on the caller in turn. CPU time is the whole process's,
// both threads included; the encoder path makes two such calls per frame.
#include <benchmark/benchmark.h>

#include "Foundation/SerialQueue.hpp"

using namespace morlane;

namespace {

void BM_SerialQueueSync(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? SerialQueue::SyncMode::worker : SerialQueue::SyncMode::caller;
    SerialQueue queue("bench.sync", mode);
    int counter = 0;
    for (auto _ : state) {
        queue.sync([&] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
    state.SetLabel(state.range(0) == 0 ? "worker" : "caller");
}
BENCHMARK(BM_SerialQueueSync)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
