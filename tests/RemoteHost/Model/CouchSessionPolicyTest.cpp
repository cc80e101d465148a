/*
 * Checks the rules that admit a phone to couch mode, keep a running session healthy and read the
 * desktop session's lock and console state. Most tests walk a table of small inputs and compare a
 * pure result, with the case name traced into the failure message. Time is passed in as plain
 * seconds, so nothing sleeps and the limits can be hit closely. The cache tests hand in a query
 * that counts its calls, which tells a stored answer from a fresh one; there the order of reads
 * and events is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteHost/Model/CouchSessionPolicy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using R = SessionModeRefusal;
// The keys come from the code under test, so the dictionaries built below and the reader agree
// even when the key text changes.
constexpr const char* kLock = CouchSessionSnapshot::lockedKey;
constexpr const char* kConsole = CouchSessionSnapshot::onConsoleKey;

// An empty verdict means admitted. Route and path are judged before control: with path and ready
// both false the answer is notLocal, and controlOff appears only in rows where both locality facts
// hold. Swapping the two checks would change the fourth row.
TEST(CouchAdmission, FirstFailingConditionNamesTheRefusal) {
    struct Case {
        bool local, path, ready, posting;
        std::optional<R> verdict;
    };
    const Case cases[] = {
        {true, true, true, true, std::nullopt},
        {true, true, true, false, R::controlOff},   // event posting denied
        {false, true, true, true, R::notLocal},     // relay route
        {true, false, false, true, R::notLocal},    // no authorised path outweighs control
        {true, true, false, true, R::controlOff},   // control not ready
        {false, false, false, false, R::notLocal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.local << c.path << c.ready << c.posting);
        EXPECT_EQ((CouchAdmissionInputs{c.local, c.path, c.ready, c.posting}.verdict()), c.verdict);
    }
}

// A state in which every condition holds. Each row below changes at most one field of it, so an
// unhealthy result can come from that field alone. phonePaused keeps its default, which the "all
// fine" row therefore needs to be false.
CouchHealthInputs healthyInputs() {
    CouchHealthInputs in;
    in.routeLocal = in.localPathAuthorized = in.controlReady = in.eventPostingGranted = in.consoleUserActive = true;
    in.screenLocked = false;
    in.heartbeatMissing = false;
    in.heartbeatAge = 0.1;
    return in;
}

// The heartbeat limit is exclusive: an age of 0.74 s passes and 0.75 s fails. A negative age, from
// a clock that moved back, fails too instead of counting as very recent. NaN compares false with
// every number, so a check that only asked whether the age is too large would let it through.
TEST(CouchHealth, EveryConditionAndTheHeartbeatEdges) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; one that
        // captured would not convert.
        void (*change)(CouchHealthInputs&);
        bool healthy;
    };
    const Case cases[] = {
        {"all fine", [](CouchHealthInputs&) {}, true},
        {"heartbeat 0.74 s", [](CouchHealthInputs& i) { i.heartbeatAge = 0.74; }, true},
        {"heartbeat 0.75 s", [](CouchHealthInputs& i) { i.heartbeatAge = 0.75; }, false},
        {"heartbeat in the future", [](CouchHealthInputs& i) { i.heartbeatAge = -0.01; }, false},
        {"heartbeat NaN", [](CouchHealthInputs& i) { i.heartbeatAge = std::nan(""); }, false},
        {"no heartbeat", [](CouchHealthInputs& i) { i.heartbeatMissing = true; }, false},
        {"relay route", [](CouchHealthInputs& i) { i.routeLocal = false; }, false},
        {"path not authorised", [](CouchHealthInputs& i) { i.localPathAuthorized = false; }, false},
        {"locked", [](CouchHealthInputs& i) { i.screenLocked = true; }, false},
        {"not on the console", [](CouchHealthInputs& i) { i.consoleUserActive = false; }, false},
        {"control not ready", [](CouchHealthInputs& i) { i.controlReady = false; }, false},
        {"posting denied", [](CouchHealthInputs& i) { i.eventPostingGranted = false; }, false},
        {"phone paused", [](CouchHealthInputs& i) { i.phonePaused = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new baseline for each row keeps one row's change from leaking into the next.
        auto in = healthyInputs();
        c.change(in);
        EXPECT_EQ(in.healthy(), c.healthy);
    }
}

// Expected snapshots are written as locked, then on console. A missing lock entry reads as
// unlocked, but only beside a usable console entry, and a lock entry of the wrong type reads as
// locked. When the console entry is missing or is not a boolean, the result is locked and off the
// console even if the lock entry says false.
TEST(CouchSessionSnapshot, ReadsTheDictionaryTheSafeWay) {
    struct Case {
        const char* name;
        std::optional<Json> session;
        CouchSessionSnapshot snapshot;
    };
    const Case cases[] = {
        {"no dictionary", std::nullopt, {true, false}},
        {"empty", Json::object(), {true, false}},
        {"console only", Json{{kConsole, true}}, {false, true}},
        {"console and unlocked", Json{{kConsole, true}, {kLock, false}}, {false, true}},
        {"locked", Json{{kConsole, true}, {kLock, true}}, {true, true}},
        {"lock entry a string", Json{{kConsole, true}, {kLock, "no"}}, {true, true}},
        {"console entry a string", Json{{kConsole, "yes"}, {kLock, false}}, {true, false}},
        {"no console entry", Json{{kLock, false}}, {true, false}},
        {"switched away", Json{{kConsole, false}, {kLock, false}}, {false, false}},
        {"not an object", Json::array({true}), {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CouchSessionSnapshot::fromSession(c.session), c.snapshot);
    }
}

// A session dictionary that counts how often it is asked.
struct CountingSession {
    int queries = 0;
    // Unlocked and on the console, the opposite of the locked answer in both fields, so a result
    // that came from the query cannot be mistaken for one forced by a flag.
    Json answer = Json{{kConsole, true}, {kLock, false}};
    // The returned function keeps a bare pointer to this object, so it must not be called after
    // the object is gone.
    std::function<std::optional<Json>()> query() {
        return [this]() -> std::optional<Json> {
            ++queries;
            return answer;
        };
    }
};

// The count covers both reads. A gap of 0.05 s reuses the first snapshot, while 0.1 s asks again.
// A gap of -0.05 s also asks again, since a snapshot stamped later than now has no usable age.
// With the cache switched off, both reads ask whatever the gap.
TEST(CouchSessionSnapshotCache, ReadsAtMostOnceATenthOfASecondUnlessSwitchedOff) {
    struct Case {
        double gap;
        bool disabled;
        int queries;
    };
    const Case cases[] = {{0.05, false, 1}, {0.1, false, 2}, {0.05, true, 2}, {-0.05, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "gap " << c.gap << (c.disabled ? " switched off" : ""));
        CountingSession session;
        CouchSessionSnapshotCache cache;
        // A new cache holds nothing, so this read accounts for one query in each row; the second
        // read decides between 1 and 2.
        EXPECT_EQ(cache.read(2, c.disabled, session.query()), (CouchSessionSnapshot{false, true}));
        EXPECT_EQ(cache.read(2 + c.gap, c.disabled, session.query()), (CouchSessionSnapshot{false, true}));
        EXPECT_EQ(session.queries, c.queries);
        EXPECT_EQ(cache.cached.has_value(), !c.disabled) << "the switch stores nothing";
    }
}

// A set flag answers locked and off the console without asking the session, although the session
// would say unlocked. Query count through one row: 1 after the read at 1 s, still 1 after the
// reads at 2, 3 and 4 s, then 2 once the clearing event lets the read at 5 s through.
TEST(CouchSessionSnapshotCache, EventFlagsOverrideTheSystemUntilUndone) {
    using E = CouchSessionSnapshotCache::Event;
    struct Case {
        E set, clear;
    };
    const Case cases[] = {{E::screenLocked, E::screenUnlocked},
                          {E::sessionResigned, E::sessionActivated},
                          {E::systemWillSleep, E::systemDidWake}};
    const CouchSessionSnapshot locked{true, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set));
        CountingSession session;
        CouchSessionSnapshotCache cache;
        // Fills the cache so that the event has a snapshot to forget. Later reads are a full
        // second apart, beyond the reuse window, so a missing query is due to the flag and not to
        // a stored answer.
        cache.read(1, false, session.query());
        cache.apply(c.set);
        EXPECT_FALSE(cache.cached) << "every event forgets the snapshot";
        EXPECT_EQ(cache.read(2, false, session.query()), locked);
        EXPECT_EQ(cache.read(3, false, session.query()), locked);
        EXPECT_EQ(session.queries, 1) << "no query while the flag holds";
        cache.apply(E::displaySlept);  // changes no flag
        EXPECT_EQ(cache.read(4, false, session.query()), locked);
        cache.apply(c.clear);
        EXPECT_EQ(cache.read(5, false, session.query()), (CouchSessionSnapshot{false, true}));
        EXPECT_EQ(session.queries, 2);
    }
    // A wake clears only the sleep.
    CountingSession session;
    CouchSessionSnapshotCache cache;
    // Two flags are held at once here. If they shared one boolean, the wake would also undo the
    // lock and the read would report an unlocked desktop. The count stays 0 because no read came
    // before the events.
    cache.apply(E::screenLocked);
    cache.apply(E::systemWillSleep);
    cache.apply(E::systemDidWake);
    EXPECT_TRUE(cache.locked);
    EXPECT_EQ(cache.read(1, false, session.query()), locked);
    EXPECT_EQ(session.queries, 0);
}

// Infinity gives no usable age, so the read answers locked even though the session would say
// unlocked. It neither asks the session, so the count stays at 1, nor keeps the snapshot from the
// read at 1 s.
TEST(CouchSessionSnapshotCache, ANonFiniteClockReadsLockedAndForgets) {
    CountingSession session;
    CouchSessionSnapshotCache cache;
    cache.read(1, false, session.query());
    EXPECT_EQ(cache.read(std::numeric_limits<double>::infinity(), false, session.query()), (CouchSessionSnapshot{true, false}));
    EXPECT_FALSE(cache.cached);
    EXPECT_EQ(session.queries, 1);
}

// Issued at 100, the ticket is fresh from an age of 0 up to but not including 4 s: 103.9 passes
// and 104.0 does not. A time before the issue and NaN both count as stale.
TEST(CouchPictureRefreshTicket, FreshForFourSeconds) {
    const CouchPictureRefreshTicket ticket{Uuid::random(), 7, 100};
    EXPECT_TRUE(ticket.fresh(100));
    EXPECT_TRUE(ticket.fresh(103.9));
    EXPECT_FALSE(ticket.fresh(104.0));
    EXPECT_FALSE(ticket.fresh(99.9)) << "issued in the future";
    EXPECT_FALSE(ticket.fresh(std::nan("")));
}

// A reason passed to modeReason wins over the one stored in the state: refused for notLocal but
// asked with displayUnavailable gives displayUnavailable. Without an argument a refused state
// falls back to its own reason, and a picture state has none to give. Equality also compares the
// stored reason, so two refusals can differ.
TEST(HostSessionState, WordsAndTheModeReasonOrder) {
    EXPECT_EQ(HostSessionState::refused(R::notLocal).word(), "refused");
    EXPECT_EQ(HostSessionState::couch().word(), "couch");
    EXPECT_EQ(HostSessionState::picture().word(), "picture");
    EXPECT_EQ(HostSessionState::refused(R::notLocal).modeReason(std::nullopt), R::notLocal);
    EXPECT_EQ(HostSessionState::refused(R::notLocal).modeReason(R::displayUnavailable), R::displayUnavailable);
    EXPECT_EQ(HostSessionState::couch().modeReason(R::screenRecording), R::screenRecording);
    EXPECT_EQ(HostSessionState::picture().modeReason(std::nullopt), std::nullopt);
    EXPECT_NE(HostSessionState::refused(R::notLocal), HostSessionState::refused(R::controlOff));
}

// A display is written as id, rectangle and mirror flag. The main display moves to the front, so
// with main 2 the rectangle at x = 1280 comes before the one at 0. Mirrors, zero-width and
// infinite rectangles are dropped, and two ids with the same rectangle yield it once. A main id
// that matches nothing, such as 9, leaves the given order alone.
TEST(HostCouchDisplays, MainFirstWithoutMirrorsEmptiesOrDuplicates) {
    using D = HostCouchDisplays::Display;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<D> displays;
        std::uint32_t main;
        std::vector<Rect> rects;
    };
    const Case cases[] = {
        {"main second", {{1, Rect(0, 0, 1280, 800), false}, {2, Rect(1280, 0, 1920, 1080), false}}, 2,
         {Rect(1280, 0, 1920, 1080), Rect(0, 0, 1280, 800)}},
        {"a mirror", {{1, Rect(0, 0, 1280, 800), false}, {2, Rect(0, 0, 1024, 768), true}}, 1, {Rect(0, 0, 1280, 800)}},
        {"a duplicate", {{1, Rect(0, 0, 1280, 800), false}, {2, Rect(0, 0, 1280, 800), false}}, 1, {Rect(0, 0, 1280, 800)}},
        {"empty and infinite", {{1, Rect(0, 0, 0, 800), false}, {2, Rect(inf, 0, 10, 10), false}}, 1, {}},
        {"none", {}, 0, {}},
        {"main unknown", {{3, Rect(0, 0, 10, 10), false}, {4, Rect(10, 0, 10, 10), false}}, 9,
         {Rect(0, 0, 10, 10), Rect(10, 0, 10, 10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostCouchDisplays::rects(c.displays, c.main), c.rects);
    }
}

}  // namespace
}  // namespace morlane
