#pragma once

#include <memory>

#include "Foundation/Executor.hpp"

class QObject;

namespace morlane {

// The main actor: runs tasks on the Qt event loop of the thread that created the executor.
// post and postAfter may be called from any thread; tasks run on that thread in posting order.
// Destroy it on its own thread; tasks still queued then are dropped.
class QtMainExecutor final : public Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(Task task) override;
    TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace morlane
