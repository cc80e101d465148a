// A flood of actions from the main thread through a real posting queue: every action runs,
// in order, while the backlog stays within its bounds. Run under the tsan preset too.

#include <gtest/gtest.h>

#include <thread>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "InputTestSupport.hpp"
#include "RemoteHost/Input/HostInputExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(HostInputExecutorFloodTest, TenThousandActionsRunInOrderWithinTheBacklogBounds) {
    constexpr int kActions = 10000;
    RecordingEventSink recorder;
    recorder.setCountOnly(true);
    recorder.setPointerFollows(true);
    recorder.setPointer({0, 10});
    SerialQueue queue("morlane.input.post");
    ManualExecutor main;
    auto driver = std::make_unique<RemoteInputDriver>(recorder.sink(), [] { return true; }, RemoteInputDriver::Environment{});
    auto executor = HostInputExecutor::create(
        std::move(driver), queue, main, [] { return Clock::system().uptimeSeconds(); }, Clock::system(),
        [] { return true; });
    executor->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 100000, 100), {}});
    executor->setEnabled(true);

    std::vector<int> completed;
    completed.reserve(kActions);
    std::int64_t mostWaiting = 0;
    int refusals = 0;
    for (int i = 0; i < kActions;) {
        const bool admitted = executor->submit(
            test::act("move", 1, 0), false, std::numeric_limits<double>::infinity(), executor->currentGeneration(),
            nullptr, nullptr, [&completed, i](HostInputExecutor::Receipt r) {
                if (r.outcome.accepted) completed.push_back(i);
            });
        mostWaiting = std::max(mostWaiting, executor->backlog().first);
        if (admitted) {
            ++i;
        } else {
            ++refusals;  // a full backlog: let the queue catch up, as a host would after recovering
            main.runUntilIdle();
            std::this_thread::yield();
        }
    }
    queue.sync([] {});
    main.runUntilIdle();

    ASSERT_EQ(completed.size(), static_cast<std::size_t>(kActions));
    EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
    EXPECT_LE(mostWaiting, HostInputExecutor::mostItems);
    EXPECT_EQ(executor->backlog(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(recorder.count(), static_cast<std::size_t>(kActions));
    EXPECT_EQ(recorder.pointer(), (Point{kActions, 10}));
    RecordProperty("refusals", refusals);
}

}  // namespace
}  // namespace morlane
