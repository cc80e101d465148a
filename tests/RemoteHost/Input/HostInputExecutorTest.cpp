/*
 * Drives a HostInputExecutor without threads or real time and checks admission, dropping, holds,
 * leases, causal batches, coasting and delivery. Tests submit actions or causal envelopes through
 * ExecutorRig, where they wait in a manual queue until run() drains the queue and then main;
 * completions collect in receipts and batches. What reached the sink is read from the recorder,
 * whose pointer also supplies the causal anchor. Because submitted work waits for run(), a test
 * can change the clock, the generation or the pointer in between. A causal batch can succeed only
 * after openContext().
 */
#include "RemoteHost/Input/HostInputExecutor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "InputTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::act;
using test::interaction;
using test::scrollFrame;
using test::with;
using Receipt = HostInputExecutor::Receipt;
using BatchReceipt = HostInputExecutor::BatchReceipt;
using Admitted = HostInputExecutor::Admitted;

// As an expiry this never comes due, and its negative has passed at every finite clock value, so
// tests can say valid or expired without looking at the rig's time.
constexpr double kForever = std::numeric_limits<double>::infinity();
// openContext() opens the context under this nonce; an envelope carrying another one, such as 32
// times 'c', fails as a whole.
const std::string kNonce(32, 'a');
const std::string kAnchor(32, 'b');

// An executor whose queue and main thread are manual executors, on a recording sink whose
// pointer follows what is posted, with a settable uptime clock.
struct ExecutorRig {
    ManualExecutor queue;
    ManualExecutor main;
    ManualClock hostClock;
    // The driver's media time and the executor's uptime both read this value, so deadlines are
    // plain sums: a press run at 10 has a lease until 12. hostClock is separate and does not move
    // with it.
    double now = 10;
    bool coalesce = true;
    RecordingEventSink recorder;
    // Declared after the queues, the clock and the recorder it works with, so the rig lets go of
    // its reference before they are destroyed.
    std::shared_ptr<HostInputExecutor> executor;
    std::vector<Receipt> receipts;
    std::vector<BatchReceipt> batches;

    // Without rectangles the executor is bound to one 1000 x 800 display; otherwise it gets the
    // whole list. The lambdas capture this and read now and coalesce when called, so a test may
    // change either after construction, but the rig must stay where it was built.
    explicit ExecutorRig(std::vector<Rect> couch = {}) {
        RemoteInputDriver::Environment env;
        env.mediaTime = [this] { return now; };
        env.doubleClickInterval = [] { return 0.5; };
        auto driver = std::make_unique<RemoteInputDriver>(recorder.sink(), [] { return true; }, env);
        executor = HostInputExecutor::create(std::move(driver), queue, main, [this] { return now; }, hostClock,
                                             [this] { return coalesce; });
        if (couch.empty()) {
            executor->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 1000, 800), {}});
        } else {
            executor->configure(couch);
        }
        executor->setEnabled(true);
        // A context takes its anchor from the pointer when it opens, so causal batches start from
        // (100, 100) unless a test moves the pointer before that.
        recorder.setPointer({100, 100});
        recorder.setPointerFollows(true);
    }

    // The ticket defaults to the generation at the moment of submission, so an invalidation or
    // release before run() makes the item stale. The return value only says whether the item was
    // admitted; whether it was carried out arrives later in receipts.
    bool submit(RemoteAction action, double expires = kForever, bool upgraded = false,
                std::optional<std::uint64_t> ticket = std::nullopt, HostInputExecutor::Preparation preparation = nullptr,
                HostInputExecutor::RouteAuthority route = nullptr) {
        return executor->submit(std::move(action), upgraded, expires, ticket.value_or(executor->currentGeneration()),
                                std::move(preparation), std::move(route), [this](Receipt r) { receipts.push_back(r); });
    }
    bool submitCausal(InputCausalEnvelope envelope, std::vector<Admitted> steps, std::optional<Admitted> semantic = {}) {
        return executor->submitCausal(std::move(envelope), std::move(steps), std::move(semantic), nullptr, nullptr,
                                      [this](BatchReceipt r) { batches.push_back(r); });
    }
    // The queue goes first so that whatever it posts to main is delivered within the same call.
    void run() {
        queue.runUntilIdle();
        main.runUntilIdle();
    }
    // Uses an envelope without segments and an applied mark of 0, and runs it at once so that the
    // context and its anchor are in place before a test moves the pointer or submits a batch.
    void openContext() {
        executor->beginCausalContext(envelope({}, 0, "accept"));
        run();
    }

    // The caller supplies the ordinals, so a test can leave a gap in them. The epoch of 1 agrees
    // with the one act() puts into each action.
    static InputCausalEnvelope envelope(std::vector<std::pair<std::uint64_t, RemoteAction>> segments,
                                        std::uint64_t applied, std::string kind = "barrier",
                                        std::string nonce = kNonce) {
        InputCausalEnvelope e;
        e.kind = std::move(kind);
        e.nonce = std::move(nonce);
        e.anchor = kAnchor;
        e.epoch = 1;
        e.applied = applied;
        for (auto& [ordinal, action] : segments) e.segments.push_back({ordinal, action});
        return e;
    }
    // Copies each segment's action into a step, so the result matches the envelope; tests then
    // alter or remove a step to provoke a mismatch.
    static std::vector<Admitted> stepsOf(const InputCausalEnvelope& e, bool upgraded = true) {
        std::vector<Admitted> steps;
        for (const auto& s : e.segments) steps.push_back({s.action, upgraded, kForever});
        return steps;
    }
};

// Measures the action with empty text first and fills the rest with one-byte characters, so that
// sizeOf reaches the requested total. The total must be at least that base size, or the unsigned
// subtraction wraps to a huge length.
RemoteAction textAction(std::size_t bytes) {
    auto a = act("text");
    a.key = "r";
    const auto base = HostInputExecutor::sizeOf(a);
    a.text = std::string(bytes - static_cast<std::size_t>(base), 'a');
    return a;
}

TEST(HostInputExecutorTest, BacklogBounds) {
    struct Case {
        const char* name;
        int itemsWaiting;
        std::size_t bytesWaiting;
        std::size_t next;
        bool admitted;
    };
    // Both limits are inclusive. The item after 127 waiting ones is the 128th and fits, the next
    // does not; 262,000 + 144 = 262,144 bytes fits, and one byte more is refused.
    const Case cases[] = {
        {"127 items waiting", 127, 0, 0, true},
        {"128 items waiting", 128, 0, 0, false},
        {"262,000 bytes + 144", 0, 262000, 144, true},
        {"262,000 bytes + 145", 0, 262000, 145, false},
    };
    for (const auto& c : cases) {
        ExecutorRig rig;
        for (int i = 0; i < c.itemsWaiting; ++i) {
            ASSERT_TRUE(rig.submit(act("move", 1, 0))) << c.name;
        }
        if (c.bytesWaiting) {
            ASSERT_TRUE(rig.submit(textAction(c.bytesWaiting))) << c.name;
        }
        // A refused item must not be charged to either counter, or repeated refusals would use up
        // the backlog with nothing waiting.
        const auto before = rig.executor->backlog();
        const auto next = c.next ? textAction(c.next) : act("move", 1, 0);
        EXPECT_EQ(rig.submit(next), c.admitted) << c.name;
        if (!c.admitted) {
            EXPECT_EQ(rig.executor->backlog(), before) << c.name;
        }
        rig.run();
        EXPECT_EQ(rig.executor->backlog(), (std::pair<std::int64_t, std::int64_t>{0, 0})) << c.name;
        // Only admitted items produce a receipt: the 127 case ends with 127 + 1 = 128, and the 128
        // case also with 128 because its extra item was refused.
        EXPECT_EQ(rig.receipts.size(), static_cast<std::size_t>(c.itemsWaiting + (c.bytesWaiting ? 1 : 0) + c.admitted));
    }
}

TEST(HostInputExecutorTest, DropsStaleExpiredAndUnpreparedItems) {
    struct Case {
        const char* name;
        RemoteAction action;
        double expires;
        std::int64_t ticketOffset;  // relative to the current generation
        bool prepared;
        bool accepted;
    };
    auto text = act("text");
    text.key = "req";
    text.text = "x";
    // The expiry has to lie strictly after the rig's time of 10: an item expiring at exactly 10 is
    // dropped, while the next larger double is still accepted.
    const Case cases[] = {
        {"current ticket", act("click"), kForever, 0, true, true},
        {"stale ticket", act("click"), kForever, -1, true, false},
        {"expires exactly now", act("click"), 10, 0, true, false},
        {"expires just after now", act("click"), std::nextafter(10.0, 11.0), 0, true, true},
        {"dropped text keeps its request id", text, -kForever, 0, true, false},
        {"preparation never finished", act("click"), kForever, 0, false, false},
    };
    for (const auto& c : cases) {
        ExecutorRig rig;
        // Moves the generation on first, so that an offset of -1 names a generation that has
        // really passed instead of wrapping below zero.
        rig.executor->invalidatePending();
        const std::uint64_t ticket = rig.executor->currentGeneration() + c.ticketOffset;
        std::optional<std::chrono::nanoseconds> waited;
        HostInputExecutor::Preparation prep = [&](std::chrono::nanoseconds limit) {
            waited = limit;
            return c.prepared;
        };
        ASSERT_TRUE(rig.submit(c.action, c.expires, false, ticket, prep));
        ASSERT_TRUE(rig.submit(act("move", 1, 0)));  // later items run normally
        rig.run();
        ASSERT_EQ(rig.receipts.size(), 2u) << c.name;
        EXPECT_EQ(rig.receipts[0].outcome.accepted, c.accepted) << c.name;
        EXPECT_EQ(rig.receipts[0].generation, ticket) << c.name;
        // Holds for the stale and expired cases too: the preparation is called with its one-second
        // limit even when the item is then dropped.
        EXPECT_EQ(waited, std::chrono::nanoseconds(std::chrono::seconds(1))) << c.name;
        // The id comes from the action's key and survives the drop, so the sender can still tell
        // which text request was refused.
        if (c.action.action == "text") {
            EXPECT_EQ(rig.receipts[0].outcome.textRequestID, "req");
        }
        EXPECT_TRUE(rig.receipts[1].outcome.accepted) << c.name;
    }
}

// Reservations are counted per hold key from admission until the press has run, so a release can
// be scoped to a press that is still queued. Two presses on "m" and one on "k" give counts of 2
// and 1.
TEST(HostInputExecutorTest, HoldReservationsAndReleaseScope) {
    ExecutorRig rig;
    const auto down = [](const char* hold) { return with(act("dragDown"), interaction(1, hold)); };
    ASSERT_TRUE(rig.submit(down("m"), kForever, true));
    ASSERT_TRUE(rig.submit(down("m"), kForever, true));
    ASSERT_TRUE(rig.submit(down("k"), kForever, true));
    EXPECT_EQ(rig.executor->pendingHolds(), (std::map<std::string, int>{{"k", 1}, {"m", 2}}));

    struct Case {
        RemoteAction release;
        std::optional<std::string> scope;
    };
    const Case cases[] = {
        {act("release"), "k"},                                  // the smallest reserved key
        {with(act("release"), interaction(1, "m")), "m"},       // its own, still queued
        {with(act("release"), interaction(1, "z")), "k"},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.executor->releaseScope(c.release), c.scope);

    rig.run();  // the first press holds "m"; the others are refused while held
    EXPECT_TRUE(rig.executor->pendingHolds().empty());
    // With no reservations left, the asked-for "k" matches nothing and the scope falls back to
    // what the driver holds.
    EXPECT_EQ(rig.executor->releaseScope(with(act("release"), interaction(1, "k"))), "m");  // the driver's hold

    ASSERT_TRUE(rig.submit(down("q"), kForever, true));
    EXPECT_EQ(rig.executor->pendingHolds().size(), 1u);
    // Clears the reservation for "q" at once, before the queue has run, and leaves neither a
    // reservation nor a hold for a later release to name.
    EXPECT_TRUE(rig.executor->release());
    EXPECT_TRUE(rig.executor->pendingHolds().empty());
    EXPECT_EQ(rig.executor->releaseScope(act("release")), std::nullopt);
    rig.run();
    EXPECT_FALSE(rig.receipts.back().outcome.accepted);  // admitted before the release: stale
}

// A held press carries a two-second lease that each accepted action renews: run at 10 it lasts
// until 12, and a move at 11 extends it to 13. The deadline itself already counts as run out.
TEST(HostInputExecutorTest, LeaseFollowsHolds) {
    ExecutorRig rig;
    ASSERT_TRUE(rig.submit(act("dragDown")));
    rig.run();
    EXPECT_EQ(rig.executor->leaseDeadline(), 12.0);
    rig.now = 11;
    rig.submit(act("move", 5, 0));
    rig.run();
    EXPECT_EQ(rig.executor->leaseDeadline(), 13.0);
    rig.now = 13;  // the lease has run out: everything is dropped
    rig.submit(act("move", 5, 0));
    rig.run();
    EXPECT_FALSE(rig.receipts.back().outcome.accepted);
    // Running out of lease only stops further input; the hold and its deadline stay until
    // release() is called.
    EXPECT_TRUE(rig.executor->heldState().held);
    EXPECT_TRUE(rig.executor->release());
    EXPECT_EQ(rig.executor->leaseDeadline(), std::nullopt);
}

TEST(HostInputExecutorTest, RouteAuthorityAndViewOnly) {
    ExecutorRig rig;
    int ran = 0;
    // Returns without calling work, so the driver never sees the press: no hold begins and no
    // lease starts.
    HostInputExecutor::RouteAuthority refusing = [&](const HostInputExecutor::Work&) {
        return RemoteInputOutcome::refused();
    };
    HostInputExecutor::RouteAuthority passing = [&](const HostInputExecutor::Work& work) {
        ++ran;
        return work();
    };
    rig.submit(act("dragDown"), kForever, false, std::nullopt, nullptr, refusing);
    rig.submit(act("click"), kForever, false, std::nullopt, nullptr, passing);
    rig.run();
    EXPECT_FALSE(rig.receipts[0].outcome.accepted);
    EXPECT_EQ(rig.executor->leaseDeadline(), std::nullopt);  // a refusal leaves the lease alone
    EXPECT_TRUE(rig.receipts[1].outcome.accepted);
    EXPECT_EQ(ran, 1);

    rig.executor->setViewOnly(true);
    rig.receipts.clear();
    // Discards the events of the earlier click, so that the empty recorder at the end speaks for
    // the view-only actions alone.
    rig.recorder.take();
    for (const char* name : {"click", "move", "dragDown", "release"}) rig.submit(act(name));
    rig.run();
    ASSERT_EQ(rig.receipts.size(), 4u);
    EXPECT_FALSE(rig.receipts[0].outcome.accepted);
    EXPECT_FALSE(rig.receipts[1].outcome.accepted);
    EXPECT_FALSE(rig.receipts[2].outcome.accepted);
    EXPECT_TRUE(rig.receipts[3].outcome.accepted);  // letting go is always allowed
    EXPECT_TRUE(rig.recorder.entries().empty());
}

TEST(HostInputExecutorTest, CausalBatches) {
    const auto move = [](double dx) { return act("move", dx, 0); };
    struct Case {
        const char* name;
        std::string nonce;
        Point livePointer;  // where somebody left the pointer before the batch (none: untouched)
        bool refuseSecondStep;
        std::uint64_t ledgerBefore;
        bool failed, intervention;
        std::size_t results;
        std::uint64_t applied;
        bool semanticRan;
    };
    // The pointer may differ from the anchor by 1.0 pt but not by 1.5, which counts as
    // intervention. A rejected step is still listed, so the second-step case has two results but
    // an applied mark of 1, and the click is withheld. With 2 already applied, only segment 3 and
    // the click remain.
    const Case cases[] = {
        {"applies every missing segment, then the click", kNonce, {100, 100}, false, 0, false, false, 4, 3, true},
        {"another context", std::string(32, 'c'), {100, 100}, false, 0, true, false, 0, 0, false},
        {"pointer moved 1.5 pt", kNonce, {101.5, 100}, false, 0, true, true, 0, 0, false},
        {"pointer moved 1.0 pt", kNonce, {101, 100}, false, 0, false, false, 4, 3, true},
        {"second step rejected", kNonce, {100, 100}, true, 0, true, false, 2, 1, false},
        {"already applied up to 2", kNonce, {100, 100}, false, 2, false, false, 2, 3, true},
    };
    for (const auto& c : cases) {
        ExecutorRig rig;
        // Coalescing would merge the three moves into one; turning it off gives each step its own
        // result, so the counts show where a batch stopped.
        rig.coalesce = false;
        rig.openContext();
        // Must follow openContext(), since the ledger belongs to the context. Raising it to 2
        // makes the batch skip segments 1 and 2 as already carried out.
        rig.executor->raiseApplied(c.ledgerBefore);
        rig.recorder.setPointer(c.livePointer);
        auto e = ExecutorRig::envelope({{1, move(5)}, {2, move(5)}, {3, move(5)}}, 3, "barrier", c.nonce);
        auto steps = ExecutorRig::stepsOf(e);
        if (c.refuseSecondStep) {
            // A step that matches its segment but is not carried out (its token has expired).
            steps[1].expires = -kForever;
        }
        ASSERT_TRUE(rig.submitCausal(e, steps, Admitted{with(act("click"), interaction(1)), true, kForever}));
        rig.run();
        ASSERT_EQ(rig.batches.size(), 1u) << c.name;
        const auto& b = rig.batches[0];
        EXPECT_EQ(b.failed, c.failed) << c.name;
        EXPECT_EQ(b.intervention, c.intervention) << c.name;
        EXPECT_EQ(b.results.size(), c.results) << c.name;
        EXPECT_EQ(b.applied, c.applied) << c.name;
        EXPECT_EQ(!b.results.empty() && b.results.back().first.action == "click", c.semanticRan) << c.name;
        // The envelope comes back with failed batches as well, so the submitter can match the
        // answer to its request.
        EXPECT_EQ(b.context, e) << c.name;
    }
}

// Steps are checked against the whole envelope before anything is posted: a wrong second step also
// keeps the valid first one from running. Each failure leaves the ledger at 0, so the three
// batches can share one context without affecting each other.
TEST(HostInputExecutorTest, CausalBatchMismatchesAndLedger) {
    ExecutorRig rig;
    rig.coalesce = false;
    rig.openContext();
    auto e = ExecutorRig::envelope({{1, act("move", 5, 0)}, {2, act("move", 5, 0)}}, 2);
    auto wrong = ExecutorRig::stepsOf(e);
    wrong[1].action.x = 6;  // does not match its segment: nothing is posted
    ASSERT_TRUE(rig.submitCausal(e, wrong));
    auto tooFew = ExecutorRig::stepsOf(e);
    tooFew.pop_back();
    ASSERT_TRUE(rig.submitCausal(e, tooFew));
    auto gap = ExecutorRig::envelope({{3, act("move", 5, 0)}}, 3);  // motion 1 and 2 were lost
    ASSERT_TRUE(rig.submitCausal(gap, ExecutorRig::stepsOf(gap)));
    rig.run();
    ASSERT_EQ(rig.batches.size(), 3u);
    for (const auto& b : rig.batches) {
        EXPECT_TRUE(b.failed);
        EXPECT_FALSE(b.intervention);
        EXPECT_TRUE(b.results.empty());
        EXPECT_EQ(b.applied, 0u);
    }
    EXPECT_TRUE(rig.recorder.entries().empty());

    rig.executor->endCausalContext();
    EXPECT_EQ(rig.executor->pointerAnchor(), std::nullopt);
    // The steps match their envelope this time, so the failure comes from the closed context
    // alone.
    ASSERT_TRUE(rig.submitCausal(e, ExecutorRig::stepsOf(e)));
    rig.run();
    EXPECT_TRUE(rig.batches.back().failed);
}

// With coalescing left on, the three moves add up to 5 + 7 - 2 = 10 across and 0 + 1 + 1 = 2 down.
// One event is posted, yet the ledger rises to 3 because the merged move covers all three
// segments, and the anchor goes from (100, 100) to (110, 102).
TEST(HostInputExecutorTest, CouchBatchIsMergedIntoOneMove) {
    ExecutorRig rig({Rect(0, 0, 1000, 800), Rect(1000, 0, 1000, 800)});
    rig.openContext();
    auto e = ExecutorRig::envelope({{1, act("move", 5, 0)}, {2, act("move", 7, 1)}, {3, act("move", -2, 1)}}, 3);
    ASSERT_TRUE(rig.submitCausal(e, ExecutorRig::stepsOf(e)));
    rig.run();
    const auto& b = rig.batches.at(0);
    EXPECT_FALSE(b.failed);
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.results[0].first.x, 10);
    EXPECT_EQ(b.results[0].first.y, 2);
    EXPECT_EQ(b.applied, 3u);
    EXPECT_EQ(rig.executor->pointerAnchor(), (Point{110, 102}));
    EXPECT_EQ(rig.recorder.entries().size(), 1u);
}

// Re-enabling reads the pointer afresh while a context is open, so a pointer moved in the meantime
// is not mistaken for intervention. Without a context the anchor stays empty.
TEST(HostInputExecutorTest, AnchorIsResolvedAgainOnlyUnderAContext) {
    ExecutorRig rig;
    rig.recorder.setPointer({300, 300});
    rig.executor->setEnabled(false);
    rig.executor->setEnabled(true);
    EXPECT_EQ(rig.executor->pointerAnchor(), std::nullopt);
    rig.openContext();
    EXPECT_EQ(rig.executor->pointerAnchor(), (Point{300, 300}));
    rig.recorder.setPointer({400, 300});
    rig.executor->setEnabled(false);
    rig.executor->setEnabled(true);
    EXPECT_EQ(rig.executor->pointerAnchor(), (Point{400, 300}));
}

// Adds a route that reads routeOpen on every call, so closing it also affects a coast that has
// already begun.
struct CoastRig : ExecutorRig {
    bool routeOpen = true;
    HostInputExecutor::RouteAuthority route = [this](const HostInputExecutor::Work& work) {
        return routeOpen ? work() : RemoteInputOutcome::refused();
    };
    // Plays one scroll stream through its phases, with the velocity passed as the y of the
    // momentumBegan frame. Each frame runs before the time moves on, because the clock is read
    // when the work runs; queued together, all three would see 10.1. The final take() leaves only
    // later ticks for the test to examine.
    void startCoast(double velocity) {
        for (const auto& [frame, at] : {std::pair{scrollFrame("began", "s", 0, 5), 10.0},
                                        std::pair{scrollFrame("ended", "s"), 10.05},
                                        std::pair{scrollFrame("momentumBegan", "s", 0, velocity), 10.1}}) {
            now = at;
            submit(frame, kForever, true, std::nullopt, nullptr, route);
            run();
        }
        recorder.take();
    }
    // Media time and the queue's timer are independent, so both have to advance. The time moves
    // first so that the tick fired by the queue already sees the new value.
    void tick() {
        now += 1.0 / 120;
        queue.advance(HostInputExecutor::coastTick);
    }
};

TEST(HostInputExecutorTest, CoastingRunsOnTheQueueUntilItStops) {
    CoastRig rig;
    rig.startCoast(2000);
    ASSERT_TRUE(rig.executor->coasting());
    for (int i = 0; i < 5; ++i) rig.tick();
    auto entries = rig.recorder.take();
    EXPECT_EQ(entries.size(), 5u);
    for (const auto& e : entries) EXPECT_EQ(std::get<RecordingEventSink::Wheel>(e).phase, "momentumChanged");

    rig.routeOpen = false;  // the route refuses: momentum is abandoned without an end event
    rig.tick();
    EXPECT_FALSE(rig.executor->coasting());
    EXPECT_TRUE(rig.recorder.take().empty());
    // Looks inside the driver because an abandoned coast leaves no event to observe; both the
    // velocity and the active stream must be gone, or coasting could resume.
    rig.executor->withDriver([](RemoteInputDriver& d) {
        EXPECT_FALSE(d.coast().velocity);
        EXPECT_FALSE(d.momentum().active);
    });
    rig.tick();
    EXPECT_TRUE(rig.recorder.take().empty());

    // Needs a fresh coast, since the first was abandoned. Unlike a refused route, a stale
    // generation still lets the end event through.
    CoastRig stale;
    stale.startCoast(2000);
    stale.executor->invalidatePending();  // a stale tick ends momentum with one end event
    stale.tick();
    entries = stale.recorder.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::get<RecordingEventSink::Wheel>(entries[0]).phase, "momentumEnded");
    EXPECT_FALSE(stale.executor->coasting());
}

// Sets the momentum gate directly in the driver, without a scroll or coast, so that
// expireMomentum() alone decides when the stream ends.
TEST(HostInputExecutorTest, ExpireMomentumAtTheGateDeadline) {
    ExecutorRig rig;
    rig.executor->withDriver([](RemoteInputDriver& d) {
        d.momentum().active = "s";
        d.momentum().deadline = 12;
        d.momentum().candidate = "t";
        d.momentum().candidateUntil = 11;
    });
    // Past the candidate's limit of 11 but short of the active stream's 12, so no end event may be
    // posted yet.
    rig.now = 11.5;
    rig.executor->expireMomentum();
    EXPECT_TRUE(rig.recorder.entries().empty());
    rig.now = 12;
    // The deadline is inclusive, so 12 ends the stream. The second call finds nothing active and
    // must not post another end event.
    rig.executor->expireMomentum();
    rig.executor->expireMomentum();
    const auto entries = rig.recorder.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::get<RecordingEventSink::Wheel>(entries[0]).phase, "momentumEnded");
    rig.executor->withDriver([](RemoteInputDriver& d) {
        EXPECT_FALSE(d.momentum().active);
        EXPECT_FALSE(d.momentum().candidate);
    });
}

// Returns true only after work has run to its end; a closed peer returns false and leaves work
// uncalled.
struct FakePeer : InputRoutePeer {
    bool open = true;
    bool runIfRoutable(const std::function<void()>& work) override {
        if (!open) return false;
        work();
        return true;
    }
};

struct Owner {
    std::vector<Receipt> delivered;
};

TEST(HostInputExecutorTest, PostDeliversOnlyToALiveOwnerAndPeer) {
    struct Case {
        const char* name;
        bool peerOpen;
        bool live;
        bool dropOwner;
        std::size_t delivered;
        bool accepted;
    };
    // A closed route still delivers a receipt, marked as not accepted, so the owner learns of the
    // refusal. A peer that is no longer live, or an owner that is gone, gets no delivery at all.
    const Case cases[] = {
        {"live", true, true, false, 1, true},
        {"route closed", false, true, false, 1, false},
        {"no longer the live peer", true, false, false, 0, false},
        {"owner gone", true, true, true, 0, false},
    };
    for (const auto& c : cases) {
        ExecutorRig rig;
        auto owner = std::make_shared<Owner>();
        auto peer = std::make_shared<FakePeer>();
        peer->open = c.peerOpen;
        // post() builds the route and the completion from the owner and the peer, and the callback
        // passes both on to submit(). The final function receives the receipt only if the owner
        // still exists and the liveness check passes.
        const bool submitted = HostInputExecutor::post<Owner, Receipt>(
            owner, peer, [&](Owner&, InputRoutePeer&) { return c.live; },
            [&](HostInputExecutor::RouteAuthority route, std::function<void(Receipt)> completion) {
                return rig.executor->submit(act("click"), false, kForever, rig.executor->currentGeneration(), nullptr,
                                            std::move(route), std::move(completion));
            },
            [](Owner& o, const Receipt& r) { o.delivered.push_back(r); });
        ASSERT_TRUE(submitted);
        std::weak_ptr<Owner> weak = owner;
        // The owner goes away after admission but before the run, so the completion comes due with
        // nobody to receive it. The weak pointer observes this without keeping the owner alive.
        if (c.dropOwner) owner.reset();
        rig.run();
        if (auto o = weak.lock()) {
            ASSERT_EQ(o->delivered.size(), c.delivered) << c.name;
            if (c.delivered) {
                EXPECT_EQ(o->delivered[0].outcome.accepted, c.accepted) << c.name;
            }
        } else {
            EXPECT_TRUE(c.dropOwner);
        }
    }
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The stored setting is a negative one: absent or false means that bursts are merged. The returned
// function looks it up on each call, so a change takes effect without creating it again.
TEST(HostInputExecutorTest, CoalescingSwitchIsReadAtEveryCall) {
    MemoryDefaults defaults;
    const auto coalesce = HostInputExecutor::defaultCoalescing(defaults);
    EXPECT_TRUE(coalesce());
    defaults.set("couchInputBurstCoalescingDisabled", true);
    EXPECT_FALSE(coalesce());
    defaults.set("couchInputBurstCoalescingDisabled", false);
    EXPECT_TRUE(coalesce());
}

}  // namespace
}  // namespace morlane
