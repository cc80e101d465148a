// The phone's reading of a pairing code: only a well-formed, valid and fresh invitation passes.

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "tools/phone/PhoneRun.hpp"

namespace morlane::phone {
namespace MORLANE_FILE_NAMESPACE {

// Both tests pass the time in instead of reading a clock, so a code's age is just an offset from
// this instant, at which each pair is created.
constexpr double kNow = 800000000.0;

TEST(PhonePairingCodeTest, AFreshCodeGivesItsInvitation) {
    const HostPair pair = HostPair::create("ws://127.0.0.1:9/signal", "Desk", std::nullopt, kNow);
    // Read one second after creation, the code must give back an invitation equal to the one it
    // was made from. Plain ws passes here because the server is on loopback.
    EXPECT_EQ(invitationFromPairingCode(pair.invitation.pairingCode(), kNow + 1), pair.invitation);
}

TEST(PhonePairingCodeTest, RefusesWhatIsNotAValidFreshCode) {
    const HostPair pair = HostPair::create("ws://127.0.0.1:9/signal", "Desk", std::nullopt, kNow);
    const std::string code = pair.invitation.pairingCode();
    // Both copies start from the valid invitation, so their codes are refused for the changed
    // fields alone.
    PairInvitation lasting = pair.invitation;
    lasting.version = 1;
    lasting.expires = PairInvitation::distantFuture;
    PairInvitation remote = pair.invitation;
    remote.server = "ws://example.org/signal";
    // Only the expired row moves the clock, to one second past the offer's lifetime. The others
    // are read at kNow, so age can't be what refuses them.
    const struct {
        const char* what;
        std::string code;
        double now;
    } cases[] = {
        {"no prefix", code.substr(PairInvitation::pairingCodePrefix.size()), kNow},
        {"not Base64", "quillbox:@@@@", kNow},
        {"not JSON", "quillbox:" + base64Encode(asBytes(std::string_view("{not json"))), kNow},
        {"JSON of another shape", "quillbox:" + base64Encode(asBytes(std::string_view(R"({"version":2})"))), kNow},
        {"expired", code, kNow + PairInvitation::offerLifetime + 1},
        {"a lasting trust, not an offer", lasting.pairingCode(), kNow},
        {"plain ws to another machine", remote.pairingCode(), kNow},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(invitationFromPairingCode(c.code, c.now), RemoteError) << c.what;
    }
}

}  // namespace
}  // namespace morlane::phone
