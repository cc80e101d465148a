// Control send and intake, and causal input ordering.

#include <algorithm>
#include <cmath>

#include "Foundation/Uuid.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"

namespace morlane {

namespace {

// Sends and receives control packets for one session, ties input to an agreed causal context, and
// renews the relay lease. Outgoing actions enter at sendControl, where pointer moves may be held
// back for a short while, and leave through transmit, which numbers them. Incoming packets enter
// at deliverControlPacket, which checks session and sequence before handing them to receiveCausal
// or to the plain callbacks. The nonce, anchor and epoch in causalContext_ decide whether causal
// input still applies; announce replaces that context and tells the peer. Renewal is a separate
// timer loop driven by renewalPlan_.
constexpr auto kMoveFlushTick = std::chrono::milliseconds(8);
// Upper bound on holding a move while the channel stays backlogged. It is only tested on flush
// ticks, so a move held when the timer starts fails the test at 8, 16, 24 and 32 ms and goes out
// on the tick at about 40 ms.
constexpr double kMoveHoldSeconds = 1.0 / 30.0;
constexpr double kPresentationLimitSeconds = 2.0;

bool isPointerMotion(std::string_view action) { return action == "move" || action == "moveTo"; }

}  // namespace

// Actions that may ride on a barrier envelope. Pointer moves are left out on purpose of the
// lookup: receiveCausal refuses a barrier that carries "move" or "moveTo", and callers that mean
// input of either sort test isPointerMotion as well.
const std::set<std::string, std::less<>>& RemoteCoordinator::causalSemantics() {
    static const std::set<std::string, std::less<>> names{"click",  "double", "right",  "middle", "auxClick", "dragDown",
                                                          "dragUp", "holdRenew", "scroll", "text", "key", "release"};
    return names;
}

// ---- send ----

bool RemoteCoordinator::controlBacklogged() const { return media_ && media_->controlBacklogged(); }

// Returns false when the action was refused or when sending it ended the session. True can also
// mean that a move is merely held in the coalescer and will be sent by a later flush tick.
bool RemoteCoordinator::sendControl(const RemoteAction& action) {
    if (resettingSession_) return false;
    if (!connected_ || session_.empty()) {
        // A held move belongs to the connection that is gone, so it is dropped here and cannot
        // surface in the next session.
        moveCoalescer_.pending.reset();
        moveCoalescer_.pendingEnvelope.reset();
        controlNotConnectedRefusals_ += 1;
        // Logs refusals 1, 2 and 3 and then each fiftieth (50, 100, ...), so a caller that keeps
        // sending while disconnected does not flood the log.
        if (controlNotConnectedRefusals_ < 4 || controlNotConnectedRefusals_ % 50 == 0) {
            inputLog().error("{} send refused: not connected ({}) count={}",
                             {pub("host"), pub(action.action), pub(std::to_string(controlNotConnectedRefusals_))});
        }
        return false;
    }
    try {
        action.validate();
    } catch (const std::exception&) {
        connectionLost("Connection lost. Tap Connect to try again.");
        return false;
    }
    // With merging off the action can go straight out, but not while an earlier move is still
    // held: that case goes through the coalescer too, so the held move is taken into account
    // first.
    if (!mergePointerMoves_ && !moveCoalescer_.pending) return transmit(action, std::nullopt);

    const std::vector<RemoteAction> now = moveCoalescer_.offer(action, controlBacklogged(), uptimeNow());
    const std::int64_t merged = moveCoalescer_.merged;
    // The count is handed over once and zeroed, so the media statistics get only the merges made
    // since the last call.
    moveCoalescer_.merged = 0;
    if (media_ && merged > 0) media_->addCoalescedMoves(merged);
    if (moveCoalescer_.pending) scheduleMoveFlush();
    for (const auto& next : now) {
        // A failed transmit has already ended the session, so the rest of the batch is abandoned.
        if (!transmit(next, std::nullopt)) return false;
    }
    return true;
}

void RemoteCoordinator::scheduleMoveFlush() {
    // One timer serves all held moves. Arming again on each new move would keep pushing the flush
    // back during steady motion.
    if (moveFlush_.isValid()) return;
    moveFlush_ = after(kMoveFlushTick, [](RemoteCoordinator& self) { self.moveFlushTick(); });
}

void RemoteCoordinator::moveFlushTick() {
    // The timer has fired, so its handle is cleared first; otherwise scheduleMoveFlush would take
    // it for a running timer and not arm another.
    moveFlush_ = TimerHandle();
    if (!connected_ || session_.empty()) {
        moveCoalescer_.pending.reset();
        moveCoalescer_.pendingEnvelope.reset();
        return;
    }
    if (!moveCoalescer_.pending) return;
    if (!controlBacklogged() || uptimeNow() - moveCoalescer_.pendingSince >= kMoveHoldSeconds) {
        if (auto held = moveCoalescer_.takePending()) transmit(*held, std::nullopt);
        return;
    }
    moveFlush_ = after(kMoveFlushTick, [](RemoteCoordinator& self) { self.moveFlushTick(); });
}

// Numbers, encodes and sends one packet. Plain actions and causal envelopes share the sentControl_
// counter, because the receiving check in deliverControlPacket expects a single rising sequence.
// On failure it ends the session itself, which is why sendEnvelope can ignore the result.
bool RemoteCoordinator::transmit(const RemoteAction& action, const std::optional<InputCausalEnvelope>& input) {
    sentControl_ += 1;
    ControlPacket packet;
    packet.version = ControlPacket::currentVersion;
    packet.session = session_;
    packet.sequence = sentControl_;
    packet.action = action;
    packet.input = input;
    std::string encoded;
    try {
        encoded = packet.encode();
    } catch (const std::exception&) {
        connectionLost("Connection lost. Tap Connect to try again.");
        return false;
    }
    if (media_ && media_->sendControl(toBytes(encoded))) return true;
    inputLog().error("{} control send failed ({}); ending session", {pub("host"), pub(action.action)});
    peerDisconnected();
    return false;
}

// ---- intake ----

void RemoteCoordinator::deliverControlPacket(const ControlPacket& packet) {
    if (packet.version != ControlPacket::currentVersion || packet.session != session_ || packet.sequence <= receivedControl_) {
        throw RemoteError::stale();
    }
    packet.action.validate();
    if (packet.action.action == "sessionEnd" && packet.input) throw RemoteError::invalidMessage();
    // Advanced only after validation, but before dispatch, so a packet that throws further down
    // has still used up its number.
    receivedControl_ = packet.sequence;
    if (packet.input) {
        receiveCausal(packet, false);
        return;
    }
    const bool inputAction = causalSemantics().contains(packet.action.action) || isPointerMotion(packet.action.action);
    // Once a causal context exists, input without an envelope is refused, since it could not be
    // ordered against the anchor and epoch. Other actions still pass.
    if (causalContext_ && inputAction) throw RemoteError::stale();
    recordPhoneInputArrival(packet);
    if (onControlAction) {
        onControlAction(packet.action);
        return;
    }
    // The JSON form is a fallback, used only when no typed onControlAction handler is installed.
    if (onControl) onControl(toBytes(writeJson(packet.action.toJson(), JsonForm::plain)));
}

// Reports timing for input packets and for envelopes that carry motion segments. It works only
// while a message is being delivered, because pointerMessage and controlMessage set
// currentControlArrivalMs_ just for that time.
void RemoteCoordinator::recordPhoneInputArrival(const ControlPacket& packet) {
    const bool inputAction = causalSemantics().contains(packet.action.action) || isPointerMotion(packet.action.action);
    const bool carriesMotion = packet.input && !packet.input->segments.empty();
    if (!inputAction && !carriesMotion) return;
    if (!currentControlArrivalMs_ || !packet.inputTiming || !media_) return;
    media_->phoneInputArrived(*packet.inputTiming, *currentControlArrivalMs_);
}

std::string RemoteCoordinator::inputSummary() const {
    std::string rejected;
    for (const auto& [reason, count] : controlRejected_) {  // std::map: keys ascending
        if (!rejected.empty()) rejected += ' ';
        rejected += reason + "=" + std::to_string(count);
    }
    std::string line = media_ ? media_->controlChannelSummary() : "no media";
    line += " notConnected=" + std::to_string(controlNotConnectedRefusals_) + " rejected=[" + rejected + "]";
    return line;
}

// Gives the latest time up to which presentation is allowed, or nothing when a condition for it is
// not met. The limit is 2 seconds, cut short by an expiring route policy: for at = 100, a policy
// with 60 s left gives 102 and one with 0.5 s left gives 100.5. Local-only and legacy private
// routes skip the expiry check.
std::optional<double> RemoteCoordinator::presentationDeadline(double at) const {
    if (stopped_ || !connected_ || !media_ || !cipher_ || !proofReceived_ || !guardState_ || !routeAuthorized()) {
        return std::nullopt;
    }
    const bool localPolicy = routePolicy_ && routePolicy_->access == ServerRoutePolicy::Access::local;
    // A local route needs the media path itself to be authorized as local, beyond the general
    // route check above.
    if ((localOnly_ || localPolicy) && !media_->localPathAuthorized()) return std::nullopt;
    double limit = kPresentationLimitSeconds;
    if (!localOnly_ && !allowLegacyPrivateRoute_) {
        if (!routePolicy_) return std::nullopt;
        const double left = routePolicy_->expiresAt - unixNow();
        if (left <= 0) return std::nullopt;
        limit = std::min(limit, left);
    }
    return at + limit;
}

// ---- causal input ----

std::string RemoteCoordinator::newAnchor() {
    std::string text = Uuid::random().lowercaseString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

void RemoteCoordinator::clearReliableCheckpoint() {
    reliableMotionOrdinal_.reset();
    reliableCheckpointRetransmits_ = 0;
    cancel(reliableCheckpointRetransmit_);
}

InputCausalEnvelope RemoteCoordinator::contextEnvelope(const std::string& kind, const std::string& anchor,
                                                       std::uint64_t epoch, std::uint64_t applied) const {
    InputCausalEnvelope envelope;
    envelope.version = causalContext_ ? causalContext_->version : 1;
    envelope.kind = kind;
    envelope.nonce = causalContext_ ? causalContext_->nonce : std::string();
    envelope.anchor = anchor;
    envelope.epoch = epoch;
    envelope.applied = applied;
    return envelope;
}

// Envelopes travel on a heartbeat action. Its epoch is copied from the envelope because
// receiveCausal rejects a packet whose two epochs differ.
void RemoteCoordinator::sendEnvelope(const InputCausalEnvelope& envelope) {
    RemoteAction carrier;
    carrier.action = "heartbeat";
    carrier.epoch = envelope.epoch;
    transmit(carrier, envelope);
}

// Replaces the context and restarts the motion replay check, so that sequences seen under the old
// anchor do not affect the new one. The local callback runs before the peer is told, so the local
// side is already switched when input for the new context arrives.
void RemoteCoordinator::announce(InputCausalEnvelope context) {
    causalContext_ = context;
    motionReplay_ = InputMotionReplay();
    if (onCausalContext) onCausalContext(context);
    sendEnvelope(context);
}

// Handles an envelope from the pointer channel (motion true) or the control channel (motion
// false). Malformed envelopes throw on both. Motion for an outdated context is dropped quietly,
// whereas most mismatches on the control channel throw and so end the session.
void RemoteCoordinator::receiveCausal(const ControlPacket& packet, bool motion) {
    if (!packet.input) throw RemoteError::invalidMessage();
    const InputCausalEnvelope& envelope = *packet.input;
    envelope.validate();
    if (envelope.epoch != packet.action.epoch) throw RemoteError::invalidMessage();
    const bool heartbeat = packet.action.action == "heartbeat";
    const bool sameNonce = causalContext_ && causalContext_->nonce == envelope.nonce;

    if (motion) {
        if (envelope.kind != "motion" || !heartbeat) return;
        if (!sameNonce || causalContext_->anchor != envelope.anchor || causalContext_->epoch != envelope.epoch) return;
        // Motion has its own replay check because it bypasses deliverControlPacket and leaves
        // receivedControl_ untouched.
        if (!motionReplay_.accepts(packet.sequence)) return;
        recordPhoneInputArrival(packet);
        if (onCausalInput) onCausalInput(envelope, std::nullopt);
        return;
    }

    const std::string& kind = envelope.kind;
    if (kind == "offer") {
        // An epoch of 0 means setHostInputEpoch has not yet supplied one, so there is nothing to
        // accept the offer with.
        if (!allowsCausalInput_ || !peerFeatures_.contains("input.causal.1") || hostInputEpoch_ == 0 || !heartbeat) {
            throw RemoteError::stale();
        }
        // A repeated offer with the current nonce is ignored; accepting it again would reset the
        // replay state in mid-session.
        if (sameNonce) return;
        InputCausalEnvelope accept;
        accept.version = 1;
        accept.kind = "accept";
        accept.nonce = envelope.nonce;
        accept.anchor = hostInputAnchor_;
        accept.epoch = hostInputEpoch_;
        causalContext_ = accept;
        motionReplay_ = InputMotionReplay();
        if (onCausalContext) onCausalContext(accept);
        if (media_) media_->openPointerChannel();
        sendEnvelope(accept);
    } else if (kind == "accept" || kind == "anchor") {
        // Both kinds are replies that this side sends, so they are not valid as input here.
        throw RemoteError::stale();
    } else if (kind == "ack") {
        return;
    } else if (kind == "rebase") {
        if (!sameNonce || !heartbeat) throw RemoteError::stale();
        // True means a fresh anchor has already been announced. Otherwise the peer asked from an
        // older anchor or epoch and is sent the current one instead.
        if (recoverCausalInput(envelope)) return;
        sendEnvelope(contextEnvelope("anchor", causalContext_->anchor, causalContext_->epoch));
    } else if (kind == "barrier") {
        if (!sameNonce) throw RemoteError::stale();
        if (!heartbeat && !causalSemantics().contains(packet.action.action)) throw RemoteError::stale();
        if (envelope.epoch == causalContext_->epoch && envelope.anchor == causalContext_->anchor) {
            recordPhoneInputArrival(packet);
            if (onCausalInput) onCausalInput(envelope, heartbeat ? std::nullopt : std::optional<RemoteAction>(packet.action));
            return;
        }
        // Input made under an older anchor or epoch is reported as rejected rather than applied,
        // and the session goes on. The peer is sent the current anchor so that it can catch up.
        // The context is tested again because the callback may have cleared it.
        if (onCausalRejected) onCausalRejected(packet.action);
        if (causalContext_) sendEnvelope(contextEnvelope("anchor", causalContext_->anchor, causalContext_->epoch));
    } else if (kind == "motion") {
        throw RemoteError::invalidMessage();
    }
}

// The epoch and anchor are stored even before a context exists, because a later offer is accepted
// with them. With a context in place the change is announced at once, which invalidates input made
// for the old epoch.
void RemoteCoordinator::setHostInputEpoch(std::uint64_t epoch) {
    if (epoch == hostInputEpoch_) return;
    hostInputEpoch_ = epoch;
    hostInputAnchor_ = newAnchor();
    if (!causalContext_) return;
    announce(contextEnvelope("anchor", hostInputAnchor_, epoch));
}

void RemoteCoordinator::rebaseCausalInput() {
    if (!causalContext_) return;
    hostInputAnchor_ = newAnchor();
    announce(contextEnvelope("anchor", hostInputAnchor_, causalContext_->epoch));
}

bool RemoteCoordinator::recoverCausalInput(const InputCausalEnvelope& envelope) {
    if (!connected_ || !causalContext_) return false;
    if (envelope.nonce != causalContext_->nonce || envelope.anchor != causalContext_->anchor ||
        envelope.epoch != causalContext_->epoch) {
        return false;
    }
    // The recovery callback may itself change the context, for example through setHostInputEpoch.
    // The copy reveals that, and the function then returns false instead of rotating the anchor a
    // second time.
    const InputCausalEnvelope before = *causalContext_;
    if (onCausalRecovery) onCausalRecovery();
    if (!causalContext_ || causalContext_->nonce != before.nonce || causalContext_->anchor != before.anchor ||
        causalContext_->epoch != before.epoch) {
        return false;
    }
    rebaseCausalInput();
    return true;
}

void RemoteCoordinator::acknowledgeCausalInput(const InputCausalEnvelope& envelope, std::uint64_t applied) {
    // An acknowledgement for input from a replaced context is dropped, as its applied count would
    // be read against the wrong anchor.
    if (!causalContext_ || envelope.nonce != causalContext_->nonce || envelope.anchor != causalContext_->anchor ||
        envelope.epoch != causalContext_->epoch) {
        return;
    }
    sendEnvelope(contextEnvelope("ack", causalContext_->anchor, causalContext_->epoch, applied));
}

// ---- lease renewal ----

void RemoteCoordinator::cancelRenewal() {
    cancel(renewalTask_);
    renewalPlan_.reset();
}

void RemoteCoordinator::beginRenewal(const std::optional<RenewalOffer>& offer) {
    cancelRenewal();
    if (!offer || offer->version != 1 || !std::isfinite(offer->renewAfterSeconds) || offer->renewAfterSeconds <= 0) return;
    renewalPlan_ = RenewalPlan(*offer, renewalScheduler_->now());
    scheduleRenewal();
}

void RemoteCoordinator::scheduleRenewal() {
    cancel(renewalTask_);
    if (!renewalPlan_) return;
    double delay = renewalPlan_->nextAttemptAt - renewalScheduler_->now();
    // Written as a negation so that NaN, like an overdue time, becomes 0 and the attempt runs at
    // once.
    if (!(delay >= 0)) delay = 0;
    std::weak_ptr<int> life = life_;
    renewalTask_ = renewalScheduler_->sleep(delay, [this, life] {
        if (life.expired()) return;
        renewalTask_ = TimerHandle();
        sendRenewal();
    });
}

void RemoteCoordinator::sendRenewal() {
    if (!renewalPlan_ || stopped_) return;
    renewalPlan_->attemptStarted(renewalScheduler_->now());
    // The next attempt is armed before this one is sent, so a reply that never comes cannot stop
    // the loop. receiveRenewal replaces that timer when an answer arrives.
    scheduleRenewal();
    RelayMessage renew;
    renew.type = "renew";
    (localOnly_ ? static_cast<SignalingTransport&>(*localRelay_) : *cloudRelay_).send(renew);
}

void RemoteCoordinator::receiveRenewal(const RelayMessage& message) {
    if (!renewalPlan_ || !message.renewAfterSeconds || !std::isfinite(*message.renewAfterSeconds)) return;
    const double now = renewalScheduler_->now();
    if (message.servers) {
        const auto& list = *message.servers;
        // A server list must hold at most 8 servers with at most 8 URLs each and include a relay.
        // A list of 9 makes the whole reply count as a failed attempt, and its lease times are
        // ignored too.
        bool fits = list.size() <= 8 && mediaEngine_->hasRelay(list);
        for (const auto& server : list) fits = fits && server.urls.size() <= 8;
        if (!fits) {
            renewalPlan_->attemptFailed(now);
            scheduleRenewal();
            return;
        }
    }
    renewalPlan_->nextAttemptAt = now + RenewalPlan::clampedDelay(*message.renewAfterSeconds);
    // A reply without a usable lease time leaves the previous end in place. Credential times are
    // read only when servers came along, since they describe those servers.
    if (auto lease = RenewalPlan::endsAt(now, message.leaseSeconds)) renewalPlan_->leaseEndsAt = lease;
    if (message.servers) {
        if (auto credentials = RenewalPlan::endsAt(now, message.credentialSeconds)) renewalPlan_->credentialsEndAt = credentials;
    }
    renewalPlan_->failures = 0;
    renewalPlan_->attemptOutstanding = false;
    if (message.servers) applyRefreshedServers(*message.servers);
    scheduleRenewal();
}

void RemoteCoordinator::applyRefreshedServers(const std::vector<ICEServerConfiguration>& servers) {
    // Kept even when no media exists yet, because finishMedia builds its configuration from this
    // list.
    servers_ = servers;
    publish(Published::hasRelay, hasRelay_, true);
    if (!media_) return;
    if (!media_->updateICEServers(servers)) return;
    // ICE is restarted only when the connection runs over a relay or must do so. A direct route
    // does not depend on the new credentials and is left undisturbed.
    if (connected_ && (media_->forceRelay() || media_->lastRoute() == "Relay")) media_->restartICE();
}

}  // namespace morlane
