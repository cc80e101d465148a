/*
 * Renders the counters and flags of a link proof as one line of text for diagnostics.
 */
#include "RemoteShared/Signaling/LocalLink/LocalProofStage.hpp"

namespace morlane {

std::string LocalProofStage::summary() const {
    auto yesNo = [](bool b) { return b ? std::string("yes") : std::string("no"); };
    std::string out;
    out += "monitor=" + std::string(monitorReady ? "ready" : "no") + "(" + monitorVerdict + ")";
    out += "; peer=" + std::string(peerSet ? "set" : "no");
    out += "; route=" + routeState + " ready=" + yesNo(routeReady) + " path=" + yesNo(routePathSeen) + "(" +
           routeVerdict + ")";
    out += "; challenges=" + std::to_string(challengesSent) + " sendErrors=" + std::to_string(sendErrors);
    // The errno is shown only after a send has failed, as in "sendErrors=2(errno 65)"; before that
    // the field holds no result of a send.
    if (sendErrors >= 1) out += "(errno " + std::to_string(lastSendErrno) + ")";
    out += "; received=" + std::to_string(packetsReceived) + " early=" + std::to_string(packetsBeforeGates) +
           " rejected=[";
    bool first = true;
    // Walking the fixed list prints the reasons in the order of the checks and skips those without
    // an entry. Counts of 3 for ttl and 1 for hmac give "rejected=[ttl=3 hmac=1]", and an empty
    // map gives "rejected=[]".
    for (auto r : kAllLocalProbeRejections) {
        auto it = rejections.find(r);
        if (it == rejections.end()) continue;
        if (!first) out += " ";
        first = false;
        out += std::string(rawValue(r)) + "=" + std::to_string(it->second);
    }
    out += "] lastTTL=" + (lastTTL ? std::to_string(*lastTTL) : std::string("none"));
    out += "; responses=" + std::to_string(responsesSent) + " proven=" + yesNo(proven);
    if (invalidatedBy) out += "; invalidated=" + *invalidatedBy;
    if (localNetworkDenied) out += "; localNetwork=denied";
    return out;
}

}  // namespace morlane
