#include <gtest/gtest.h>

#include "RemoteHost/AgentBridge/AgentAlertGate.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Decision = AgentAlertGate::Decision;

struct Step {
    double at;
    std::string hash;
    Decision expected;
};

void play(AgentAlertGate& gate, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.hash + " at " + std::to_string(s.at));
        EXPECT_EQ(gate.decide(s.hash, s.at), s.expected);
    }
}

TEST(AgentAlertGate, CooldownPerSession) {
    AgentAlertGate gate;
    play(gate, {{0, "aaaaaaaa", Decision::allow},
                {59.9, "aaaaaaaa", Decision::duplicate},
                {60, "aaaaaaaa", Decision::allow}});
    // A duplicate does not move the cooldown.
    AgentAlertGate other;
    play(other, {{0, "bbbbbbbb", Decision::allow},
                 {30, "bbbbbbbb", Decision::duplicate},
                 {61, "bbbbbbbb", Decision::allow}});
}

TEST(AgentAlertGate, SlidingWindowQuota) {
    AgentAlertGate gate;
    std::vector<Step> steps;
    for (int i = 0; i < 6; ++i) steps.push_back({i * 10.0, "0000000" + std::to_string(i), Decision::allow});
    steps.push_back({55, "00000006", Decision::rateLimited});
    // Refused alerts record nothing: asking again is not a duplicate, still over quota.
    steps.push_back({56, "00000006", Decision::rateLimited});
    steps.push_back({3599.9, "00000006", Decision::rateLimited});
    steps.push_back({3600, "00000006", Decision::allow});  // the first admission left the window
    steps.push_back({3601, "00000007", Decision::rateLimited});
    play(gate, steps);
}

TEST(AgentAlertGate, RemembersABoundedNumberOfSessions) {
    AgentAlertGate gate({60, 1000, 3600, 128});
    for (int i = 0; i < 129; ++i) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%08x", i);
        ASSERT_EQ(gate.decide(hash, i * 0.1), Decision::allow);
    }
    EXPECT_EQ(gate.rememberedSessionCount(), 129U);
    // The next decision forgets the oldest, so its next alert is no duplicate.
    EXPECT_EQ(gate.decide("00000000", 20), Decision::allow);
    EXPECT_EQ(gate.decide("00000080", 20), Decision::duplicate);  // the newest is still known
}

TEST(AgentAlertDisposition, Words) {
    EXPECT_EQ(rawValue(AgentAlertDisposition::pushed), "accepted_by_apns");
    EXPECT_EQ(fromRaw<AgentAlertDisposition>("rate_limited"), AgentAlertDisposition::rateLimited);
    EXPECT_EQ(fromRaw<AgentAlertDisposition>("pushed"), std::nullopt);
}

}  // namespace
}  // namespace morlane
