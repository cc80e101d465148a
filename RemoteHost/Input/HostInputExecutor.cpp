/*
 * Runs remote input actions through the driver on a queue and posts their receipts to the main
 * executor. Admission counts an item against the backlog limits and gives it a ticket, a
 * generation number; the queued task later runs it under mutex_ and drops it if the generation has
 * moved on. Changing the target, releasing or ending a causal context raises the generation, which
 * voids what is still queued. Causal batches also keep a ledger of applied ordinals and a pointer
 * anchor, and a scroll can coast on by timer.
 */
#include "RemoteHost/Input/HostInputExecutor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Foundation/Defaults.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

namespace {

// The outcome of an action that never reached the driver. A text action still carries its key, so
// the receipt can be matched to the request.
RemoteInputOutcome dropped(const RemoteAction& action) {
    RemoteInputOutcome outcome;
    if (action.action == "text") outcome.textRequestID = action.key;
    return outcome;
}

// Leaves the segments out of the comparison, so envelopes with different motion can belong to one
// context.
bool sameContext(const InputCausalEnvelope& a, const InputCausalEnvelope& b) {
    return a.nonce == b.nonce && a.anchor == b.anchor && a.epoch == b.epoch;
}

// Ties an admitted step to the envelope segment it stands for; executeBatch runs nothing if one
// pair differs in these fields.
bool matchesSegment(const RemoteAction& step, const RemoteAction& segment) {
    return step.action == segment.action && step.x == segment.x && step.y == segment.y &&
           step.modifiers == segment.modifiers && step.interaction == segment.interaction &&
           step.pencil == segment.pencil;
}

}  // namespace

// The object must be owned by a shared_ptr: queued tasks and the coast timer hold
// weak_from_this(), and with an empty weak pointer they would return without doing anything.
std::shared_ptr<HostInputExecutor> HostInputExecutor::create(std::unique_ptr<RemoteInputDriver> driver,
                                                             Executor& queue, Executor& main,
                                                             std::function<double()> clock, const Clock& hostClock,
                                                             std::function<bool()> coalesceCouchMotion) {
    return std::shared_ptr<HostInputExecutor>(new HostInputExecutor(
        std::move(driver), queue, main, std::move(clock), hostClock, std::move(coalesceCouchMotion)));
}

HostInputExecutor::HostInputExecutor(std::unique_ptr<RemoteInputDriver> driver, Executor& queue, Executor& main,
                                     std::function<double()> clock, const Clock& hostClock,
                                     std::function<bool()> coalesce)
    : coalesceCouchMotion_(std::move(coalesce)),
      queue_(queue),
      main_(main),
      driver_(std::move(driver)),
      clock_(std::move(clock)),
      hostClock_(hostClock) {}

// The setting is read at each call, so a change counts from the next batch. When it is unset,
// coalescing is on. The lambda keeps a reference, so defaults must outlive it.
std::function<bool()> HostInputExecutor::defaultCoalescing(const Defaults& defaults) {
    return [&defaults] { return !defaults.boolValue("couchInputBurstCoalescingDisabled").value_or(false); };
}

HostInputExecutor::~HostInputExecutor() {
    MutexLock lock(mutex_);
    if (coastTimer_) coastTimer_->cancel();
}

std::int64_t HostInputExecutor::sizeOf(const RemoteAction& action) {
    try {
        return static_cast<std::int64_t>(writeJson(action.toJson()).size());
    } catch (...) {
        return unencodableSize;
    }
}

// Receipt times come from hostClock_ in milliseconds, while expiry and lease checks use clock_ in
// seconds; the two must not be mixed.
double HostInputExecutor::hostMillis() const {
    return std::chrono::duration<double, std::milli>(hostClock_.uptime()).count();
}

// The work writes to a local through a reference, so runIfRoutable has to run it before returning.
// If the peer is not routable, the outcome is a refusal and the driver is not touched.
static RemoteInputOutcome runOnPeer(InputRoutePeer& peer, const HostInputExecutor::Work& work) {
    RemoteInputOutcome outcome;
    if (!peer.runIfRoutable([&] { outcome = work(); })) return RemoteInputOutcome::refused();
    return outcome;
}

// The returned function shares ownership of the peer, which therefore lives as long as a queued
// action or a coast holds the route.
HostInputExecutor::RouteAuthority HostInputExecutor::peerRoute(std::shared_ptr<InputRoutePeer> peer) {
    return [peer = std::move(peer)](const Work& work) { return runOnPeer(*peer, work); };
}

// Admission ------------------------------------------------------------------------------------

bool HostInputExecutor::admit(std::int64_t size, const std::optional<RemoteAction>& reserve,
                              std::optional<std::uint64_t> ticket, std::uint64_t& fixedTicket) {
    // The limit check, the counting, the ticket and the hold reservation share one lock, so no
    // other caller can slip past the limits or raise the generation between them.
    MutexLock lock(mutex_);
    if (queued_ > mostItems - 1 || queuedBytes_ + size > mostBytes) return false;
    ++queued_;
    queuedBytes_ += size;
    // A caller's expected generation is taken as it is, even when outdated: with generation_ at 7
    // and 6 expected, the item is queued, reserves no hold and is dropped when its turn comes.
    // Causal batches pass none and get the current one.
    fixedTicket = ticket.value_or(generation_);
    if (reserve) reserveHold(*reserve, fixedTicket);
    return true;
}

// False means the backlog is full, and then the completion is not called. It is not called either
// if the executor is gone when the task runs.
bool HostInputExecutor::submit(RemoteAction action, bool upgraded, double expires, std::uint64_t expectedGeneration,
                               Preparation preparation, RouteAuthority routeAuthority,
                               std::function<void(Receipt)> completion) {
    // Measured before the lock, as writing JSON takes time, and captured by the task so that the
    // same number is subtracted later.
    const std::int64_t size = sizeOf(action);
    std::uint64_t ticket = 0;
    if (!admit(size, action, expectedGeneration, ticket)) return false;
    std::weak_ptr<HostInputExecutor> weak = weak_from_this();
    queue_.post([weak, action = std::move(action), upgraded, expires, ticket, size,
                 preparation = std::move(preparation), route = std::move(routeAuthority),
                 completion = std::move(completion)]() mutable {
        // Runs before the lock is taken, so a slow preparation does not block the methods that
        // need mutex_. A failed one still yields a receipt, with the action dropped.
        const bool prepared = !preparation || preparation(preparationWait);
        const auto self = weak.lock();
        if (!self) return;
        Receipt receipt;
        {
            MutexLock lock(self->mutex_);
            --self->queued_;
            self->queuedBytes_ -= size;
            receipt = self->run(action, upgraded, expires, ticket, prepared, route, std::nullopt);
            // Released under the same lock as the run, so releaseScope cannot see a moment when
            // the hold is no longer pending but the driver has not yet handled it.
            self->finishReservation(action, ticket);
        }
        self->main_.post([completion = std::move(completion), receipt = std::move(receipt)]() mutable {
            if (completion) completion(std::move(receipt));
        });
    });
    return true;
}

bool HostInputExecutor::submitCausal(InputCausalEnvelope envelope, std::vector<Admitted> steps,
                                     std::optional<Admitted> semantic, Preparation preparation,
                                     RouteAuthority routeAuthority, std::function<void(BatchReceipt)> completion) {
    // The steps add nothing to the size, because the envelope already contains their segments;
    // only the semantic action is counted on top.
    std::int64_t size = 0;
    try {
        size = static_cast<std::int64_t>(writeJson(envelope.toJson()).size());
    } catch (...) {
        size = unencodableSize;
    }
    if (semantic) size += sizeOf(semantic->action);
    std::uint64_t ticket = 0;
    const std::optional<RemoteAction> reserve = semantic ? std::optional<RemoteAction>(semantic->action) : std::nullopt;
    if (!admit(size, reserve, std::nullopt, ticket)) return false;
    std::weak_ptr<HostInputExecutor> weak = weak_from_this();
    queue_.post([weak, envelope = std::move(envelope), steps = std::move(steps), semantic = std::move(semantic),
                 ticket, size, preparation = std::move(preparation), route = std::move(routeAuthority),
                 completion = std::move(completion)]() mutable {
        const bool prepared = !preparation || preparation(preparationWait);
        const auto self = weak.lock();
        if (!self) return;
        BatchReceipt receipt;
        receipt.context = envelope;
        receipt.generation = ticket;
        {
            MutexLock lock(self->mutex_);
            --self->queued_;
            self->queuedBytes_ -= size;
            self->executeBatch(envelope, steps, semantic, prepared, ticket, route, receipt);
            // Read before the lock is let go, so the number belongs to this batch. It is filled in
            // for a failed batch too and then shows how far the motion got.
            receipt.applied = self->ledger_.applied;
            self->finishReservation(semantic ? std::optional<RemoteAction>(semantic->action) : std::nullopt, ticket);
        }
        self->main_.post([completion = std::move(completion), receipt = std::move(receipt)]() mutable {
            if (completion) completion(std::move(receipt));
        });
    });
    return true;
}

// Holds ------------------------------------------------------------------------------------------

void HostInputExecutor::reserveHold(const RemoteAction& action, std::uint64_t ticket) {
    if (ticket != generation_ || action.action != "dragDown" || !action.interaction || !action.interaction->hold) return;
    ++pendingHolds_[*action.interaction->hold];
}

// Mirrors the conditions of reserveHold. The ticket check matters because raiseGeneration empties
// the map: an old item must not lower a count that a newer dragDown with the same hold has made.
void HostInputExecutor::finishReservation(const std::optional<RemoteAction>& action, std::uint64_t ticket) {
    if (!action || ticket != generation_ || action->action != "dragDown" || !action->interaction ||
        !action->interaction->hold) {
        return;
    }
    const auto found = pendingHolds_.find(*action->interaction->hold);
    if (found == pendingHolds_.end()) return;
    if (--found->second < 1) pendingHolds_.erase(found);
}

// Tickets given out before this no longer match, so their actions are dropped at their turn. Their
// holds will not happen, hence the cleared reservations. Needs mutex_ held.
void HostInputExecutor::raiseGeneration() {
    ++generation_;
    pendingHolds_.clear();
}

// Execution --------------------------------------------------------------------------------------

bool HostInputExecutor::mayRun(const RemoteAction& action, double now, double expires, std::uint64_t ticket) const {
    // View-only lets a release through to the checks below, which it must still pass. Both time
    // limits are exclusive: an action with expires at 10.0 is refused when now is 10.0.
    if (viewOnly_ && action.action != "release") return false;
    return generation_ == ticket && expires > now && driver_->enabled && (!lease_.deadline || now < *lease_.deadline);
}

// Needs mutex_ held. The checks are made here rather than at admission, because the generation,
// the lease or the enabled flag may have changed while the action waited. A receipt is filled in
// whether or not the action ran.
HostInputExecutor::Receipt HostInputExecutor::run(const RemoteAction& action, bool upgraded, double expires,
                                                  std::uint64_t ticket, bool prepared, const RouteAuthority& route,
                                                  std::optional<Point> snapshot) {
    Receipt receipt;
    receipt.startedMs = hostMillis();
    const double now = clock_();
    if (prepared && mayRun(action, now, expires, ticket)) {
        RemoteInputDriver& driver = *driver_;
        Work work = [&] { return driver.handle(action, upgraded, now, snapshot); };
        receipt.outcome = route ? route(work) : work();
        lease_.record(action.action, receipt.outcome.accepted, now);
        // Comes after record, so that the end of a hold leaves no deadline behind, whatever record
        // has set.
        if (receipt.outcome.holdEvent == RemoteInputOutcome::HoldEvent::ended) lease_.deadline.reset();
        coastIfStarted(route);
    } else {
        receipt.outcome = dropped(action);
    }
    receipt.generation = ticket;
    receipt.point = driver_->lastPoint();
    receipt.externalHold = driver_->externalHoldID();
    receipt.enabled = driver_->enabled;
    receipt.endedMs = hostMillis();
    return receipt;
}

// The batch has checked its preparation already, hence true. Each step still goes through mayRun
// with its own expiry, so a batch can stop partway when time runs out.
HostInputExecutor::Receipt HostInputExecutor::post(const Admitted& step, std::uint64_t ticket,
                                                   const RouteAuthority& route, std::optional<Point> snapshot) {
    return run(step.action, step.upgraded, step.expires, ticket, true, route, snapshot);
}

// Works in three stages: check context and pointer, pair the missing segments with their steps,
// then run them. Until the third stage nothing reaches the driver's handle. The intervention flag
// is set only for the pointer checks, which tells a moved pointer or absent anchor from other
// failures.
void HostInputExecutor::executeBatch(const InputCausalEnvelope& envelope, const std::vector<Admitted>& steps,
                                     const std::optional<Admitted>& semantic, bool prepared, std::uint64_t ticket,
                                     const RouteAuthority& route, BatchReceipt& receipt) {
    auto fail = [&](bool intervention) {
        receipt.failed = true;
        receipt.intervention = intervention;
    };
    if (!prepared || generation_ != ticket || !causalContext_ || !sameContext(*causalContext_, envelope) || viewOnly_) {
        return fail(false);
    }
    const double now = clock_();
    const auto bounds = driver_->validBounds();
    if (!bounds || !pointerAnchor_) return fail(true);
    const auto base = driver_->resolvedBase(now, *bounds);
    // A base that is not chained must lie near the place where the last batch left the pointer.
    // With the anchor at (100, 100) and the base at (103, 104) the distance is 5, and the batch
    // fails if that exceeds anchorTolerance.
    if (!base.chained &&
        std::hypot(base.point.x - pointerAnchor_->x, base.point.y - pointerAnchor_->y) > anchorTolerance) {
        return fail(true);
    }

    std::vector<InputMotionSegment> missing;
    try {
        missing = ledger_.missing(envelope);
    } catch (...) {
        return fail(false);
    }
    // Steps lie parallel to envelope.segments, so the index of the segment with the missing
    // ordinal picks the step. The pointers refer into steps, which outlives this call. All pairs
    // are checked before the first one runs.
    std::vector<const Admitted*> admitted;
    for (const auto& segment : missing) {
        std::size_t i = 0;
        while (i < envelope.segments.size() && envelope.segments[i].ordinal != segment.ordinal) ++i;
        if (i >= steps.size() || !matchesSegment(steps[i].action, segment.action)) return fail(false);
        admitted.push_back(&steps[i]);
    }

    // Accepts just the next ordinal: with applied at 4, 5 is taken, while 4 and 6 fail. The
    // maximum is tested first because adding 1 to it would wrap to 0.
    auto advanceLedger = [&](std::uint64_t ordinal) {
        if (ledger_.applied == std::numeric_limits<std::uint64_t>::max() || ordinal != ledger_.applied + 1) return false;
        ledger_.applied = ordinal;
        return true;
    };

    const bool allUpgraded = std::all_of(admitted.begin(), admitted.end(), [](const Admitted* a) { return a->upgraded; });
    // A semantic action rules merging out, as does a single step that is not upgraded.
    if (!semantic && !admitted.empty() && allUpgraded && coalesceCouchMotion_ && coalesceCouchMotion_()) {
        std::vector<RemoteAction> actions;
        double expires = std::numeric_limits<double>::infinity();
        for (const auto* a : admitted) {
            actions.push_back(a->action);
            // The merged action may not outlive its earliest part: expiries of 10.0 and 9.5 give
            // 9.5.
            expires = std::min(expires, a->expires);
        }
        // If the driver offers no merged action, control falls through to the loop below and the
        // steps run one by one.
        if (auto merged = driver_->coalescedCouchMotion(actions, clock_())) {
            const Receipt r = post({merged->action, true, expires}, ticket, route, merged->base);
            receipt.results.emplace_back(merged->action, r);
            if (!r.outcome.accepted) return fail(false);
            // One receipt stands for the whole run of motion, but the ledger still moves through
            // each ordinal, as if the steps had run singly.
            for (const auto& segment : missing) {
                if (!advanceLedger(segment.ordinal)) return fail(false);
            }
            pointerAnchor_ = driver_->lastPoint();
            return;
        }
    }

    // Stops at the first refusal. Steps before it stay applied and counted in the ledger, and the
    // anchor follows each accepted step, so it matches the last motion that was carried out.
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const Receipt r = post(*admitted[k], ticket, route, std::nullopt);
        receipt.results.emplace_back(missing[k].action, r);
        if (!r.outcome.accepted) return fail(false);
        if (!advanceLedger(missing[k].ordinal)) return fail(false);
        pointerAnchor_ = driver_->lastPoint();
    }
    // Reached only when all the motion was accepted. A refusal here shows in its own receipt and
    // does not mark the batch as failed.
    if (semantic) {
        const Receipt r = post(*semantic, ticket, route, std::nullopt);
        receipt.results.emplace_back(semantic->action, r);
    }
}

// Coasting ---------------------------------------------------------------------------------------

void HostInputExecutor::coastIfStarted(const RouteAuthority& route) {
    if (!driver_->coast().velocity) return;
    coastGeneration_ = generation_;
    coastRoute_ = route;
    if (!coastTimer_) scheduleCoastTick();
}

void HostInputExecutor::scheduleCoastTick() {
    std::weak_ptr<HostInputExecutor> weak = weak_from_this();
    coastTimer_ = queue_.postAfter(coastTick, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        MutexLock lock(self->mutex_);
        // The coast may have been stopped while this callback waited for the lock; the empty timer
        // then keeps it from stepping or starting again.
        if (!self->coastTimer_) return;
        self->stepCoast();
        // Each timer fires once, so the chain goes on only if stepCoast has left it in place.
        if (self->coastTimer_) self->scheduleCoastTick();
    });
}

void HostInputExecutor::stepCoast() {
    if (!coastRoute_) return stopCoast();
    const double now = clock_();
    // The same conditions that stop a queued action also stop a coast, measured against the
    // generation in which it began.
    const bool stale = generation_ != coastGeneration_ || !driver_->enabled || viewOnly_ ||
                       (lease_.deadline && now >= *lease_.deadline);
    bool ran = false;
    RemoteInputDriver& driver = *driver_;
    // Goes through the route on each tick, so a coast cannot outlast the route that started it. A
    // stale coast is ended inside the route as well, since endMomentum belongs to the same input
    // stream.
    const RemoteInputOutcome outcome = coastRoute_([&] {
        ran = true;
        RemoteInputOutcome result;
        if (stale) {
            if (driver.coast().velocity) driver.endMomentum();
            return result;
        }
        result.accepted = driver.stepHostMomentum(now);
        return result;
    });
    // The route never called the work, so the driver has to give up its momentum here, outside the
    // route.
    if (!ran) driver_->abandonHostMomentum();
    if (!outcome.accepted) stopCoast();
}

// The timer's presence is what marks a coast as running, so it must be emptied and not just
// cancelled. Clearing the route lets go of the peer it may own.
void HostInputExecutor::stopCoast() {
    if (coastTimer_) coastTimer_->cancel();
    coastTimer_.reset();
    coastRoute_ = nullptr;
}

void HostInputExecutor::expireMomentum() {
    MutexLock lock(mutex_);
    const double now = clock_();
    ScrollMomentumGate& gate = driver_->momentum();
    // A candidate lapses silently, while an active momentum is closed with a zero-length scroll
    // event, so the receiver learns that it ended. A deadline equal to now counts as passed.
    if (gate.candidate && gate.candidateUntil <= now) gate.candidate.reset();
    if (gate.active && gate.deadline <= now) {
        gate.active.reset();
        driver_->coast().cancel();
        const auto& sink = driver_->eventSink();
        if (sink.scrollDetailed) sink.scrollDetailed(driver_->lastPoint(), 0, 0, "momentumEnded");
    }
}

// State changes ----------------------------------------------------------------------------------

bool HostInputExecutor::enabled() const {
    MutexLock lock(mutex_);
    return driver_->enabled;
}

// Needs mutex_ held. Without valid bounds there is no anchor, and batches then fail as an
// intervention.
std::optional<Point> HostInputExecutor::resolvedAnchor() {
    const auto bounds = driver_->validBounds();
    if (!bounds) return std::nullopt;
    return driver_->resolvedBase(clock_(), *bounds).point;
}

// Disabling raises the generation, so actions queued before it stay void even after input is
// enabled again. Enabling sets a fresh anchor for an open context, as the pointer may have moved
// meanwhile.
void HostInputExecutor::setEnabled(bool value) {
    MutexLock lock(mutex_);
    if (driver_->enabled) {
        if (!value) raiseGeneration();
        driver_->enabled = value;
        return;
    }
    driver_->enabled = value;
    if (value && causalContext_) pointerAnchor_ = resolvedAnchor();
}

void HostInputExecutor::setSettle(std::function<void()> settle) {
    MutexLock lock(mutex_);
    settle_ = std::move(settle);
}

// Leaves the generation alone: the flag is read when an action runs, so it applies to queued ones
// too.
void HostInputExecutor::setViewOnly(bool value) {
    MutexLock lock(mutex_);
    viewOnly_ = value;
}

void HostInputExecutor::configure(const InputCaptureTarget& target) {
    MutexLock lock(mutex_);
    // Raised before the driver gets its new target, since queued actions were meant for the old
    // one.
    raiseGeneration();
    driver_->configure(target);
    lease_.deadline.reset();
}

void HostInputExecutor::configure(const std::vector<Rect>& displays) {
    MutexLock lock(mutex_);
    raiseGeneration();
    driver_->configure(displays);
    lease_.deadline.reset();
}

bool HostInputExecutor::release() {
    return withLock([](Access& a) { return a.release(); });
}

void HostInputExecutor::resetNativeSequence() {
    MutexLock lock(mutex_);
    raiseGeneration();
    driver_->resetNativeSequence();
}

void HostInputExecutor::beginCausalContext(const InputCausalEnvelope& envelope) {
    std::uint64_t adopted = 0;
    {
        MutexLock lock(mutex_);
        // A first context leaves queued actions valid; replacing one voids them, as they may
        // belong to the old context.
        if (causalContext_) raiseGeneration();
        causalContext_ = envelope;
        ledger_.applied = 0;
        adopted = generation_;
    }
    std::weak_ptr<HostInputExecutor> weak = weak_from_this();
    // The anchor is read on the queue that moves the pointer. If the context was replaced or ended
    // or input was disabled before this runs, the generation differs and the anchor is left alone.
    queue_.post([weak, envelope, adopted] {
        const auto self = weak.lock();
        if (!self) return;
        MutexLock lock(self->mutex_);
        if (self->generation_ == adopted && self->causalContext_ && sameContext(*self->causalContext_, envelope)) {
            self->pointerAnchor_ = self->resolvedAnchor();
        }
    });
}

void HostInputExecutor::endCausalContext() {
    MutexLock lock(mutex_);
    raiseGeneration();
    causalContext_.reset();
    pointerAnchor_.reset();
    ledger_.applied = 0;
}

std::optional<std::string> HostInputExecutor::releaseScope(const RemoteAction& action) {
    return withLock([&](Access& a) { return a.releaseScope(action); });
}

std::optional<Point> HostInputExecutor::pointerAnchor() {
    MutexLock lock(mutex_);
    return pointerAnchor_;
}

std::map<std::string, int> HostInputExecutor::pendingHolds() {
    MutexLock lock(mutex_);
    return pendingHolds_;
}

std::pair<std::int64_t, std::int64_t> HostInputExecutor::backlog() {
    MutexLock lock(mutex_);
    return {queued_, queuedBytes_};
}

bool HostInputExecutor::coasting() {
    MutexLock lock(mutex_);
    return coastTimer_.has_value();
}

// Lock-held accessors ----------------------------------------------------------------------------

std::uint64_t HostInputExecutor::Access::currentGeneration() const { return executor_.generation_; }

void HostInputExecutor::Access::invalidatePending() { executor_.raiseGeneration(); }

std::optional<double> HostInputExecutor::Access::leaseDeadline() const { return executor_.lease_.deadline; }

void HostInputExecutor::Access::clearLease() { executor_.lease_.deadline.reset(); }

HostInputExecutor::HeldState HostInputExecutor::Access::heldState() const {
    const auto& driver = *executor_.driver_;
    return {driver.held(), driver.holdID(), driver.externalHoldID()};
}

// Only ever moves forward: from 7, an ordinal of 5 leaves 7, and 9 gives 9.
void HostInputExecutor::Access::raiseApplied(std::uint64_t ordinal) {
    executor_.ledger_.applied = std::max(executor_.ledger_.applied, ordinal);
}

std::uint64_t HostInputExecutor::Access::appliedOrdinal() const { return executor_.ledger_.applied; }

// Prefers the hold the driver already has, then the action's own hold if it is pending, then the
// first pending key in map order. With "a" and "b" pending, an action for "b" gives "b" and one
// for "c" gives "a".
std::optional<std::string> HostInputExecutor::Access::releaseScope(const RemoteAction& action) const {
    if (executor_.driver_->externalHoldID()) return executor_.driver_->externalHoldID();
    const auto& pending = executor_.pendingHolds_;
    if (action.interaction && action.interaction->hold && pending.count(*action.interaction->hold)) {
        return action.interaction->hold;
    }
    if (!pending.empty()) return pending.begin()->first;
    return std::nullopt;
}

// Queued actions are voided first and in either case, so a waiting dragDown cannot press again
// after the release. The lease deadline is dropped only if the driver reports a release.
bool HostInputExecutor::Access::release() {
    executor_.raiseGeneration();
    const bool released = executor_.driver_->release();
    if (released) executor_.lease_.deadline.reset();
    return released;
}

}  // namespace morlane
