#include "Platform/Session/LockSettingsPolicy.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The policy is read again only once 5 s have passed (or the clock went back).
TEST(LockSettingsPolicyTest, ReadsAgainAtMostEveryFiveSeconds) {
    double now = 100;
    int reads = 0;
    bool fixed = false;
    CachedLockSettingsPolicy policy(
        [&] {
            ++reads;
            return fixed;
        },
        [&] { return now; });
    struct Step {
        double at;
        bool fixedNow;
        bool answer;
        int reads;
    };
    const Step steps[] = {
        {100, false, false, 1}, {104.9, true, false, 1}, {105, true, true, 2}, {109, false, true, 2}, {50, false, false, 3},
    };
    for (const auto& s : steps) {
        now = s.at;
        fixed = s.fixedNow;
        EXPECT_EQ(policy.managed(), s.answer) << "at " << s.at;
        EXPECT_EQ(reads, s.reads) << "at " << s.at;
    }
}

}  // namespace
}  // namespace morlane
