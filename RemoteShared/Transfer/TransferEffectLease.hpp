#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Foundation/Mutex.hpp"
#include "Foundation/Uuid.hpp"

namespace morlane {

// Stands for one fact: the session that started a piece of transfer work is still the current
// one. Every side effect of clipboard sync and file transfer goes through a lease; when a
// session ends its owner revokes the lease, and work still holding it quietly does nothing.
// Holders share one instance (std::shared_ptr) and compare leases by identity.
//
// Thread-safe: any thread may call any member. A guarded effect runs under the lease's own
// lock, so revoke() returns only after an effect that had started has finished, and no
// guarded effect starts after it. An effect never calls back into its lease.
class TransferEffectLease {
public:
    TransferEffectLease() : id_(Uuid::random()) {}
    TransferEffectLease(const TransferEffectLease&) = delete;
    TransferEffectLease& operator=(const TransferEffectLease&) = delete;

    static std::shared_ptr<TransferEffectLease> make() { return std::make_shared<TransferEffectLease>(); }

    const Uuid& id() const { return id_; }

    // May be stale when it returns: for skipping work early or a checked hand-off only.
    bool isActive() const MORLANE_EXCLUDES(lock_) {
        MutexLock hold(lock_);
        return active_;
    }

    // Idempotent; waits for a running guarded effect.
    void revoke() MORLANE_EXCLUDES(lock_) {
        MutexLock hold(lock_);
        active_ = false;
    }

    // Runs `effect` under the lock while the lease is active. Returns whether it ran (for an
    // effect returning void) or its result (absent when it did not run). An exception thrown
    // by the effect releases the lock and reaches the caller.
    template <typename Effect>
    auto performIfActive(Effect&& effect) MORLANE_EXCLUDES(lock_) {
        using Result = std::invoke_result_t<Effect>;
        MutexLock hold(lock_);
        if constexpr (std::is_void_v<Result>) {
            if (!active_) return false;
            std::forward<Effect>(effect)();
            return true;
        } else {
            if (!active_) return std::optional<Result>{};
            return std::optional<Result>{std::forward<Effect>(effect)()};
        }
    }

private:
    const Uuid id_;
    mutable Mutex lock_;
    bool active_ MORLANE_GUARDED_BY(lock_) = true;
};

}  // namespace morlane
