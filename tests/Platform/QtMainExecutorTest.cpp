/*
 * Checks that tasks given to QtMainExecutor, from the loop's thread or another one, run on the
 * loop's thread in the expected order. The fixture owns the application and an event loop; a test
 * first queues its work, then calls runUntilDone(), and the last task calls done() to end the
 * loop. Results are compared only after that.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Qt/QtMainExecutor.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

class QtMainExecutorTest : public testing::Test {
protected:
    // Runs the event loop until a task calls done() (with a generous guard against hangs).
    void runUntilDone() {
        // The loop is the timer's context object, so the guard is dropped with it. The assertion
        // below leaves only this helper: the calling test goes on and makes its own checks.
        QTimer::singleShot(30000, &loop_, [this] {
            timedOut_ = true;
            loop_.quit();
        });
        loop_.exec();
        ASSERT_FALSE(timedOut_);
    }
    void done() { loop_.quit(); }

    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these
    // members must be declared before app_. The loop comes after it because it needs an
    // application.
    int argc_ = 1;
    char name_[16] = "qtexecutor";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
    QEventLoop loop_;
    bool timedOut_ = false;
};

TEST_F(QtMainExecutorTest, PostsRunInOrderOnTheLoopThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::vector<std::string> order;
    bool allCurrent = true;
    std::atomic<bool> otherCurrent{true};
    executor.post([&] { order.push_back("a"); });
    executor.post([&] {
        order.push_back("b");
        executor.post([&] { order.push_back("nested"); });
    });
    // Joining here fixes the thread's post between "b" and "c". When the loop runs, "b" queues
    // "nested" behind "c", and the thread's task then queues done() behind "nested", so all five
    // entries are in before the loop ends.
    std::thread([&] {
        otherCurrent = executor.isCurrent();
        executor.post([&] {
            allCurrent = allCurrent && executor.isCurrent();
            order.push_back("from thread");
            executor.post([&] { done(); });
        });
    }).join();
    executor.post([&] { order.push_back("c"); });
    EXPECT_TRUE(order.empty());  // nothing runs before the loop does
    runUntilDone();
    EXPECT_FALSE(otherCurrent);
    EXPECT_TRUE(allCurrent);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "from thread", "c", "nested"}));
}

TEST_F(QtMainExecutorTest, PostAfterFiresInDueOrderAndCancelPreventsIt) {
    QtMainExecutor executor;
    std::vector<std::string> order;
    auto cancelled = executor.postAfter(5ms, [&] { order.push_back("cancelled"); });
    // Declared before the 10 ms task because that task captures it by reference; it is assigned
    // below, before the loop can run anything.
    TimerHandle later;
    // Due after the 20 ms timer, so a cancel that failed would leave "later" in the list before
    // the loop ends.
    executor.postAfter(30ms, [&] {
        order.push_back("30ms");
        done();
    });
    executor.postAfter(10ms, [&] {
        order.push_back("10ms");
        later.cancel();  // cancelling a timer that has not fired yet, from a task
    });
    later = executor.postAfter(20ms, [&] { order.push_back("later"); });
    cancelled.cancel();
    runUntilDone();
    EXPECT_EQ(order, (std::vector<std::string>{"10ms", "30ms"}));
}

TEST_F(QtMainExecutorTest, PostAfterFromAnotherThreadRunsOnTheLoopThread) {
    QtMainExecutor executor;
    bool current = false;
    std::thread([&] {
        executor.postAfter(2ms, [&] {
            current = executor.isCurrent();
            done();
        });
    }).join();
    runUntilDone();
    EXPECT_TRUE(current);
}

}  // namespace
