/*
 * Checks how NativeInputFreshness decides whether an input action is recent enough to act on.
 * capability() issues a token bound to an epoch and a time, an action sends it back in its
 * interaction, and admit() and postingDeadline() judge it against the current epoch. The object is
 * stateful: once upgraded, it no longer takes actions without an interaction, so the order of
 * calls within a test matters. Releases are matched by hold name instead of by token.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "RemoteShared/Records/NativeInputFreshness.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Admission = NativeInputFreshness::Admission;

RemoteAction input(std::string word, std::uint64_t epoch, std::optional<NativeInteraction> interaction) {
    RemoteAction action;
    action.action = std::move(word);
    action.epoch = epoch;
    action.interaction = std::move(interaction);
    return action;
}

NativeInteraction withToken(std::string token) {
    NativeInteraction i;
    i.token = std::move(token);
    return i;
}

NativeInteraction withHold(std::string hold) {
    NativeInteraction i;
    i.hold = std::move(hold);
    return i;
}

// A token issued at 10.0 has the deadline 11.0, and the deadline itself is already too late:
// 10.999 passes and 11.0 does not. An action from epoch 4 is terminated at 10.5 even though its
// token is still young.
TEST(NativeInputFreshnessTest, TokensExpireAfterOneSecond) {
    NativeInputFreshness freshness;
    const auto capability = freshness.capability(5, 10.0, 0.5);
    ASSERT_TRUE(capability.token);
    EXPECT_TRUE(Uuid::parse(*capability.token).has_value());
    EXPECT_EQ(*capability.token, Uuid::parse(*capability.token)->uppercaseString());
    EXPECT_EQ(capability.doubleClickInterval, 0.5);
    EXPECT_FALSE(capability.hold || capability.clickCount || capability.phase || capability.stream);

    // The issued capability is sent back unchanged as the action's interaction, with its token and
    // double-click interval.
    const auto action = input("click", 5, capability);
    EXPECT_EQ(freshness.postingDeadline(action, 5), 11.0);
    EXPECT_EQ(freshness.admit(action, 5, 10.999), Admission::upgraded);
    EXPECT_EQ(freshness.admit(action, 5, 10.999), Admission::upgraded);  // not used up
    EXPECT_EQ(freshness.admit(action, 5, 11.0), Admission::terminate);
    EXPECT_EQ(freshness.admit(input("click", 4, capability), 5, 10.5), Admission::terminate);
}

TEST(NativeInputFreshnessTest, LegacyUntilUpgraded) {
    NativeInputFreshness freshness;
    const auto legacy = input("click", 5, std::nullopt);
    EXPECT_EQ(freshness.admit(legacy, 5, 1), Admission::legacy);
    // Positive infinity means no deadline. Negative infinity, used further down, is a deadline
    // that has passed at whatever time it is compared with.
    EXPECT_EQ(freshness.postingDeadline(legacy, 5), INFINITY);

    // A wrong version or an interaction without a token is terminated even before the upgrade, and
    // must not cause the upgrade itself.
    NativeInteraction version2 = withToken("x");
    version2.version = 2;
    EXPECT_EQ(freshness.admit(input("click", 5, version2), 5, 1), Admission::terminate);
    EXPECT_EQ(freshness.admit(input("click", 5, NativeInteraction{}), 5, 1), Admission::terminate);
    EXPECT_FALSE(freshness.upgraded);

    // After a token has been issued and admitted, the same legacy action that passed above is
    // terminated.
    const auto token = freshness.capability(5, 1, 0.5);
    EXPECT_EQ(freshness.admit(input("click", 5, token), 5, 1.5), Admission::upgraded);
    EXPECT_EQ(freshness.admit(legacy, 5, 1.5), Admission::terminate);
    EXPECT_EQ(freshness.postingDeadline(legacy, 5), -INFINITY);
    EXPECT_EQ(freshness.postingDeadline(input("click", 5, withToken("unknown")), 5), -INFINITY);
}

TEST(NativeInputFreshnessTest, KeepsEightTokensOfTheCurrentEpoch) {
    NativeInputFreshness freshness;
    std::vector<std::string> tokens;
    // The nine tokens are issued within 0.08 seconds, so none has expired and the limit of eight
    // alone pushes out the first one, leaving tokens 1 to 8 in order.
    for (int i = 0; i < 9; ++i) tokens.push_back(*freshness.capability(5, 1.0 + i * 0.01, 0.5).token);
    ASSERT_EQ(freshness.issued.size(), 8u);
    EXPECT_EQ(freshness.issued.front().value, tokens[1]);
    EXPECT_EQ(freshness.issued.back().value, tokens[8]);

    // A new epoch drops the older tokens, though they are at most 0.2 seconds old.
    freshness.capability(6, 1.2, 0.5);
    ASSERT_EQ(freshness.issued.size(), 1u);
    EXPECT_EQ(freshness.issued[0].epoch, 6u);
}

TEST(NativeInputFreshnessTest, ReleasesAndNotices) {
    // Before the upgrade a release must carry no interaction; naming a hold is refused even if it
    // matches. The notice likewise leaves out the hold it was given.
    NativeInputFreshness legacy;
    EXPECT_TRUE(legacy.acceptsRelease(input("release", 5, std::nullopt), 5, std::nullopt));
    EXPECT_FALSE(legacy.acceptsRelease(input("release", 5, withHold("h")), 5, "h"));
    EXPECT_FALSE(legacy.acceptsRelease(input("click", 5, std::nullopt), 5, std::nullopt));
    const auto legacyNotice = legacy.releaseNotice(5, "h");
    ASSERT_TRUE(legacyNotice);
    EXPECT_EQ(legacyNotice->action, "release");
    EXPECT_FALSE(legacyNotice->interaction);
    EXPECT_TRUE(legacy.releaseNotice(5, std::nullopt).has_value());

    NativeInputFreshness freshness;
    // The flag is set directly, so no token exchange is needed to reach the upgraded rules: the
    // release must name the current hold and match the epoch, and without a hold there is no
    // notice.
    freshness.upgraded = true;
    EXPECT_FALSE(freshness.acceptsRelease(input("release", 5, withHold("h")), 5, std::nullopt));
    EXPECT_TRUE(freshness.acceptsRelease(input("release", 5, withHold("h")), 5, "h"));
    EXPECT_FALSE(freshness.acceptsRelease(input("release", 5, withHold("g")), 5, "h"));
    EXPECT_FALSE(freshness.acceptsRelease(input("release", 4, withHold("h")), 5, "h"));
    EXPECT_FALSE(freshness.releaseNotice(5, std::nullopt));
    const auto notice = freshness.releaseNotice(5, "h");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->epoch, 5u);
    ASSERT_TRUE(notice->interaction);
    EXPECT_EQ(*notice->interaction, withHold("h"));
    EXPECT_NO_THROW(notice->validate());

    // A refused press gets a release notice with its own epoch and hold. When that hold equals the
    // current one there is no notice, since it would name the hold still in use. Before the
    // upgrade no notice is made.
    const auto press = input("dragDown", 7, withHold("p"));
    EXPECT_FALSE(freshness.rejectedDragDownNotice(press, "p"));
    const auto refused = freshness.rejectedDragDownNotice(press, "q");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->epoch, 7u);
    EXPECT_EQ(refused->interaction->hold, "p");
    EXPECT_TRUE(freshness.rejectedDragDownNotice(press, std::nullopt));
    EXPECT_FALSE(legacy.rejectedDragDownNotice(press, std::nullopt));
}

}  // namespace
}  // namespace morlane
