/*
 * Exercises a lease that runs callables until it is revoked and refuses them afterwards, reporting
 * the refusal through the result. The single-threaded tests cover the results, separate leases and
 * an effect that throws. The last test parks one thread inside an effect and revokes from another,
 * with atomics marking how far each has come, to show that revoke returns only after the running
 * effect has ended.
 */
#include "RemoteShared/Transfer/TransferEffectLease.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(TransferEffectLease, RunsEffectsOnlyWhileActive) {
    TransferEffectLease lease;
    EXPECT_TRUE(lease.isActive());
    EXPECT_EQ(lease.performIfActive([] { return 7; }), std::optional<int>(7));
    EXPECT_TRUE(lease.performIfActive([] {}));

    lease.revoke();
    lease.revoke();  // harmless
    EXPECT_FALSE(lease.isActive());
    bool ran = false;
    // A refused callable with a result gives nullopt and a refused void one gives false; the
    // shared flag shows that neither body ran.
    EXPECT_EQ(lease.performIfActive([&] { ran = true; return 1; }), std::nullopt);
    EXPECT_FALSE(lease.performIfActive([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(TransferEffectLease, SuccessiveLeasesAreDistinct) {
    auto first = TransferEffectLease::make();
    auto second = TransferEffectLease::make();
    EXPECT_NE(first->id(), second->id());
    first->revoke();
    EXPECT_FALSE(first->performIfActive([] {}));
    EXPECT_TRUE(second->performIfActive([] {}));
}

TEST(TransferEffectLease, ThrowingEffectReleasesTheLock) {
    TransferEffectLease lease;
    EXPECT_THROW(lease.performIfActive([]() -> int { throw std::runtime_error("disk"); }), std::runtime_error);
    lease.revoke();  // would hang if the lock were still held
    EXPECT_FALSE(lease.isActive());
}

TEST(TransferEffectLease, RevokeWaitsForRunningEffectAndBlocksLaterOnes) {
    TransferEffectLease lease;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    std::thread sender([&] {
        lease.performIfActive([&] {
            started = true;
            while (!release) std::this_thread::yield();
            finished = true;
        });
    });
    while (!started) std::this_thread::yield();
    std::atomic<bool> revoked{false};
    std::thread revoker([&] {
        lease.revoke();
        revoked = true;
        EXPECT_TRUE(finished.load());  // the running send finished before revoke returned
    });
    // Gives the revoker time to enter revoke; one that did not wait would normally set the flag
    // within these 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(revoked.load());
    // Must come before the joins, since the sender spins until this is set and the revoker waits
    // for the sender.
    release = true;
    sender.join();
    revoker.join();
    EXPECT_FALSE(lease.performIfActive([] {}));  // the next chunk is not sent
}

}  // namespace
}  // namespace morlane
