/*
 * Checks when a route message from the relay is accepted as the current policy. `accept` takes the
 * message, the expected room, the policy held before (if there is one) and the current time, and
 * returns a policy or nothing. The first test starts from a valid route and changes it row by row
 * to probe each rule; the second checks what an accepted policy carries. Time is passed in as a
 * constant, so the expiry limits can be tested to the millisecond.
 */
#include "RemoteShared/Signaling/ServerRoutePolicy.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

constexpr double kNow = 1'800'000'000.0;  // seconds since 1970
const std::string kRoom(64, 'a');
const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kOtherEpoch = "fedcba9876543210fedcba9876543210";

// Messages carry expiry in milliseconds, while `accept` and the policy use seconds. 3600 gives
// (1,800,000,000 + 3600) * 1000 = 1,800,003,600,000, far below 2^53, so whole seconds convert
// exactly.
std::int64_t millisAfterNow(double seconds) { return static_cast<std::int64_t>((kNow + seconds) * 1000.0); }

// Accepted as it stands when there is no previous policy. Each table row edits a fresh copy.
RelayMessage validRoute() {
    RelayMessage m;
    m.type = "route";
    m.version = 1;
    m.room = kRoom;
    m.epoch = kEpoch;
    m.revision = 1;
    m.access = "remote";
    m.expiresAt = millisAfterNow(3600);
    return m;
}

// A policy for the same room that is still valid for 60 seconds. With the default epoch only the
// revision decides; passing another epoch tests the epoch rule.
ServerRoutePolicy previousRevision5(std::string epoch = kEpoch) {
    return ServerRoutePolicy{kRoom, std::move(epoch), 5, ServerRoutePolicy::Access::remote, kNow + 60};
}

// One row: an edit to the valid route, the policy held before it, and whether `accept` must return
// a policy.
struct Case {
    const char* name;
    std::function<void(RelayMessage&)> change;
    std::optional<ServerRoutePolicy> previous;
    bool accepted;
};

TEST(ServerRoutePolicyTest, AcceptsAndRefusesByEveryRule) {
    // A first route needs a revision of at least 1. After a previous policy the epoch must match
    // and the revision must rise, so after 5 both 4 and 5 are refused and 6 passes; a higher
    // revision does not make up for another epoch, though any well-formed epoch may come first.
    // Expiry must lie after now and at most one day ahead: 1,800,086,400,000 ms passes and one
    // millisecond more is refused. Text is compared exactly, so capitals in the room, epoch or
    // access word are refused.
    const std::vector<Case> cases = {
        {"valid first route", [](RelayMessage&) {}, std::nullopt, true},
        {"another type with route fields", [](RelayMessage& m) { m.type = "signal"; }, std::nullopt, false},
        {"version absent", [](RelayMessage& m) { m.version.reset(); }, std::nullopt, false},
        {"version 2", [](RelayMessage& m) { m.version = 2; }, std::nullopt, false},
        {"version 0", [](RelayMessage& m) { m.version = 0; }, std::nullopt, false},
        {"room absent", [](RelayMessage& m) { m.room.reset(); }, std::nullopt, false},
        {"room differs in case", [](RelayMessage& m) { m.room = std::string(64, 'A'); }, std::nullopt, false},
        {"room of another pairing", [](RelayMessage& m) { m.room = std::string(64, 'b'); }, std::nullopt, false},
        {"epoch absent", [](RelayMessage& m) { m.epoch.reset(); }, std::nullopt, false},
        {"epoch with uppercase hex", [](RelayMessage& m) { m.epoch = "0123456789ABCDEF0123456789abcdef"; },
         std::nullopt, false},
        {"epoch of 31 characters", [](RelayMessage& m) { m.epoch = kEpoch.substr(1); }, std::nullopt, false},
        {"epoch of 33 characters", [](RelayMessage& m) { m.epoch = kEpoch + "0"; }, std::nullopt, false},
        {"epoch with a non-hex letter", [](RelayMessage& m) { m.epoch = "g123456789abcdef0123456789abcdef"; },
         std::nullopt, false},
        {"revision absent", [](RelayMessage& m) { m.revision.reset(); }, std::nullopt, false},
        {"first revision 0", [](RelayMessage& m) { m.revision = 0; }, std::nullopt, false},
        {"first revision negative", [](RelayMessage& m) { m.revision = -3; }, std::nullopt, false},
        {"previous 5, revision 5", [](RelayMessage& m) { m.revision = 5; }, previousRevision5(), false},
        {"previous 5, revision 4", [](RelayMessage& m) { m.revision = 4; }, previousRevision5(), false},
        {"previous 5, revision 6", [](RelayMessage& m) { m.revision = 6; }, previousRevision5(), true},
        {"previous in another epoch, higher revision", [](RelayMessage& m) { m.revision = 6; },
         previousRevision5(kOtherEpoch), false},
        {"new epoch without previous", [](RelayMessage& m) { m.epoch = kOtherEpoch; }, std::nullopt, true},
        {"access absent", [](RelayMessage& m) { m.access.reset(); }, std::nullopt, false},
        {"access in capitals", [](RelayMessage& m) { m.access = "LOCAL"; }, std::nullopt, false},
        {"access unknown word", [](RelayMessage& m) { m.access = "direct"; }, std::nullopt, false},
        {"access local", [](RelayMessage& m) { m.access = "local"; }, std::nullopt, true},
        {"expiresAt absent", [](RelayMessage& m) { m.expiresAt.reset(); }, std::nullopt, false},
        {"expiresAt 0", [](RelayMessage& m) { m.expiresAt = 0; }, std::nullopt, false},
        {"expiresAt negative", [](RelayMessage& m) { m.expiresAt = -1000; }, std::nullopt, false},
        {"expiry equal to now", [](RelayMessage& m) { m.expiresAt = millisAfterNow(0); }, std::nullopt, false},
        {"expiry in the past", [](RelayMessage& m) { m.expiresAt = millisAfterNow(-1); }, std::nullopt, false},
        {"expiry 1 ms ahead", [](RelayMessage& m) { m.expiresAt = millisAfterNow(0) + 1; }, std::nullopt, true},
        {"expiry one day ahead", [](RelayMessage& m) { m.expiresAt = millisAfterNow(86400); }, std::nullopt, true},
        {"expiry one day and 1 ms ahead", [](RelayMessage& m) { m.expiresAt = millisAfterNow(86400) + 1; },
         std::nullopt, false},
        {"expiry one day and 1 s ahead", [](RelayMessage& m) { m.expiresAt = millisAfterNow(86401); }, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        RelayMessage message = validRoute();
        c.change(message);
        // Doubles near 1.8e9 are about 0.00000024 apart, so the rows that differ by 1 ms stay
        // distinct even when expressed in seconds.
        const auto policy = ServerRoutePolicy::accept(message, kRoom, c.previous, kNow);
        EXPECT_EQ(policy.has_value(), c.accepted) << c.name;
    }
}

TEST(ServerRoutePolicyTest, AcceptedPolicyCarriesTheRouteFields) {
    RelayMessage message = validRoute();
    message.access = "local";
    message.revision = 7;
    message.expiresAt = millisAfterNow(0) + 1500;
    // Revision 7 follows revision 5 in the same epoch, so this also covers replacing a policy that
    // is already held.
    const auto policy = ServerRoutePolicy::accept(message, kRoom, previousRevision5(), kNow);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->room, kRoom);
    EXPECT_EQ(policy->epoch, kEpoch);
    EXPECT_EQ(policy->revision, 7);
    EXPECT_EQ(policy->access, ServerRoutePolicy::Access::local);
    // 1,800,000,001,500 ms in the message becomes 1,800,000,001.5 s in the policy, so the half
    // second must not be cut off.
    EXPECT_DOUBLE_EQ(policy->expiresAt, kNow + 1.5);

    auto other = *policy;
    EXPECT_EQ(other, *policy);
    // Policies that differ only in revision must not compare equal.
    other.revision = 8;
    EXPECT_NE(other, *policy);
}

}  // namespace
}  // namespace morlane
