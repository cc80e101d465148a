/*
 * Checks how the ledger tells the host's own input posts from other input. A post is recorded with
 * its kind, code, direction and time, and a watcher then claims an observed event against it. A
 * claim succeeds when all of these match and the event comes at most 0.25 s after the post, and it
 * uses up that post for that watcher alone.
 */
#include "Platform/Input/OwnPostLedger.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Kind = OwnPostLedger::Kind;

TEST(OwnPostLedgerTest, ClaimsEachOwnPostOnceWithinTheWindow) {
    struct Case {
        const char* name;
        Kind kind;
        std::uint32_t code;
        bool press;
        double at;
        bool own;
    };
    // The rows run in order against one ledger, so the second fails because the first has already
    // claimed the press. With posts at time 10, 10.25 is still inside the window and 10.26 is
    // outside.
    const Case cases[] = {
        {"the posted press", Kind::key, 38, true, 10.1, true},
        {"the same press again", Kind::key, 38, true, 10.1, false},
        {"its release", Kind::key, 38, false, 10.2, true},
        {"a button with the key's code", Kind::button, 38, true, 10.1, false},
        {"the button press after 0.25 s", Kind::button, 1, true, 10.25, true},
        {"the button release after more than 0.25 s", Kind::button, 1, false, 10.26, false},
        {"a key the host never posted", Kind::key, 39, true, 10.1, false},
    };
    OwnPostLedger ledger;
    const auto watcher = ledger.watcher();
    ledger.record(Kind::key, 38, true, 10);
    ledger.record(Kind::key, 38, false, 10);
    ledger.record(Kind::button, 1, true, 10);
    ledger.record(Kind::button, 1, false, 10);
    for (const auto& c : cases) EXPECT_EQ(ledger.claim(watcher, c.kind, c.code, c.press, c.at), c.own) << c.name;
}

// The curtain's key watch and away mode's input watch see the same stream: one claiming a post
// must not make it look like the user's to the other. Posted moves are the host's too.
TEST(OwnPostLedgerTest, EachWatcherClaimsEveryPostForItself) {
    OwnPostLedger ledger;
    const auto curtain = ledger.watcher();
    const auto away = ledger.watcher();
    ledger.record(Kind::key, 38, true, 10);
    ledger.record(Kind::motion, 0, true, 10);
    ledger.record(Kind::motion, 0, true, 10);
    for (const auto watcher : {curtain, away}) {
        EXPECT_TRUE(ledger.claim(watcher, Kind::key, 38, true, 10.1));
        EXPECT_FALSE(ledger.claim(watcher, Kind::key, 38, true, 10.1)) << "one post explains one event";
        EXPECT_TRUE(ledger.claim(watcher, Kind::motion, 0, true, 10.1));
        EXPECT_TRUE(ledger.claim(watcher, Kind::motion, 0, true, 10.1));
        EXPECT_FALSE(ledger.claim(watcher, Kind::motion, 0, true, 10.1)) << "two moves posted, a third is local";
    }
}

TEST(OwnPostLedgerTest, StaysBounded) {
    OwnPostLedger ledger;
    // All posts share one time, so none can expire by age and only the capacity limit can hold the
    // size down.
    for (int i = 0; i < 10000; ++i) ledger.record(Kind::key, 38, true, 1.0);
    EXPECT_LE(ledger.size(), OwnPostLedger::capacity);
    // Four seconds later the old posts are far outside the window; recording this one drops them,
    // leaving a single entry.
    ledger.record(Kind::key, 40, true, 5.0);
    EXPECT_EQ(ledger.size(), 1u);
}

}  // namespace
}  // namespace morlane
