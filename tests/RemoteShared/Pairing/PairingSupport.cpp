/*
 * Builds the fixed invitation that pairing tests share. The ID, token and key fields are each
 * filled with a different digit or byte, so two swapped fields show up in a comparison.
 */
#include "PairingSupport.hpp"

namespace morlane::testing {

std::string hex64(char c) { return std::string(64, c); }

PairInvitation sampleInvitation() {
    PairInvitation invitation;
    invitation.version = 2;
    invitation.server = "wss://relay.example.net/signal";
    invitation.room = hex64('1');
    invitation.token = hex64('2');
    invitation.key = Bytes(32, 0x33);
    invitation.expires = kNow + 120;
    invitation.name = "Studio";
    invitation.durableHostID = hex64('4');
    invitation.ownerPairID = hex64('5');
    invitation.localServiceName = "morlane-" + std::string(32, '6');
    return invitation;
}

}  // namespace morlane::testing
