// Protected messages with the phone: sealing, numbering, the replay window, the session
// hand-shake, and the enrollment and owner approval of a first pairing.

#include <algorithm>

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/PhoneIdentity.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"

namespace morlane {

namespace {

// Bounds pendingMediaSignals_. With 64 signals already held, the next one is refused as an invalid
// message instead of growing the queue.
constexpr std::size_t kMaxHeldMediaSignals = 64;
// Used when an unpaired phone's proof must wait for the owner. The enrollment path works out its
// own wait from the invitation's expiry.
constexpr auto kApprovalWait = std::chrono::seconds(60);

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Bytes jsonBytes(const Json& json) { return toBytes(writeJson(json, JsonForm::plain)); }

}  // namespace

std::string RemoteCoordinator::freshSession() { return hexText::random(); }

// Handshake messages carry sequence 0 and leave sequence_ alone. Others take the next number, so
// the first numbered one carries 1, and a number spent on a failed seal is not given back.
// Failures end in fail() and not in an exception, which is why callers with more to do test
// stopped_ afterwards.
void RemoteCoordinator::send(const std::string& kind, const std::optional<Bytes>& body, bool handshake) {
    if (!cipher_) {
        fail("Pairing is not ready");
        return;
    }
    std::uint64_t number = 0;
    if (!handshake) number = ++sequence_;
    ProtectedMessage message;
    message.version = 1;
    message.kind = kind;
    message.request = request_;
    message.session = session_;
    message.sequence = number;
    message.body = body;
    std::string sealed;
    try {
        sealed = cipher_->seal(message, SignalCipher::hostRole);
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    RelayMessage relay;
    relay.type = "signal";
    relay.payload = std::move(sealed);
    (localOnly_ ? static_cast<SignalingTransport&>(*localRelay_) : *cloudRelay_).send(relay);
}

// True means the peer has already been disconnected and the caller must return at once. Couch mode
// passes without the blocker being asked.
bool RemoteCoordinator::shareBlocked() {
    if (peerRequestedMode_ == SessionMode::couch || !shareBlocker) return false;
    const std::optional<MacShareBlocker> blocker = shareBlocker();
    if (!blocker) return false;
    if (const std::optional<MacShareBlocker> told = blocker->told(peerFeatures_)) {
        std::optional<Bytes> body;
        try {
            body = jsonBytes(MacShareBlocker::Refusal{*told}.toJson());
        } catch (const std::exception&) {
            // A refusal that can't be encoded is left unsent, but the peer is still disconnected
            // below.
            body.reset();
        }
        if (body) send("unavailable", body, false);
    }
    peerDisconnected();
    return true;
}

// receiveSignal hands over each opened message. The usual order is request, proof, acceptedAck,
// then media, with localEndpoint allowed once the guard exists and a local route holds. Stale
// errors thrown here make the message vanish silently, while other errors cost the peer its
// connection.
void RemoteCoordinator::receiveProtected(const ProtectedMessage& message) {
    // Matched by prefix, so an unknown kind such as "enrollmentX" also goes there and ends as
    // stale, not as an invalid message.
    if (startsWith(message.kind, "enrollment")) {
        receiveEnrollment(message);
        return;
    }
    if (message.kind == "request") {
        if (!hostPair_ || !hostPair_->paired) throw RemoteError::pairingUpgradeRequired();
        // A request is taken only while none is in progress. It can't know a session yet, so it
        // must name none and carry number 0.
        if (!request_.empty() || !message.session.empty() || message.sequence != 0) throw RemoteError::stale();
        request_ = message.request;
        session_ = freshSession();
        // The guard is bound to this request and session and starts at 0, the number used by
        // handshake messages, which don't pass through it.
        guardState_ = SessionReplayGuard{request_, session_, 0};
        // Both values must be in place before the proof arrives, because shareBlocked() reads them
        // then.
        peerFeatures_ = MacShareBlocker::Handshake::featuresIn(message.body);
        peerRequestedMode_ = MacShareBlocker::Handshake::requestedModeIn(message.body);
        send("challenge", std::nullopt, true);
        // The send may have failed and stopped the coordinator, in which case no timeout should be
        // armed.
        if (stopped_) return;
        setTimeout();
        return;
    }
    if (message.kind == "proof") {
        // The empty-session test matters before any request: request_ and session_ are then empty,
        // and a proof with two empty fields would match them. proofReceived_ lets a proof count
        // once.
        if (message.request != request_ || message.session != session_ || session_.empty() || message.sequence != 0 ||
            proofReceived_) {
            throw RemoteError::stale();
        }
        proofReceived_ = true;
        if (shareBlocked()) return;
        if (!hostPair_ || !hostPair_->paired) {
            publish(Published::awaitingApproval, awaitingApproval_, true);
            setStatus("Approve this phone on your Mac");
            setTimeout(kApprovalWait);
            return;
        }
        acceptSession();
        return;
    }

    // No guard exists until a request or an enrollment request has been taken, so numbered
    // messages before that are stale. Past this point the guard sees request, session and number
    // before any body is decoded.
    if (!guardState_) throw RemoteError::stale();
    guardState_->accept(message.request, message.session, message.sequence);

    if (message.kind == "localEndpoint") {
        if (!localRouteEpoch() || !message.body) throw RemoteError::invalidMessage();
        const LocalProbeEndpoint endpoint = LocalProbeEndpoint::decode(toString(*message.body));
        // One endpoint is kept per handshake, and a second is stale. It is stored even when no
        // proof exists yet, since it may arrive before the acceptedAck that starts the proof.
        if (pendingLocalEndpoint_) throw RemoteError::stale();
        pendingLocalEndpoint_ = endpoint;
        localProofLog().info("peer endpoint received; proof exists={}", {pub(localLinkProof_ ? "true" : "false")});
        if (localLinkProof_) localLinkProof_->setPeer(endpoint);
    } else if (message.kind == "acceptedAck") {
        // The acknowledgement is valid only after the proof, once the owner's approval is no
        // longer pending, and before media exists, so a repeat can't start media twice.
        if (!proofReceived_ || media_ || awaitingApproval_) throw RemoteError::stale();
        recordPeerName(PhoneIdentity::decode(message.body));
        // The mode named here replaces the one taken from the request.
        peerRequestedMode_ = SessionModeRequest::modeFromAcceptedAckBody(message.body);
        // Checked again because the route may have expired since the handshake began, for instance
        // during the approval wait.
        if (!routeAuthorized()) {
            sessionFailed("The connection route is no longer authorized.");
            return;
        }
        // Only a local route has an epoch to prove. Without one, media starts straight away with
        // no proven link.
        const std::optional<std::string> epoch = localRouteEpoch();
        if (epoch && invitation_) {
            beginLocalProof(invitation_->room, *epoch);
        } else {
            finishMedia(std::nullopt);
        }
    } else if (message.kind == "media") {
        if (!message.body) throw RemoteError::invalidMessage();
        const MediaSignal signal = MediaSignal::fromJson(parseJson(toString(*message.body)));
        // Signals go straight to running media. While the local proof is still open they are held
        // in arrival order, and with neither media nor proof they are invalid.
        if (media_) {
            media_->receive(signal);
        } else if (localLinkProof_ && pendingMediaSignals_.size() < kMaxHeldMediaSignals) {
            sessionLog().info("media {} held until the local proof finishes", {pub(signal.kind)});
            pendingMediaSignals_.push_back(signal);
        } else {
            throw RemoteError::invalidMessage();
        }
    } else {
        throw RemoteError::invalidMessage();
    }
}

// ---- enrollment ----

void RemoteCoordinator::receiveEnrollment(const ProtectedMessage& message) {
    if (message.sequence != 0) throw RemoteError::stale();
    if (message.kind == "enrollmentRequest") {
        if (!request_.empty() || !message.session.empty()) throw RemoteError::stale();
        if (!hostPair_ || hostPair_->paired || hostPair_->invitation.version != 2) throw RemoteError::stale();
        // The checks down to the making of the ephemeral can throw, and they come before the first
        // field is written. A bad request therefore leaves request_ empty and a later one can
        // still be accepted.
        hostPair_->invitation.validate(wallNow(), true);
        const auto request = PairEnrollment::decode<PairEnrollment::Request>(message.body);
        PairEnrollment::validate(request);
        PairEnrollment::Ephemeral ephemeral = PairEnrollment::Ephemeral::make();

        request_ = message.request;
        session_ = freshSession();
        guardState_ = SessionReplayGuard{request_, session_, 0};
        // The reveal must be read before the ephemeral is moved away on the next line. Request,
        // challenge and ephemeral are all kept because the proof step derives its keys from them.
        const PairEnrollment::Challenge challenge{2, ephemeral.reveal};
        enrollmentEphemeral_ = std::move(ephemeral);
        enrollmentRequest_ = request;
        enrollmentChallenge_ = challenge;

        // The handshake part is encoded back to bytes so the same two parsers serve this path and
        // the plain request.
        const Bytes handshake = PairEnrollment::encoded(request.handshake);
        peerFeatures_ = MacShareBlocker::Handshake::featuresIn(handshake);
        peerRequestedMode_ = MacShareBlocker::Handshake::requestedModeIn(handshake);
        send("enrollmentChallenge", PairEnrollment::encoded(challenge), true);
        if (stopped_) return;
        setTimeout();
        return;
    }
    if (message.kind == "enrollmentProof") {
        if (message.request.empty() || message.request != request_ || message.session.empty() ||
            message.session != session_ || proofReceived_) {
            throw RemoteError::stale();
        }
        if (!hostPair_ || hostPair_->paired || !enrollmentEphemeral_ || !enrollmentRequest_ || !enrollmentChallenge_) {
            throw RemoteError::stale();
        }
        const auto proof = PairEnrollment::decode<PairEnrollment::Proof>(message.body);
        // Both sides' contributions go into the keys along with the invitation, request and
        // session. A confirmation that doesn't match throws before any member has changed.
        PairEnrollment::Keys keys =
            PairEnrollment::derive(hostPair_->invitation, request_, session_, *enrollmentRequest_, *enrollmentChallenge_,
                                   proof.reveal, *enrollmentEphemeral_, true, wallNow());
        if (!keys.confirms(proof.confirmation, PairEnrollment::phoneRole)) throw RemoteError::invalidMessage();
        enrollmentKeys_ = keys;
        // Dropping the ephemeral means no second proof can derive keys from it.
        enrollmentEphemeral_.reset();
        proofReceived_ = true;
        // The cipher is replaced before anything else is sent, so a share refusal, enrollmentReady
        // and all later messages are sealed with the new session key.
        cipher_.emplace(keys.sessionKey, hostPair_->invitation.room);
        if (shareBlocked()) return;
        publish(Published::pendingPairingPhoneName, pendingPairingPhoneName_, enrollmentRequest_->phoneName);
        publish(Published::pairingComparisonCode, pairingComparisonCode_, std::optional<std::string>(keys.comparisonCode));
        publish(Published::awaitingApproval, awaitingApproval_, true);
        send("enrollmentReady", keys.confirmation(PairEnrollment::hostRole), true);
        if (stopped_) return;
        setStatus("Compare the codes, then allow this phone on your Mac");
        // The wait never outlives the invitation: 25 s left gives 25 s, 200 s left gives 60 s, and
        // an expired one gives 0.
        const double left = std::clamp(hostPair_->invitation.expires - wallNow(), 0.0, 60.0);
        setTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)));
        return;
    }
    throw RemoteError::stale();
}

// The running session is stopped before the pair changes. The new pair is validated and saved
// before it reaches hostPair_, so a failed save throws with the old pair still in memory, though
// the session is already down.
PairInvitation RemoteCoordinator::createPair(const std::string& server, const std::string& name) {
    if (defaults_.boolValue(disableComparisonEnrollmentKey).value_or(false)) throw RemoteError::pairingUpgradeRequired();
    stop();
    std::optional<HostIdentityRecord> identity;
    if (hostIdentityStore_) identity = hostIdentityStore_->loadOrCreate();
    HostPair pair = HostPair::create(server, name, identity, wallNow());
    pair.invitation.validate(wallNow(), true);
    store_->save(pair);
    hostPair_ = pair;
    invitation_ = pair.invitation;
    publish(Published::peerName, peerName_, std::optional<std::string>());
    return pair.invitation;
}

void RemoteCoordinator::approve() {
    // Expiry is tested again at the moment of approval, because the invitation can run out while
    // the owner compares codes.
    const bool live = invitation_ && invitation_->expires > wallNow();
    if (awaitingApproval_ && proofReceived_ && enrollmentKeys_ && pairingComparisonCode_ && hostPair_ && live) {
        // Must be cleared before the session is accepted, since acceptedAck is refused as stale
        // while approval is pending.
        publish(Published::awaitingApproval, awaitingApproval_, false);
        acceptSession();
        return;
    }
    fail("Pairing expired. Create a fresh code.");
}

void RemoteCoordinator::decline() {
    // Sent ahead of fail(), and only when enrollment keys exist, so that the phone learns of the
    // refusal.
    if (awaitingApproval_ && enrollmentKeys_) send("enrollmentDeclined", std::nullopt, true);
    fail("Pairing was declined on the Mac. Create a fresh code.");
}

namespace {

// Builds a short code for the failed stage: "delete:" with keychain status -5 gives "delete:-5",
// and any other error gives "delete:failed".
std::string removalDetail(const char* stage, const std::exception& error) {
    if (const auto* remote = dynamic_cast<const RemoteError*>(&error); remote && remote->kind() == RemoteError::Kind::keychain) {
        return std::string(stage) + std::to_string(remote->status());
    }
    return std::string(stage) + "failed";
}

}  // namespace

// Deletes the stored pair, reads the store back to confirm it is gone, and only then forgets the
// pair in memory. After a failed delete or check the session is stopped, but hostPair_ and
// invitation_ remain, so removal can be tried again.
bool RemoteCoordinator::revoke(const std::optional<PairInvitation>& expectedInvitation) {
    pairingRemovalFailure_.reset();
    // The caller's choice must match both memory and the store, as either may have changed since
    // it was made. A mismatch returns before the session is stopped.
    if (expectedInvitation) {
        if (!invitation_ || *invitation_ != *expectedInvitation) {
            setStatus("Selected Mac changed. Choose the Mac to forget again.");
            return false;
        }
        std::optional<PairInvitation> stored;
        try {
            stored = store_->read<PairInvitation>();
        } catch (const std::exception& error) {
            setStatus(error.what());
            return false;
        }
        if (!stored || *stored != *expectedInvitation) {
            setStatus("Selected Mac changed. Choose the Mac to forget again.");
            return false;
        }
    }
    stop();
    try {
        store_->deleteRecord();
    } catch (const std::exception& error) {
        pairingRemovalFailure_ = removalDetail("delete:", error);
        setStatus(error.what());
        return false;
    }
    std::optional<HostPair> remaining;
    try {
        remaining = store_->read<HostPair>();
    } catch (const std::exception& error) {
        pairingRemovalFailure_ = removalDetail("verify:", error);
        setStatus(error.what());
        return false;
    }
    if (remaining) {
        pairingRemovalFailure_ = "verify:record-remains";
        setStatus("Pairing could not be removed. Try removing it again.");
        return false;
    }
    hostPair_.reset();
    invitation_.reset();
    publish(Published::peerName, peerName_, std::optional<std::string>());
    setStatus("Pairing removed. Old credentials no longer work.");
    return true;
}

void RemoteCoordinator::recordPeerName(const std::optional<std::string>& name) {
    if (!name || !hostPair_ || !hostPair_->paired || hostPair_->phoneName == name) return;
    // Works on a copy so that hostPair_ changes only after a successful save. The published name
    // changes either way.
    HostPair copy = *hostPair_;
    copy.phoneName = name;
    try {
        store_->save(copy);
        hostPair_ = copy;
    } catch (const std::exception&) {
        // The stored name stays; the session goes on.
    }
    publish(Published::peerName, peerName_, name);
}

void RemoteCoordinator::cancelEnrollment() {
    // The host never scans an invitation: nothing to restore, nothing to clear.
}

}  // namespace morlane
