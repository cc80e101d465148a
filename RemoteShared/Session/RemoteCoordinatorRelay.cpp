// Relay messages: transport wiring, the message types, the route policy and guest frames.

#include <cmath>

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"

namespace morlane {

namespace {

constexpr const char* kSecureFailure = "Secure connection failed. Reconnect or pair again on your Mac.";
constexpr std::size_t kMaxIceServers = 8;
constexpr std::size_t kMaxIceURLs = 8;

// A list over either limit is refused whole, not trimmed. Eight servers with eight URLs each pass,
// a ninth of either doesn't, and an empty list fits.
bool iceListFits(const std::vector<ICEServerConfiguration>& servers) {
    if (servers.size() > kMaxIceServers) return false;
    for (const auto& server : servers) {
        if (server.urls.size() > kMaxIceURLs) return false;
    }
    return true;
}

// The local transport has no use for the other types: a "route", "guest" or even "error" message
// arriving there ends the session.
bool allowedOnLocalTransport(const std::string& type) {
    return type == "registered" || type == "ice" || type == "peer" || type == "signal";
}

}  // namespace

// Each wiring draws a new run id, and the callbacks capture it with the current mode. Callbacks
// left over from an earlier run or the other mode then find a mismatch and do nothing, so this has
// to run again whenever the active transport changes.
void RemoteCoordinator::wireSignalingCallbacks() {
    signalingRun_ = Uuid::random();
    const Uuid run = signalingRun_;
    const bool mode = localOnly_;
    std::weak_ptr<int> life = life_;
    SignalingTransport& active = activeTransport();
    active.onMessage = [this, life, run, mode](const RelayMessage& message) {
        // The life token is tested first because the remaining tests read members through `this`,
        // which may be gone by then.
        if (life.expired() || stopped_ || signalingRun_ != run || localOnly_ != mode) return;
        if (mode && !allowedOnLocalTransport(message.type)) {
            sessionFailed("Unexpected local signaling message.");
            return;
        }
        receive(message);
    };
    active.onClose = [this, life, run, mode] {
        if (life.expired() || signalingRun_ != run || localOnly_ != mode) return;
        connectionLost("Connection lost. Tap Connect to try again.");
    };
    // Set on the local relay in both modes. In cloud mode the captured flag turns it into a no-op.
    localRelay_->onAuthenticatedLocalSignaling = [this, life, run, mode](const LocalOwnerChallenge& challenge) {
        if (life.expired() || stopped_ || !mode || !localOnly_ || signalingRun_ != run) return;
        ownerAdmitted(challenge);
    };
}

void RemoteCoordinator::ownerAdmitted(const LocalOwnerChallenge& challenge) {
    if (!invitation_) return;
    // This runs from a transport callback, outside the try block of receive(), so a validation
    // error has to be turned into a session failure here.
    try {
        challenge.validate(*invitation_, wallNow());
    } catch (const std::exception&) {
        sessionFailed("Local owner authentication failed.");
        return;
    }
    // An epoch admits an owner once, and a run has at most one. The set of seen epochs is shared
    // with receiveRoute(), so an epoch used by a cloud route can't be used again here.
    if (ownerLocalEpoch_ || routeEpochsSeen_.contains(challenge.epoch)) {
        sessionFailed("Local owner authentication failed.");
        return;
    }
    ownerLocalEpoch_ = challenge.epoch;
    routeEpochsSeen_.insert(challenge.epoch);
    publish(Published::serviceAccess, serviceAccess_, std::optional<std::string>("local"));
}

// Single entry for relay messages and the place where errors are sorted. A stale error drops the
// message and the session goes on. Any other exception ends the session with one fixed text, so
// its details don't reach the user.
void RemoteCoordinator::receive(const RelayMessage& message) {
    try {
        const std::string& type = message.type;
        if (type == "guest") {
            // Guest frames outside a valid owner context are ignored without an error, so they
            // can't end the phone's session.
            if (message.version != 1 || !guestOwnerContext() || !message.guest) return;
            if (message.guest->operation == "serviceReset") {
                // A reset must also pass the gate for the current policy's epoch. A refused one
                // never reaches onGuest.
                const std::optional<std::string> epoch =
                    routePolicy_ ? std::optional<std::string>(routePolicy_->epoch) : std::nullopt;
                if (!guestResetGate_.accept(*message.guest, epoch)) return;
            }
            if (onGuest) onGuest(*message.guest);
        } else if (type == "route") {
            receiveRoute(message);
        } else if (type == "registered") {
            // A missing feature list counts as no guest service, and guestOwnerContext() then
            // yields nothing.
            guestServiceAvailable_ = message.features && std::find(message.features->begin(), message.features->end(),
                                                                    "guest-v1") != message.features->end();
            setHostRegistered(true);
            setReconnecting(false);
            cancel(timeout_);
            setStatus("Ready for your paired phone");
            resetRetryBudgetAfterStableRegistration();
            beginRenewal(message.renew);
        } else if (type == "renewed") {
            receiveRenewal(message);
        } else if (type == "ice") {
            receiveIce(message);
        } else if (type == "peer") {
            // An online peer only triggers the route check, as the phone opens the handshake
            // itself. A missing flag counts as offline.
            if (message.online.value_or(false)) {
                if (!routeAuthorized()) {
                    sessionFailed("The connection service did not authorize this route. Update Morlane and retry.");
                }
            } else {
                peerDisconnected();
            }
        } else if (type == "signal") {
            receiveSignal(message);
        } else if (type == "error") {
            receiveError(message);
        } else {
            throw RemoteError::invalidMessage();
        }
    } catch (const RemoteError& error) {
        if (error.kind() == RemoteError::Kind::stale) return;
        sessionFailed(kSecureFailure);
    } catch (const std::exception&) {
        sessionFailed(kSecureFailure);
    }
}

void RemoteCoordinator::receiveRoute(const RelayMessage& message) {
    // With no policy held, an epoch seen before is a replay and is dropped. Once a policy is held
    // its epoch may come again, and accept() judges the update against that policy.
    if (!routePolicy_ && routeEpochsSeen_.contains(message.epoch.value_or(""))) throw RemoteError::stale();
    if (!invitation_) throw RemoteError::invalidMessage();
    const std::optional<ServerRoutePolicy> policy =
        ServerRoutePolicy::accept(message, invitation_->room, routePolicy_, unixNow());
    if (!policy) throw RemoteError::invalidMessage();
    // Running media was set up for the old kind of access, so a change ends the session. Without
    // media the new access is simply adopted.
    if (routePolicy_ && routePolicy_->access != policy->access && media_) {
        sessionFailed("Route access changed. Reconnect to verify the new route.");
        return;
    }
    routePolicy_ = policy;
    routeArmed_ = true;
    routeEpochsSeen_.insert(policy->epoch);
    publish(Published::serviceAccess, serviceAccess_,
            std::optional<std::string>(std::string(ServerRoutePolicy::rawValue(policy->access))));
    const double left = policy->expiresAt - unixNow();
    sessionLog().info("route policy access={} expiresIn={}s revision={}",
                      {pub(std::string(ServerRoutePolicy::rawValue(policy->access))),
                       pub(std::to_string(static_cast<std::int64_t>(left))), pub(std::to_string(policy->revision))});
    cancel(routeExpiry_);
    // On the renewal clock, which counts while the machine sleeps: a route that expires during
    // sleep ends the session as the machine wakes, not a whole sleep later.
    std::weak_ptr<int> life = life_;
    // An expiry already past is raised to 0, so the timer is due at once; 1030 against a present
    // time of 1000 waits 30 s. The captured policy is compared when the timer fires, so one left
    // from a replaced policy does nothing.
    routeExpiry_ = renewalScheduler_->sleep(std::max(left, 0.0), [this, life, captured = *policy] {
        if (life.expired() || routePolicy_ != captured) return;
        routeExpiry_ = TimerHandle();
        sessionLog().error("route policy expired", {});
        sessionFailed("Route authorization expired. Reconnect to renew access.");
    });
}

void RemoteCoordinator::receiveIce(const RelayMessage& message) {
    const std::vector<ICEServerConfiguration> list = message.servers.value_or(std::vector<ICEServerConfiguration>{});
    // Both checks come before the first assignment, so a refused message leaves the previous
    // servers and policy in force. A message without servers replaces the list with an empty one.
    if (!iceListFits(list)) throw RemoteError::invalidMessage();
    if (message.policy && *message.policy != "all" && *message.policy != "relay") throw RemoteError::invalidMessage();
    servers_ = list;
    relayPolicy_ = message.policy;
    publish(Published::hasRelay, hasRelay_, mediaEngine_->hasRelay(servers_));
}

// Errors are handled in two layers. A payload that doesn't open is stale and is dropped. One that
// opens but breaks the protocol costs the peer its connection while the host stays registered; if
// the host isn't registered, the error travels on and ends the session.
void RemoteCoordinator::receiveSignal(const RelayMessage& message) {
    if (!cipher_ || !message.payload) throw RemoteError::invalidMessage();
    ProtectedMessage opened;
    try {
        opened = cipher_->open(*message.payload, SignalCipher::clientRole);
    } catch (const std::exception&) {
        throw RemoteError::stale();
    }
    try {
        receiveProtected(opened);
    } catch (const RemoteError& error) {
        // Passed on unchanged so that receive() drops the message and the peer stays connected.
        if (error.kind() == RemoteError::Kind::stale) throw;
        if (hostRegistered_ && !stopped_) {
            peerDisconnected();
            return;
        }
        throw;
    } catch (const std::exception&) {
        if (hostRegistered_ && !stopped_) {
            peerDisconnected();
            return;
        }
        throw;
    }
}

void RemoteCoordinator::receiveError(const RelayMessage& message) {
    // A missing code is shown as "unavailable" and fails like any unlisted code. Only
    // peer_unavailable is ignored, through the stale error.
    const std::string code = message.code.value_or("unavailable");
    if (code == "peer_unavailable") throw RemoteError::stale();
    if (code == "upgrade_required") {
        fail("Update Morlane on both your Mac and phone to connect to this service.");
        return;
    }
    const std::string text = "Connection service: " + code + ". Check the Mac and retry.";
    // The service dropping this connection for another one, or finding one still open, is a
    // lost connection: reconnect with back-off rather than stop sharing until a restart.
    if (code == "already_connected" || code == "replaced") {
        connectionLost(text);
    } else {
        fail(text);
    }
}

// In local mode the admitted owner epoch is the authority. In cloud mode it is an armed policy
// that has not reached its expiry, and the legacy setting decides when there is none. A policy
// expiring exactly now no longer counts.
bool RemoteCoordinator::routeAuthorized() const {
    if (localOnly_) return !stopped_ && ownerLocalEpoch_.has_value();
    if (routeArmed_ && routePolicy_ && routePolicy_->expiresAt > unixNow()) return true;
    return allowLegacyPrivateRoute_;
}

// Having a value here is what makes acceptedAck start a local proof. A route authorized only by
// the legacy setting has no epoch and so goes without one.
std::optional<std::string> RemoteCoordinator::localRouteEpoch() const {
    if (localOnly_) return routeAuthorized() ? ownerLocalEpoch_ : std::nullopt;
    if (routeArmed_ && routePolicy_ && routePolicy_->access == ServerRoutePolicy::Access::local &&
        routePolicy_->expiresAt > unixNow()) {
        return routePolicy_->epoch;
    }
    return std::nullopt;
}

bool RemoteCoordinator::routeIsLocal() const {
    if (localOnly_) return ownerLocalEpoch_.has_value() && !stopped_;
    return routeArmed_ && routePolicy_ && routePolicy_->expiresAt > unixNow() &&
           routePolicy_->access == ServerRoutePolicy::Access::local;
}

// Guests are served only over a live cloud connection with remote access. The session must be 64
// lowercase hex digits, so there is no context before a handshake has set session_. The returned
// expiry is the route's own.
std::optional<RemoteCoordinator::GuestOwnerContext> RemoteCoordinator::guestOwnerContext() const {
    if (!guestServiceAvailable_ || localOnly_ || stopped_ || !connected_ || !routeArmed_ || !routePolicy_) {
        return std::nullopt;
    }
    if (routePolicy_->access != ServerRoutePolicy::Access::remote || routePolicy_->expiresAt <= unixNow()) {
        return std::nullopt;
    }
    if (!hexText::isLowercase(session_, 64)) return std::nullopt;
    return GuestOwnerContext{session_, routePolicy_->expiresAt};
}

bool RemoteCoordinator::sendGuest(const GuestRelayFrame& frame) {
    if (!guestOwnerContext()) return false;
    // Guest frames exist only on SignalingClient. A null relay or another transport fails the cast
    // and the frame is reported as not sent.
    auto* client = dynamic_cast<SignalingClient*>(cloudRelay_.get());
    if (!client) return false;
    RelayMessage message;
    message.type = "guest";
    message.version = 1;
    message.guest = frame;
    return client->sendGuest(message);
}

}  // namespace morlane
