#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Foundation/SerialQueue.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

std::string currentThreadComm() {
    const auto tid = static_cast<long>(::syscall(SYS_gettid));
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(SerialQueue, KeepsEachPostersOrderAndRunsOneTaskAtATime) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue queue("morlane.test.fifo");
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    queue.async([&, t, i] {
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        seen[static_cast<std::size_t>(t)].push_back(i);  // only the worker writes
                        inside.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& p : posters) p.join();
    }  // the destructor drains the queue
    EXPECT_FALSE(overlapped);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)], i);
    }
}

TEST(SerialQueue, SyncRunsInlineWhenAlreadyOnTheQueue) {
    SerialQueue queue("sync.inline");
    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { order.push_back(2); });  // would deadlock if it were queued
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsForEarlierTasksAndRethrows) {
    SerialQueue queue("sync.order");
    std::vector<int> order;
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    queue.async([&, gateFuture] {
        gateFuture.wait();
        order.push_back(1);
    });
    std::thread opener([&] { gate.set_value(); });
    queue.sync([&] { order.push_back(2); });
    opener.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working after a task threw.
    queue.sync([&] { order.push_back(3); });
    EXPECT_EQ(order.back(), 3);
}

TEST(SerialQueue, WorkerThreadIsNamedAfterTheLabel) {
    struct Case {
        const char* label;
        const char* name;
    };
    const Case cases[] = {
        {"short", "short"},
        {"morlane.input.post", "input.post"},
        {"Quillbox.capture", "capture"},
        {"averyveryverylonglabel", "averyveryverylo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialQueue::threadNameForLabel(c.label), c.name) << c.label;
        SerialQueue queue(c.label);
        EXPECT_EQ(queue.label(), c.label);
        std::string comm;
        queue.sync([&] { comm = currentThreadComm(); });
        EXPECT_EQ(comm, c.name) << c.label;
    }
}

TEST(SerialQueue, DestructorRunsEverythingAlreadyQueued) {
    std::vector<int> ran;
    {
        SerialQueue queue("drain");
        std::promise<void> gate;
        auto gateFuture = gate.get_future().share();
        queue.async([gateFuture] { gateFuture.wait(); });
        for (int i = 0; i < 100; ++i) queue.async([&ran, i] { ran.push_back(i); });
        // A task posted by a queued task during the drain also runs.
        queue.async([&] { queue.async([&ran] { ran.push_back(100); }); });
        gate.set_value();
    }
    ASSERT_EQ(ran.size(), 101u);
    EXPECT_EQ(ran.back(), 100);
}

TEST(SerialQueue, DestructorDropsTimersNotYetDueWhileTheWorkerWaitsForThem) {
    std::atomic<bool> ran{false};
    {
        SerialQueue queue("drop");
        queue.postAfter(1h, [&] { ran = true; });
        queue.sync([] {});
        // Give the worker the chance to go back to waiting for the timer's deadline.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, PostAfterFiresOnTheQueueAndCancelPreventsIt) {
    SerialQueue queue("timers");
    std::promise<bool> fired;
    std::atomic<bool> cancelledRan{false};
    // The worker is held until both timers are set and one cancelled, so the cancelled timer can
    // fall due but never get to run first (a loaded machine could otherwise run a 1 ms timer
    // before the next statement cancels it).
    std::promise<void> gate;
    queue.post([opened = gate.get_future().share()] { opened.wait(); });
    auto cancelled = queue.postAfter(1ms, [&] { cancelledRan = true; });
    cancelled.cancel();
    queue.postAfter(2ms, [&] { fired.set_value(queue.isCurrent()); });
    gate.set_value();
    auto result = fired.get_future();
    // Waiting for the completion signal, not sleeping for timing.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    queue.sync([] {});
    EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, TimersFallDueInDueOrder) {
    SerialQueue queue("timer.order");
    std::vector<int> order;
    std::promise<void> done;
    queue.sync([&] {
        // Posted from the worker itself, so all three are queued before the worker looks.
        queue.postAfter(20ms, [&] {
            order.push_back(3);
            done.set_value();
        });
        queue.postAfter(5ms, [&] { order.push_back(1); });
        queue.postAfter(10ms, [&] { order.push_back(2); });
    });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, CallerModeSyncRunsOnTheCallerInTurn) {
    SerialQueue queue("sync.caller", SerialQueue::SyncMode::caller);
    SerialQueue other("sync.other", SerialQueue::SyncMode::caller);
    // The caller runs the task, which counts as being on the queue (and only on the innermost
    // one when it syncs onto another queue).
    std::thread::id ran;
    bool onQueue = false;
    bool onQueueInsideOther = true;
    bool onOther = false;
    queue.sync([&] {
        ran = std::this_thread::get_id();
        onQueue = queue.isCurrent();
        other.sync([&] {
            onOther = other.isCurrent();
            onQueueInsideOther = queue.isCurrent();
        });
    });
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(onOther);
    EXPECT_FALSE(onQueueInsideOther);
    EXPECT_FALSE(queue.isCurrent());

    // Busy: the task waits for the one running, then runs on the caller.
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    std::vector<int> order;
    queue.async([&, gateFuture] {
        gateFuture.wait();
        order.push_back(1);
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.set_value();
    });
    queue.sync([&] {
        order.push_back(2);
        ran = std::this_thread::get_id();
    });
    opener.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran, std::this_thread::get_id());

    // A task posted while a caller holds the queue runs after the caller's task returns; an
    // exception reaches the caller and leaves the queue usable.
    order.clear();
    EXPECT_THROW(queue.sync([&] {
        queue.async([&] { order.push_back(4); });
        std::this_thread::sleep_for(10ms);
        order.push_back(3);
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    queue.sync([&] { order.push_back(5); });
    EXPECT_EQ(order, (std::vector<int>{3, 4, 5}));
}

TEST(SerialQueue, CallerModeKeepsTasksExclusiveAndEachPostersOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue queue("sync.caller.mix", SerialQueue::SyncMode::caller);
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto record = [&, t, i] {
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        seen[static_cast<std::size_t>(t)].push_back(i);
                        inside.fetch_sub(1);
                    };
                    // Odd threads mix posts with their syncs; a sync comes after the caller's
                    // earlier posts.
                    if (t % 2 == 1 && i % 3 != 0) {
                        queue.async(record);
                    } else {
                        queue.sync(record);
                    }
                }
            });
        }
        for (auto& c : callers) c.join();
    }
    EXPECT_FALSE(overlapped);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
