/*
 * Checks the JSON form and the equality rules of the phone's trusted-host records. Values are
 * built directly and compared after conversion, so no storage is involved. sampleInvitation()
 * fills the invitation in each of them, which leaves the optional IDs and the aliases as the
 * differences that count.
 */
#include <gtest/gtest.h>

#include "PairingSupport.hpp"
#include "RemoteShared/Pairing/PhoneTrustStore.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::sampleInvitation;

TEST(PhoneTrustStoreTest, SnapshotJsonKeepsOrderLeavesOutAbsentKeysAndWritesEmptyAliases) {
    PhoneHostTrust bare{"A", std::nullopt, std::nullopt, sampleInvitation(), {}};
    PhoneHostTrust full{"B", std::string(64, 'd'), std::string(64, 'e'), sampleInvitation(), {"old-1", "old-2"}};
    PhoneTrustSnapshot snapshot{1, {bare, full}, std::nullopt};

    Json json = snapshot.toJson();
    EXPECT_FALSE(json.contains("selectedHostID"));
    const Json& first = json["hosts"][0];
    EXPECT_FALSE(first.contains("durableHostID"));
    EXPECT_FALSE(first.contains("ownerPairID"));
    EXPECT_EQ(writeJson(first["legacyAliases"]), "[]");
    // Goes through text, unlike the later round trip, which converts the Json value directly.
    EXPECT_EQ(PhoneTrustSnapshot::fromJson(parseJson(writeJson(json))), snapshot);

    snapshot.selectedHostID = "B";
    EXPECT_EQ(PhoneTrustSnapshot::fromJson(snapshot.toJson()), snapshot);

    // Aliases compare element by element, in order.
    PhoneHostTrust reordered = full;
    std::swap(reordered.legacyAliases[0], reordered.legacyAliases[1]);
    EXPECT_NE(reordered, full);

    // legacyAliases is required, even when empty.
    Json missing = bare.toJson();
    missing.erase("legacyAliases");
    EXPECT_THROW(PhoneHostTrust::fromJson(missing), JsonDecodeError);
}

TEST(PhoneTrustStoreTest, ReplacementApprovalComparesRequestAndInvitation) {
    PhoneTrustReplacementRequest request{"A", std::nullopt, "f1", "f2"};
    PhoneTrustReplacementApproval approval{request, sampleInvitation()};
    PhoneTrustReplacementApproval other = approval;
    EXPECT_EQ(approval, other);
    // Only the nested request changes, so equality based on the invitation alone would be caught
    // here.
    other.request.existingOwnerPairID = "";
    EXPECT_NE(approval, other);
}

}  // namespace
