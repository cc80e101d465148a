#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane {

struct PairInvitation;
struct LocalOwnerChallenge;

// What the session coordinator drives: the cloud client and the LAN transport both are one.
//
// Every transport promises:
//  - onMessage runs on the main loop for each message received while connected, in arrival
//    order; the transport does not interpret `type`.
//  - onClose runs on the main loop when the connection ends on the transport's own account,
//    after it has cleared its connection state and set lastCloseReason(); never for close().
//  - connect() first ends any previous connection silently; a failure that prevents
//    connecting is thrown (RemoteError) before any message flows.
//  - send() queues and returns at once; a transport that cannot send ends the connection and
//    reports it through onClose.
//  - close() ends the connection at the owner's request and drops queued messages.
//  - checkLiveness() asks for proof soon that the connection still works (a no-op for a
//    transport without probes).
//  - lastCloseReason() keeps the short reason of the last loss until the next loss.
class SignalingTransport {
public:
    virtual ~SignalingTransport() = default;

    std::function<void(const RelayMessage&)> onMessage;
    std::function<void()> onClose;

    // A present hostToken registers as the host; features are the feature words to announce.
    virtual void connect(const PairInvitation& invitation, const std::optional<std::string>& hostToken,
                         const std::vector<std::string>& features) = 0;
    virtual void send(const RelayMessage& message) = 0;
    virtual void close() = 0;
    virtual void checkLiveness() = 0;
    virtual const std::optional<std::string>& lastCloseReason() const = 0;
};

// A LAN transport that also reports each peer that passed owner admission.
class OwnerLocalSignalingTransport : public SignalingTransport {
public:
    std::function<void(const LocalOwnerChallenge&)> onAuthenticatedLocalSignaling;
};

}  // namespace morlane
