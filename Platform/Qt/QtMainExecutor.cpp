#include "Platform/Qt/QtMainExecutor.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <climits>
#include <exception>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

void runGuarded(const Executor::Task& task) {
    // An exception must not unwind through the event loop.
    try {
        task();
    } catch (const std::exception& e) {
        Log("QtMainExecutor").fault("main task threw: {}", {pub(e.what())});
    } catch (...) {
        Log("QtMainExecutor").fault("main task threw");
    }
}

using Deadline = std::chrono::steady_clock::time_point;

// Starts a single-shot timer on the context's thread for what is left until the deadline.
// Delays beyond what one Qt timer holds are covered by re-arming.
void arm(QObject* context, Deadline deadline, std::shared_ptr<std::atomic<bool>> cancelled,
         std::shared_ptr<Executor::Task> task) {
    if (cancelled->load()) return;
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (leftMs <= 0) {
        QTimer::singleShot(0, Qt::PreciseTimer, context, [cancelled, task] {
            if (!cancelled->load()) runGuarded(*task);
        });
        return;
    }
    if (leftMs > INT_MAX) {
        QTimer::singleShot(INT_MAX, Qt::PreciseTimer, context,
                           [context, deadline, cancelled, task] { arm(context, deadline, cancelled, task); });
        return;
    }
    QTimer::singleShot(static_cast<int>(leftMs), Qt::PreciseTimer, context, [cancelled, task] {
        if (!cancelled->load()) runGuarded(*task);
    });
}

}  // namespace

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(Task task) {
    QMetaObject::invokeMethod(
        context_.get(), [task = std::move(task)] { runGuarded(task); }, Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const Deadline deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::max(delay, std::chrono::nanoseconds::zero()));
    auto shared = std::make_shared<Task>(std::move(task));
    QObject* context = context_.get();
    if (isCurrent()) {
        arm(context, deadline, cancelled, shared);
    } else {
        // Qt timers belong to a thread with an event loop; start this one on the main thread.
        QMetaObject::invokeMethod(
            context, [context, deadline, cancelled, shared] { arm(context, deadline, cancelled, shared); },
            Qt::QueuedConnection);
    }
    return TimerHandle(cancelled);
}

bool QtMainExecutor::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

}  // namespace morlane
