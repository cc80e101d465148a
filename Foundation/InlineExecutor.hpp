#pragma once

#include "Foundation/Executor.hpp"

namespace morlane {

// Runs each task at once on the thread that posts it; a delayed task runs at once too, and
// isCurrent() is always true. For work that may run wherever it arises (reports that only hop
// on to a real executor, synchronous fakes in tests); unlike a queue it keeps no order between
// threads and no task waits for its delay. Holds no state: usable from any thread.
class InlineExecutor final : public Executor {
public:
    void post(Task task) override { task(); }
    TimerHandle postAfter(std::chrono::nanoseconds, Task task) override {
        task();
        return {};
    }
    bool isCurrent() const override { return true; }
};

}  // namespace morlane
