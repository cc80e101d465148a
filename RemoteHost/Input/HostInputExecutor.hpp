#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "RemoteHost/Input/RemoteInputDriver.hpp"
#include "RemoteShared/Records/InputCausalEnvelope.hpp"

namespace morlane {

// The peer's side of posting: whether input may still reach the Mac through this peer. A peer
// runs the work with its route locks held (local route, then control) only while its local
// path is authorized (or no local link is proven) and its control channel is open.
class InputRoutePeer {
public:
    virtual ~InputRoutePeer() = default;
    // Runs `work` synchronously and returns true, or returns false without running it.
    virtual bool runIfRoutable(const std::function<void()>& work) = 0;
};

// The one way remote input reaches the Mac: admitted actions and causal batches queue here,
// run one at a time on the posting queue under the executor's lock (which also guards the
// driver and so every use of the event sink), and complete on the main executor with a
// receipt. A generation ticket makes queued work stale in one step; the backlog is bounded
// by count and bytes; held presses admitted but not yet run are counted for releases; the
// input lease and host scroll coasting are kept here.
// Public operations are called on the main thread; work runs on `queue`; completions on `main`.
class HostInputExecutor : public std::enable_shared_from_this<HostInputExecutor> {
public:
    struct Admitted {
        RemoteAction action;
        bool upgraded = false;
        double expires = 0;  // clock seconds; dropped when it would start at or after this
    };

    struct Receipt {
        RemoteInputOutcome outcome;
        std::uint64_t generation = 0;  // the item's ticket
        Point point;
        std::optional<std::string> externalHold;
        bool enabled = false;
        double startedMs = 0;
        double endedMs = 0;
    };

    struct BatchReceipt {
        InputCausalEnvelope context;
        std::vector<std::pair<RemoteAction, Receipt>> results;
        std::uint64_t generation = 0;
        std::uint64_t applied = 0;
        bool failed = false;
        bool intervention = false;
    };

    using Work = std::function<RemoteInputOutcome()>;
    // Runs the work inside the call and returns its outcome, or refuses with the refused outcome.
    using RouteAuthority = std::function<RemoteInputOutcome(const Work&)>;
    // Waits up to the given time for a preparation to finish; false when it did not.
    using Preparation = std::function<bool(std::chrono::nanoseconds)>;

    static constexpr std::int64_t mostItems = 128;
    static constexpr std::int64_t mostBytes = 262144;
    static constexpr std::int64_t unencodableSize = 262145;
    static constexpr std::chrono::nanoseconds preparationWait = std::chrono::seconds(1);
    static constexpr std::chrono::nanoseconds coastTick = std::chrono::nanoseconds(8333333);
    static constexpr double anchorTolerance = 1.0;

    // `clock` is seconds of uptime (expiry, lease and momentum); `hostClock` gives the receipts'
    // milliseconds. `coalesceCouchMotion` is asked for each causal batch without a semantic action.
    static std::shared_ptr<HostInputExecutor> create(std::unique_ptr<RemoteInputDriver> driver, Executor& queue,
                                                     Executor& main, std::function<double()> clock,
                                                     const Clock& hostClock,
                                                     std::function<bool()> coalesceCouchMotion);
    ~HostInputExecutor();

    // The host's coalescing switch: on unless "couchInputBurstCoalescingDisabled" is set, read
    // at every call. The defaults must outlive the function.
    static std::function<bool()> defaultCoalescing(const Defaults& defaults);

    // Queues the action; false (nothing queued) when the backlog is full.
    bool submit(RemoteAction action, bool upgraded, double expires, std::uint64_t expectedGeneration,
                Preparation preparation, RouteAuthority routeAuthority, std::function<void(Receipt)> completion)
        MORLANE_EXCLUDES(mutex_);
    bool submitCausal(InputCausalEnvelope envelope, std::vector<Admitted> steps, std::optional<Admitted> semantic,
                      Preparation preparation, RouteAuthority routeAuthority,
                      std::function<void(BatchReceipt)> completion) MORLANE_EXCLUDES(mutex_);

    // The route authority over a peer.
    static RouteAuthority peerRoute(std::shared_ptr<InputRoutePeer> peer);

    // Binds work to a peer and an owner: `submit` receives the peer's route authority and a
    // completion that delivers on the main thread only while owner and peer exist and `isLive`.
    template <class Owner, class Result>
    static bool post(const std::weak_ptr<Owner>& owner, const std::shared_ptr<InputRoutePeer>& peer,
                     std::function<bool(Owner&, InputRoutePeer&)> isLive,
                     const std::function<bool(RouteAuthority, std::function<void(Result)>)>& submit,
                     std::function<void(Owner&, const Result&)> deliver) {
        std::weak_ptr<InputRoutePeer> weakPeer = peer;
        auto completion = [owner, weakPeer, isLive = std::move(isLive), deliver = std::move(deliver)](Result result) {
            const auto o = owner.lock();
            const auto p = weakPeer.lock();
            if (o && p && isLive(*o, *p)) deliver(*o, result);
        };
        return submit(peerRoute(peer), std::move(completion));
    }

    bool enabled() const MORLANE_EXCLUDES(mutex_);
    void setEnabled(bool value) MORLANE_EXCLUDES(mutex_);
    // While view-only, nothing but a "release" is posted (a second guard behind the host model's).
    void setViewOnly(bool value) MORLANE_EXCLUDES(mutex_);

    void configure(const InputCaptureTarget& target) MORLANE_EXCLUDES(mutex_);
    void configure(const std::vector<Rect>& displays) MORLANE_EXCLUDES(mutex_);
    bool release() MORLANE_EXCLUDES(mutex_);
    void resetNativeSequence() MORLANE_EXCLUDES(mutex_);
    void expireMomentum() MORLANE_EXCLUDES(mutex_);
    void beginCausalContext(const InputCausalEnvelope& envelope) MORLANE_EXCLUDES(mutex_);
    void endCausalContext() MORLANE_EXCLUDES(mutex_);
    std::optional<std::string> releaseScope(const RemoteAction& action) MORLANE_EXCLUDES(mutex_);

    struct HeldState {
        bool held = false;
        std::optional<std::uint64_t> holdID;
        std::optional<std::string> externalHoldID;
    };

    // The executor under its lock, for sequences the host needs atomic with respect to the queue.
    class Access {
    public:
        // Made only inside withLock(), so every call runs with the lock held.
        std::uint64_t currentGeneration() const MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        void invalidatePending() MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        std::optional<double> leaseDeadline() const MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        void clearLease() MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        HeldState heldState() const MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        void raiseApplied(std::uint64_t ordinal) MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        std::uint64_t appliedOrdinal() const MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        std::optional<std::string> releaseScope(const RemoteAction& action) const MORLANE_NO_THREAD_SAFETY_ANALYSIS;
        bool release() MORLANE_NO_THREAD_SAFETY_ANALYSIS;

    private:
        friend class HostInputExecutor;
        explicit Access(HostInputExecutor& executor) : executor_(executor) {}
        HostInputExecutor& executor_;
    };
    template <class F>
    auto withLock(F&& f) MORLANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        Access access(*this);
        return f(access);
    }

    std::uint64_t currentGeneration() MORLANE_EXCLUDES(mutex_) {
        return withLock([](Access& a) { return a.currentGeneration(); });
    }
    void invalidatePending() MORLANE_EXCLUDES(mutex_) {
        withLock([](Access& a) { a.invalidatePending(); });
    }
    std::optional<double> leaseDeadline() MORLANE_EXCLUDES(mutex_) {
        return withLock([](Access& a) { return a.leaseDeadline(); });
    }
    void clearLease() MORLANE_EXCLUDES(mutex_) {
        withLock([](Access& a) { a.clearLease(); });
    }
    HeldState heldState() MORLANE_EXCLUDES(mutex_) {
        return withLock([](Access& a) { return a.heldState(); });
    }
    void raiseApplied(std::uint64_t ordinal) MORLANE_EXCLUDES(mutex_) {
        withLock([&](Access& a) { a.raiseApplied(ordinal); });
    }
    std::uint64_t appliedOrdinal() MORLANE_EXCLUDES(mutex_) {
        return withLock([](Access& a) { return a.appliedOrdinal(); });
    }

    // What makes everything posted so far reach the display server (the poster's round trip);
    // called by exclusively(). Set once, before work is submitted.
    void setSettle(std::function<void()> settle) MORLANE_EXCLUDES(mutex_);
    // Runs f under the executor's lock once everything posted so far has settled, so that no
    // posted event races with f. The secure-entry probe runs here: its brief keyboard grab
    // would take the keys posted meanwhile.
    template <class F>
    auto exclusively(F&& f) MORLANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (settle_) settle_();
        return f();
    }

    // For tests and diagnostics.
    std::optional<Point> pointerAnchor() MORLANE_EXCLUDES(mutex_);
    std::map<std::string, int> pendingHolds() MORLANE_EXCLUDES(mutex_);
    std::pair<std::int64_t, std::int64_t> backlog() MORLANE_EXCLUDES(mutex_);  // items, bytes
    bool coasting() MORLANE_EXCLUDES(mutex_);
    // Runs f on the driver under the lock.
    template <class F>
    auto withDriver(F&& f) MORLANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return f(*driver_);
    }

    // The byte size an action counts for in the backlog.
    static std::int64_t sizeOf(const RemoteAction& action);

private:
    HostInputExecutor(std::unique_ptr<RemoteInputDriver> driver, Executor& queue, Executor& main,
                      std::function<double()> clock, const Clock& hostClock, std::function<bool()> coalesce);

    bool admit(std::int64_t size, const std::optional<RemoteAction>& reserve, std::optional<std::uint64_t> ticket,
               std::uint64_t& fixedTicket) MORLANE_EXCLUDES(mutex_);
    void raiseGeneration() MORLANE_REQUIRES(mutex_);
    void reserveHold(const RemoteAction& action, std::uint64_t ticket) MORLANE_REQUIRES(mutex_);
    void finishReservation(const std::optional<RemoteAction>& action, std::uint64_t ticket) MORLANE_REQUIRES(mutex_);
    bool mayRun(const RemoteAction& action, double now, double expires, std::uint64_t ticket) const
        MORLANE_REQUIRES(mutex_);
    Receipt run(const RemoteAction& action, bool upgraded, double expires, std::uint64_t ticket, bool prepared,
                const RouteAuthority& route, std::optional<Point> snapshot) MORLANE_REQUIRES(mutex_);
    Receipt post(const Admitted& step, std::uint64_t ticket, const RouteAuthority& route,
                 std::optional<Point> snapshot) MORLANE_REQUIRES(mutex_);
    void executeBatch(const InputCausalEnvelope& envelope, const std::vector<Admitted>& steps,
                      const std::optional<Admitted>& semantic, bool prepared, std::uint64_t ticket,
                      const RouteAuthority& route, BatchReceipt& receipt) MORLANE_REQUIRES(mutex_);
    void coastIfStarted(const RouteAuthority& route) MORLANE_REQUIRES(mutex_);
    void scheduleCoastTick() MORLANE_REQUIRES(mutex_);
    void stepCoast() MORLANE_REQUIRES(mutex_);
    void stopCoast() MORLANE_REQUIRES(mutex_);
    double hostMillis() const;
    std::optional<Point> resolvedAnchor() MORLANE_REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::optional<InputCausalEnvelope> causalContext_ MORLANE_GUARDED_BY(mutex_);
    InputAppliedLedger ledger_ MORLANE_GUARDED_BY(mutex_);
    std::optional<Point> pointerAnchor_ MORLANE_GUARDED_BY(mutex_);
    std::function<bool()> coalesceCouchMotion_;
    Executor& queue_;
    Executor& main_;
    std::unique_ptr<RemoteInputDriver> driver_ MORLANE_PT_GUARDED_BY(mutex_);
    std::function<double()> clock_;
    const Clock& hostClock_;
    std::uint64_t generation_ MORLANE_GUARDED_BY(mutex_) = 0;
    std::int64_t queued_ MORLANE_GUARDED_BY(mutex_) = 0;
    std::int64_t queuedBytes_ MORLANE_GUARDED_BY(mutex_) = 0;
    std::map<std::string, int> pendingHolds_ MORLANE_GUARDED_BY(mutex_);
    RemoteInputLease lease_ MORLANE_GUARDED_BY(mutex_);
    std::optional<TimerHandle> coastTimer_ MORLANE_GUARDED_BY(mutex_);
    std::uint64_t coastGeneration_ MORLANE_GUARDED_BY(mutex_) = 0;
    RouteAuthority coastRoute_ MORLANE_GUARDED_BY(mutex_);
    bool viewOnly_ MORLANE_GUARDED_BY(mutex_) = false;
    std::function<void()> settle_ MORLANE_GUARDED_BY(mutex_);
};

}  // namespace morlane
