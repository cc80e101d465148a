/*
 * Checks how pointer moves are held and joined while a channel is backlogged, so that one action
 * can stand for several. Each call to offer passes an action, the backlog flag and a time, and
 * returns the actions to send now, in sending order. The tests then read what the coalescer still
 * holds, so the calls within one test build on each other and their order matters.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Protocol/PointerMoveCoalescer.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Goes through test::actionFrom so that the other required fields are filled in, then sets the
// coordinates directly as doubles.
RemoteAction move(double x, double y, const char* word = "move") {
    RemoteAction a = test::actionFrom(std::string(R"({"action":")") + word + "\"}");
    a.x = x;
    a.y = y;
    return a;
}

std::vector<std::pair<double, double>> coordinates(const std::vector<RemoteAction>& actions) {
    std::vector<std::pair<double, double>> out;
    for (const auto& a : actions) out.emplace_back(a.x, a.y);
    return out;
}

TEST(PointerMoveCoalescer, PassesMovesThroughWhenNotBacklogged) {
    PointerMoveCoalescer c;
    const auto out = c.offer(move(3, 4), false, 1.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], move(3, 4));
    EXPECT_FALSE(c.pending.has_value());
    EXPECT_FALSE(c.pendingEnvelope.has_value());
}

TEST(PointerMoveCoalescer, MergesRelativeMovesThenFlushesBeforeOtherActions) {
    PointerMoveCoalescer c;
    EXPECT_TRUE(c.offer(move(3, 4), true, 1.0).empty());
    EXPECT_TRUE(c.offer(move(5, -1), true, 1.01).empty());
    // merged counts the moves folded into the held one, not the moves offered: two offers make one
    // merge, with x 3 + 5 = 8 and y 4 - 1 = 3.
    EXPECT_EQ(c.merged, 1);
    ASSERT_TRUE(c.pending.has_value());
    EXPECT_EQ(c.pending->x, 8);
    EXPECT_EQ(c.pending->y, 3);
    EXPECT_EQ(c.pendingSince, 1.0);  // the batch's first move

    // A click cannot join a move, so the held sum goes out ahead of it even though the channel is
    // still backlogged; otherwise the click would land before the pointer got there.
    const auto out = c.offer(test::actionFrom(R"({"action":"click"})"), true, 1.02);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].action, "move");
    EXPECT_EQ(coordinates({out[0]}), (std::vector<std::pair<double, double>>{{8, 3}}));
    EXPECT_EQ(out[1].action, "click");
    EXPECT_FALSE(c.pending.has_value());
    EXPECT_FALSE(c.pendingEnvelope.has_value());
}

TEST(PointerMoveCoalescer, RefusesASumBeyondTheBound) {
    PointerMoveCoalescer c;
    c.offer(move(15000, 0), true, 1.0);
    // 15000 + 6000 is 21000, past the 20000 that validation allows for a move. The held move is
    // released unchanged and the new one is held in its place with its own start time.
    const auto out = c.offer(move(6000, 0), true, 1.1);
    EXPECT_EQ(coordinates(out), (std::vector<std::pair<double, double>>{{15000, 0}}));
    ASSERT_TRUE(c.pending.has_value());
    EXPECT_EQ(c.pending->x, 6000);
    EXPECT_EQ(c.pendingSince, 1.1);
    EXPECT_EQ(c.merged, 0);
}

TEST(PointerMoveCoalescer, AbsoluteMovesKeepTheNewestPosition) {
    PointerMoveCoalescer c;
    c.offer(move(100, 100, "moveTo"), true, 1.0);
    // An absolute position replaces the held one; adding them would give x 220 here.
    EXPECT_TRUE(c.offer(move(120, 90, "moveTo"), true, 1.0).empty());
    ASSERT_TRUE(c.pending.has_value());
    EXPECT_EQ(c.pending->action, "moveTo");
    EXPECT_EQ(c.pending->x, 120);
    EXPECT_EQ(c.pending->y, 90);
}

TEST(PointerMoveCoalescer, DifferentKindsNeverMerge) {
    PointerMoveCoalescer c;
    c.offer(move(1, 1), true, 1.0);
    const auto out = c.offer(move(5, 5, "moveTo"), true, 1.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].action, "move");
    EXPECT_EQ(c.pending->action, "moveTo");

    struct Case {
        const char* name;
        const char* second;
    };
    // Each second action differs from the held plain move in one field besides the coordinates,
    // and that is enough to release the held move instead of merging.
    const Case cases[] = {
        {"epoch", R"({"action":"move","epoch":2})"},
        {"modifiers", R"({"action":"move","modifiers":["shift"]})"},
        {"interaction", R"({"action":"move","interaction":{"version":1,"phase":"began"}})"},
        {"pointer sync on one only", R"({"action":"move","pointerSync":{"version":1,"move":4}})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PointerMoveCoalescer d;
        d.offer(move(1, 1), true, 1.0);
        const auto flushed = d.offer(test::actionFrom(k.second), true, 1.0);
        EXPECT_EQ(flushed.size(), 1u);
        EXPECT_EQ(d.merged, 0);
    }
}

TEST(PointerMoveCoalescer, PointerSyncContentsDoNotMatter) {
    PointerMoveCoalescer c;
    c.offer(test::actionFrom(R"({"action":"move","x":1,"pointerSync":{"version":1,"move":4}})"), true, 1.0);
    EXPECT_TRUE(c.offer(test::actionFrom(R"({"action":"move","x":2,"pointerSync":{"version":1,"move":5}})"), true, 1.0).empty());
    EXPECT_EQ(c.merged, 1);
    EXPECT_EQ(c.pending->x, 3);
    EXPECT_EQ(c.pending->pointerSync->move, 5u);
}

TEST(PointerMoveCoalescer, DrainedChannelSendsTheMergedMoveAlone) {
    PointerMoveCoalescer c;
    c.offer(move(2, 2), true, 1.0);
    // The new move is merged before sending, so one action with 2 + 1 = 3 and 2 - 1 = 1 leaves and
    // nothing stays held.
    const auto out = c.offer(move(1, -1), false, 1.01);
    EXPECT_EQ(coordinates(out), (std::vector<std::pair<double, double>>{{3, 1}}));
    EXPECT_FALSE(c.pending.has_value());
    EXPECT_FALSE(c.pendingEnvelope.has_value());
    EXPECT_EQ(c.merged, 1);

    // A move that cannot merge with a drained channel: held move first, then the new one.
    c.offer(move(15000, 0), true, 2.0);
    const auto both = c.offer(move(6000, 0), false, 2.01);
    EXPECT_EQ(coordinates(both), (std::vector<std::pair<double, double>>{{15000, 0}, {6000, 0}}));
    EXPECT_FALSE(c.pending.has_value());
}

TEST(PointerMoveCoalescer, FlushTakesTheHeldMove) {
    PointerMoveCoalescer c;
    c.offer(move(2, 2), true, 1.0);
    auto held = c.takePending();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->x, 2);
    EXPECT_FALSE(c.pending.has_value());
    EXPECT_FALSE(c.pendingEnvelope.has_value());
    // Taking empties the holder, so a second flush cannot send the same move twice.
    EXPECT_FALSE(c.takePending().has_value());
}

TEST(PointerMoveCoalescer, ComparisonFormIgnoresCoordinatesAndPointerSync) {
    // Equal forms alone do not permit a merge: these two are equal although just one has
    // pointerSync, yet the earlier case with sync on one only is not merged.
    const auto a = PointerMoveCoalescer::comparisonForm(test::actionFrom(R"({"action":"move","x":1,"pointerSync":{"version":1,"move":4}})"));
    const auto b = PointerMoveCoalescer::comparisonForm(test::actionFrom(R"({"action":"move","y":9})"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->find("pointerSync"), std::string::npos);
}

}  // namespace
}  // namespace morlane
