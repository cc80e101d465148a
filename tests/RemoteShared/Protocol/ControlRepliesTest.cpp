/*
 * Checks the two replies that are derived from a received action: the answer to a clock probe in a
 * heartbeat, and the receipt for an applied input. Both functions take all they need as arguments
 * and return an empty optional when no reply is due. Each table therefore pairs an input with its
 * expected result, and the replies that do exist must also pass validate().
 */
#include <gtest/gtest.h>

#include <limits>

#include "RemoteShared/Protocol/ControlReplies.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::actionFrom;

TEST(ClockProbeAnswer, Table) {
    struct Case {
        const char* name;
        const char* heartbeat;
        std::optional<double> arrival;
        std::optional<ClockProbe> expected;
    };
    // The receive time is the arrival stamp, but never later than the handling time of 100.
    // Arrival 90 gives 90, while no stamp and a stamp of 150 both give 100. The sending time is
    // 120 throughout.
    const Case cases[] = {
        {"arrival before handling", R"({"action":"heartbeat","epoch":4,"clock":{"phoneMs":77}})", 90.0, ClockProbe{77, 90, 120}},
        {"no arrival stamp yet", R"({"action":"heartbeat","epoch":4,"clock":{"phoneMs":77}})", std::nullopt, ClockProbe{77, 100, 120}},
        {"stamp later than handling", R"({"action":"heartbeat","epoch":4,"clock":{"phoneMs":77}})", 150.0, ClockProbe{77, 100, 120}},
        {"already answered", R"({"action":"heartbeat","clock":{"phoneMs":77,"hostReceivedMs":1,"hostSentMs":2}})", 90.0, std::nullopt},
        {"invalid probe", R"({"action":"heartbeat","clock":{"phoneMs":-5}})", 90.0, std::nullopt},
        {"no probe", R"({"action":"heartbeat"})", 90.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ControlReplies::clockProbeAnswer(actionFrom(c.heartbeat), c.arrival, 100, 120);
        // Must stop on a mismatch, since the next line takes a missing answer to mean that none
        // was expected.
        ASSERT_EQ(answer.has_value(), c.expected.has_value());
        if (!answer) continue;
        EXPECT_EQ(answer->clock, c.expected);
        // The epoch is copied from the heartbeat; the cases that get an answer all set it to 4.
        EXPECT_EQ(answer->epoch, 4u);
        EXPECT_GE(*answer->clock->hostSentMs, *answer->clock->hostReceivedMs);
        // Besides the fields that each action carries, the answer may hold the clock and nothing
        // else.
        EXPECT_EQ(answer->presentKeys(),
                  (std::vector<std::string_view>{"action", "x", "y", "text", "key", "modifiers", "epoch", "clock"}));
        EXPECT_NO_THROW(answer->validate());
    }
}

TEST(InputAppliedReceiptReply, Table) {
    // The receipt depends on features.32. The other set shows that input.receipt.1 alone does not
    // bring one.
    const std::set<std::string, std::less<>> announced{"features.32"};
    const std::set<std::string, std::less<>> silent{"input.receipt.1"};
    struct Case {
        const char* name;
        const char* received;
        bool accepted;
        const std::set<std::string, std::less<>>* features;
        bool receipt;
    };
    // A refused input still gets a receipt, with accepted set to false. An action without a
    // request ID gets none, and neither does dragDown, even with an ID.
    const Case cases[] = {
        {"refused click", R"({"action":"click","inputRequestID":"$ID"})", false, &announced, true},
        {"applied key", R"({"action":"key","key":"a","inputRequestID":"$ID"})", true, &announced, true},
        {"key from a phone without the feature", R"({"action":"key","key":"a","inputRequestID":"$ID"})", true, &silent, false},
        {"untagged click", R"({"action":"click"})", true, &announced, false},
        {"drag down", R"({"action":"dragDown","inputRequestID":"$ID"})", true, &announced, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteAction received = actionFrom(c.received);
        const auto receipt = ControlReplies::inputAppliedReceipt(received, c.accepted, *c.features, 12);
        ASSERT_EQ(receipt.has_value(), c.receipt);
        if (!receipt) continue;
        EXPECT_EQ(receipt->action, "inputApplied");
        // The 12 is the argument passed above, not the received action's epoch, which defaults to
        // 1.
        EXPECT_EQ(receipt->epoch, 12u);
        // The ID travels inside the receipt, so the reply itself does not look like a tagged
        // input.
        EXPECT_FALSE(receipt->inputRequestID.has_value());
        EXPECT_EQ(*receipt->inputAppliedReceipt, (InputAppliedReceipt{std::string(test::kID), received.action, c.accepted}));
        EXPECT_NO_THROW(receipt->validate());
    }
}

}  // namespace
}  // namespace morlane
