/*
 * Tests the keeper that remembers window frames around a display change and puts back the windows
 * the change moved, together with the rule for when two frames count as the same. The windows are
 * a map in memory, which the tests edit to play both the system and the user. The keeper works
 * through two manual executors, so its work waits until the fixture drains them. A full round is a
 * snapshot, recordSettled after each change, prepareStep before a further one and a restore at the
 * end.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/BigText/BigTextWindowKeeper.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Windows with a pid and a frame; standard ones only are listed.
class FakeWindows final : public WindowAccess {
public:
    struct Window {
        int pid = 0;
        ScreenRect frame;
        bool standard = true;
    };
    std::map<WindowRef, Window> windows;
    std::vector<WindowRef> setOrder;

    std::vector<WindowRef> standardWindows(const ScreenRect& within, const std::vector<int>& pids) override {
        std::vector<WindowRef> out;
        for (int pid : pids) {
            for (const auto& [ref, w] : windows) {
                // A window belongs to the display its centre lies on. The far edges are excluded,
                // so a centre exactly on the border between two displays counts for one of them
                // only.
                const double cx = w.frame.x + w.frame.width / 2;
                const double cy = w.frame.y + w.frame.height / 2;
                if (w.pid == pid && w.standard && cx >= within.x && cx < within.maxX() && cy >= within.y &&
                    cy < within.maxY()) {
                    out.push_back(ref);
                }
            }
        }
        return out;
    }
    std::optional<ScreenRect> frame(WindowRef window) override {
        const auto it = windows.find(window);
        if (it == windows.end()) return std::nullopt;
        return it->second.frame;
    }
    bool setFrame(WindowRef window, const ScreenRect& frame) override {
        // Kept in call order, so that a test can check the sequence as well as the final frames.
        setOrder.push_back(window);
        windows[window].frame = frame;
        return true;
    }
};

const ScreenRect display{0, 0, 1512, 982};

struct KeeperFixture : ::testing::Test {
    FakeWindows access;
    ManualExecutor queue;
    ManualExecutor main;
    // Declared last because it is built from the three members above; it is also destroyed before
    // them.
    BigTextWindowKeeper keeper{access, queue, main};

    // Work on one executor can post to the other, so both are drained until a round finds nothing
    // to do in either.
    void run() {
        while (queue.runUntilIdle() + main.runUntilIdle() > 0) {
        }
    }
    int restore() {
        // −1 stays if the callback does not run, which keeps that case apart from 0 windows moved.
        int moved = -1;
        keeper.restore([&](int n) { moved = n; });
        run();
        return moved;
    }
};

TEST_F(KeeperFixture, RecordsOnlyStandardWindowsCentredOnTheDisplay) {
    access.windows = {{1, {10, {100, 100, 800, 600}}},
                      {2, {10, {1400, 100, 800, 600}}},  // centre on the display to the right
                      {3, {10, {100, 100, 300, 200}, false}},
                      {4, {11, {0, 0, 400, 300}}}};
    bool done = false;
    // Window 4 lies on the display, but its pid 11 is not asked for. Window 2 has its centre at x
    // = 1800, beyond 1512.
    keeper.snapshot(display, {10}, [&] { done = true; });
    run();
    EXPECT_TRUE(done);
    EXPECT_EQ(keeper.before(), (WindowFrames{{1, {100, 100, 800, 600}}}));
}

TEST_F(KeeperFixture, RestoresOnlyWindowsBigTextMovedLargestFirst) {
    access.windows = {{1, {10, {0, 0, 800, 600}}},
                      {2, {10, {100, 0, 1200, 900}}},
                      {3, {10, {200, 50, 400, 300}}},    // the user moves it between steps
                      {4, {10, {300, 80, 400, 300}}},    // the user moves it after the last step
                      {5, {10, {10, 10, 300, 200}}}};    // the change leaves it alone
    // An empty callback is allowed when nobody waits for the result.
    keeper.snapshot(display, {10}, nullptr);
    run();
    // First step shrinks the big windows.
    access.windows[1].frame = {0, 0, 700, 500};
    access.windows[2].frame = {0, 0, 1100, 800};
    access.windows[3].frame = {100, 50, 400, 300};
    access.windows[4].frame = {200, 80, 400, 300};
    keeper.recordSettled(nullptr);
    run();
    access.windows[3].frame = {500, 500, 400, 300};
    // Window 3 is no longer where recordSettled found it, so the user must have moved it, and
    // preparing the next step drops it from the frames to put back.
    keeper.prepareStep(nullptr);
    run();
    EXPECT_EQ(keeper.before().count(3), 0u);
    keeper.recordSettled(nullptr);
    run();
    access.windows[4].frame = {600, 600, 400, 300};
    access.windows[5].frame = {11, 12, 300, 200};  // within 2 points of where it was
    // Only windows 1 and 2 still stand where the change left them and away from where they began.
    // Window 2 goes first, as 1200 × 900 is larger than 800 × 600. Window 4 was moved after the
    // last record, and window 5 is off by just 1 and 2 points.
    EXPECT_EQ(restore(), 2);
    EXPECT_EQ(access.setOrder, (std::vector<WindowRef>{2, 1}));
    EXPECT_EQ(access.windows[3].frame, (ScreenRect{500, 500, 400, 300}));
    EXPECT_TRUE(keeper.before().empty());
    EXPECT_TRUE(keeper.after().empty());
    // The first restore used up both sets of frames, so a second has nothing to move.
    EXPECT_EQ(restore(), 0);
}

TEST_F(KeeperFixture, DiscardDuringASnapshotLeavesNothing) {
    access.windows = {{1, {10, {100, 100, 800, 600}}}};
    keeper.snapshot(display, {10}, nullptr);
    // The snapshot's work is still queued at this point. It runs afterwards, and its late result
    // must not fill the frames again.
    keeper.discard();
    run();
    EXPECT_TRUE(keeper.before().empty());
}

TEST(WindowRestorePlan, CloseMeansWithinTwoPoints) {
    const ScreenRect r{10, 10, 100, 100};
    // Position and size are compared value by value and the limit is included: all four differ by
    // exactly 2 here. Below, one value off by 2.5 or by 3 is enough to fail.
    EXPECT_TRUE(WindowRestorePlan::close(r, {12, 8, 102, 98}));
    EXPECT_FALSE(WindowRestorePlan::close(r, {12.5, 10, 100, 100}));
    EXPECT_FALSE(WindowRestorePlan::close(r, {10, 10, 100, 97}));
}

}  // namespace
}  // namespace morlane
