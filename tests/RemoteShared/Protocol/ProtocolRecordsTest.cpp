/*
 * Pins the JSON form, the value limits and the fixed word lists of several small protocol records.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/ClockProbe.hpp"
#include "RemoteShared/Protocol/InputAppliedReceipt.hpp"
#include "RemoteShared/Protocol/PixelSize.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Session/PrivacyCurtainState.hpp"
#include "RemoteShared/Session/SessionFeature.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(ClockProbe, PhoneProbeHasOneKey) {
    // Empty optionals are left out of the text rather than written as null.
    EXPECT_EQ(writeJson(ClockProbe{12.5, std::nullopt, std::nullopt}.toJson()), R"({"phoneMs":12.5})");
    const ClockProbe answer{1, 2, 3};
    EXPECT_EQ(ClockProbe::fromJson(answer.toJson()), answer);
    EXPECT_NE(answer, (ClockProbe{1, 2, std::nullopt}));
    // The host times cannot stand alone: without phoneMs the record does not decode.
    EXPECT_THROW(ClockProbe::fromJson(parseJson(R"({"hostReceivedMs":1,"hostSentMs":2})")), JsonDecodeError);
}

TEST(InputAppliedReceipt, RefusedClickKeepsItsIdentifier) {
    const InputAppliedReceipt receipt{std::string(test::kID), "click", false};
    EXPECT_NO_THROW(receipt.validate());
    const Json json = receipt.toJson();
    EXPECT_EQ(writeJson(json), test::expand(R"({"requestID":"$ID","kind":"click","accepted":false})"));
    EXPECT_EQ(InputAppliedReceipt::fromJson(json), receipt);
    EXPECT_EQ(InputAppliedReceipt::actions().size(), 8u);
    // accepted has no default, so leaving it out is an error and is not read as a refusal.
    EXPECT_THROW(InputAppliedReceipt::fromJson(parseJson(test::expand(R"({"requestID":"$ID","kind":"click"})"))),
                 JsonDecodeError);
}

TEST(PixelSize, Bounds) {
    // Each side may run from 1 to 16384. One bad side is enough to fail, as 0, -1 and 16385 do
    // next to a good 10.
    EXPECT_NO_THROW((PixelSize{16384, 1}).validate());
    EXPECT_THROW((PixelSize{0, 10}).validate(), RemoteError);
    EXPECT_THROW((PixelSize{10, 16385}).validate(), RemoteError);
    EXPECT_THROW((PixelSize{-1, 10}).validate(), RemoteError);
}

TEST(SessionExtension, WordLists) {
    EXPECT_EQ(RemoteAction::sessionExtensionActions().size(), 9u);
    const auto& features = SessionFeature::host();
    // Asserted first because index 20 and back() need a filled list. Positions are pinned too: a
    // word inserted before ladder.1 shifts it and fails here.
    ASSERT_EQ(features.size(), 27u);
    EXPECT_EQ(features.front(), "audio.listen.1");
    EXPECT_EQ(features[20], "ladder.1");
    EXPECT_EQ(features.back(), "vitals.1");
    EXPECT_EQ(fromRaw<PrivacyCurtainState>("up"), PrivacyCurtainState::up);
    // Words match by exact case, and an unknown one gives an empty optional instead of an
    // exception.
    EXPECT_FALSE(fromRaw<PrivacyCurtainState>("UP").has_value());
    EXPECT_EQ(rawValue(PrivacyCurtainState::liftedLocally), "liftedLocally");
}

}  // namespace
}  // namespace morlane
