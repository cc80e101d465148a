#include "Foundation/SerialQueue.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Foundation/Heap.hpp"
#include "Foundation/Log.hpp"

namespace morlane {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The queues whose sync() tasks this thread is running inline, innermost last.
thread_local std::vector<const void*> inlineQueues;

constexpr std::size_t kThreadNameMax = 15;

// How long a queue stays without a task after work before it gives its arena's free top back:
// longer than the gaps between a busy queue's tasks (a frame, a chunk), so that it pays the page
// faults of a trimmed top only when its work has paused.
constexpr std::chrono::seconds kQuietBeforeRelease{2};

}  // namespace

struct SerialQueue::State {
    struct Timer {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    std::string label;
    SyncMode syncMode = SyncMode::worker;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::map<std::tuple<SteadyTime, std::uint64_t>, Timer> timers;
    std::uint64_t nextTimerOrder = 0;
    bool stopping = false;
    // A caller runs a sync() task inline: the worker takes no task meanwhile.
    bool lent = false;
    bool running = false;  // the worker runs a task
    // A task has run since the worker last gave its arena's free top back.
    bool workedSinceRelease = false;
    std::thread::id workerId;
    std::thread worker;

    void run();
};

void SerialQueue::State::run() {
    const auto name = threadNameForLabel(label);
    ::pthread_setname_np(::pthread_self(), name.c_str());

    std::unique_lock lock(mutex);
    for (;;) {
        // Timers that fell due join the FIFO in due order.
        const auto now = std::chrono::steady_clock::now();
        while (!timers.empty() && std::get<0>(timers.begin()->first) <= now) {
            auto timer = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            if (timer.cancelled->load()) continue;
            tasks.push_back([t = std::move(timer)] {
                if (!t.cancelled->load()) t.task();
            });
        }
        if (lent) {
            wake.wait(lock);
            continue;
        }
        if (!tasks.empty()) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            running = true;
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                Log("SerialQueue").fault("task on {} threw: {}", {pub(label), pub(e.what())});
            } catch (...) {
                Log("SerialQueue").fault("task on {} threw", {pub(label)});
            }
            lock.lock();
            running = false;
            workedSinceRelease = true;
            continue;
        }
        if (stopping) return;
        // A queue gone quiet after work gives its arena's free top back (see below).
        const auto quietUntil = std::chrono::steady_clock::now() + kQuietBeforeRelease;
        if (timers.empty()) {
            if (!workedSinceRelease) {
                wake.wait(lock);
                continue;
            }
            if (wake.wait_until(lock, quietUntil) == std::cv_status::no_timeout) continue;
        } else {
            // A copy: the wait reads its deadline again after waking, and by then the timer may
            // be gone (the destructor drops every timer).
            const SteadyTime due = std::get<0>(timers.begin()->first);
            if (!workedSinceRelease || due <= quietUntil) {
                wake.wait_until(lock, due);
                continue;
            }
            if (wake.wait_until(lock, quietUntil) == std::cv_status::no_timeout) continue;
        }
        if (!tasks.empty() || lent || stopping) continue;
        // The blocks a queue's work freed stay at the top of its thread's arena (up to the
        // allocator's trim threshold, 64 MiB in the hosts), where no trimming from another
        // thread reaches while this one lives: a capture or PNG queue would keep a session's
        // frames' worth for good once the session is over.
        workedSinceRelease = false;
        lock.unlock();
        releaseThisThreadsArenaTop();
        lock.lock();
    }
}

std::string SerialQueue::threadNameForLabel(std::string_view label) {
    if (label.size() <= kThreadNameMax) return std::string(label);
    // Drop leading components while the rest does not fit.
    std::string_view rest = label;
    while (rest.size() > kThreadNameMax) {
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot + 1 >= rest.size()) break;
        rest.remove_prefix(dot + 1);
    }
    if (rest.size() > kThreadNameMax) rest = rest.substr(0, kThreadNameMax);
    return std::string(rest);
}

SerialQueue::SerialQueue(std::string label, SyncMode syncMode) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->syncMode = syncMode;
    std::promise<std::thread::id> started;
    auto startedId = started.get_future();
    state_->worker = std::thread([state = state_, &started] {
        started.set_value(std::this_thread::get_id());
        state->run();
    });
    state_->workerId = startedId.get();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->timers.clear();
    }
    state_->wake.notify_all();
    if (state_->worker.joinable()) state_->worker.join();
}

const std::string& SerialQueue::label() const {
    return state_->label;
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

TimerHandle SerialQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::max(delay, std::chrono::nanoseconds::zero()));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return TimerHandle(cancelled);
        state_->timers.emplace(std::make_tuple(due, state_->nextTimerOrder++),
                               State::Timer{std::move(task), cancelled});
    }
    state_->wake.notify_one();
    return TimerHandle(cancelled);
}

bool SerialQueue::isCurrent() const {
    if (!inlineQueues.empty()) return inlineQueues.back() == state_.get();
    return std::this_thread::get_id() == state_->workerId;
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    if (state_->syncMode == SyncMode::caller) {
        // The caller runs the task itself: at once when the queue is idle (nothing queued, no
        // task running, not lent to another caller), else once the worker reaches the task's
        // place in the FIFO and lends the queue. The worker takes no task until it returns.
        bool lent = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->tasks.empty() && !state_->lent && !state_->running) {
                state_->lent = true;
                lent = true;
            }
        }
        if (!lent) {
            std::promise<void> handed;
            auto turn = handed.get_future();
            post([state = state_.get(), &handed] {
                {
                    std::lock_guard lock(state->mutex);
                    state->lent = true;
                }
                handed.set_value();
            });
            turn.get();
        }
        struct Return {
            State& state;
            ~Return() {
                inlineQueues.pop_back();
                {
                    std::lock_guard lock(state.mutex);
                    state.lent = false;
                }
                state.wake.notify_all();
            }
        };
        inlineQueues.push_back(state_.get());
        const Return back{*state_};
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace morlane
