/*
 * Drives the phone's side of one exchange with a computer, either enrolling from a pairing code or
 * opening a session, as callbacks on the main executor. pair() and session() prepare their side
 * and call connect(). Relay messages then enter through received(), which sends a single opening
 * request once the computer is online and passes opened signals to enrollmentStep() or
 * sessionStep(). Whether enrollment_ is set picks the path, so it must be settled before
 * connect(). An accepted session starts media and, on the local route, a link proof built on a
 * second queue. Finishes go through end(), where done_ lets just the first reason count.
 */
#include "tools/phone/PhoneRun.hpp"

#include "Foundation/Clock.hpp"
#include "Platform/Net/QtLocalStreamNetwork.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"

namespace morlane::phone {

// The code is a fixed prefix followed by base64 of the invitation's JSON. A wrong prefix, bad
// base64 and unreadable JSON all surface as the same invalidPairing error.
PairInvitation invitationFromPairingCode(const std::string& code, double now) {
    const std::string_view prefix = PairInvitation::pairingCodePrefix;
    if (code.rfind(prefix, 0) != 0) throw RemoteError::invalidPairing();
    const auto bytes = base64Decode(std::string_view(code).substr(prefix.size()));
    if (!bytes) throw RemoteError::invalidPairing();
    PairInvitation invitation;
    try {
        invitation = PairInvitation::fromJson(parseJson(toString(*bytes)));
    } catch (const std::exception&) {
        throw RemoteError::invalidPairing();
    }
    // Kept outside the try, so a validation error reaches the caller as it is instead of being
    // turned into invalidPairing.
    invitation.validate(now, true);
    return invitation;
}

PhoneRun::PhoneRun(Executor& main, EventPrinter& printer, PhoneTrustFile& trust, Options options)
    : main_(main), printer_(printer), trust_(trust), options_(std::move(options)) {}

// Tears down without printing or calling finished. The timers go first because their callbacks use
// this object.
PhoneRun::~PhoneRun() {
    proofTimeout_.cancel();
    sessionTimeout_.cancel();
    if (proof_) proof_->close();
    if (media_) media_->close();
    if (client_) client_->close();
}

// enrollment_ is filled before connect(), which reads it: an enrollment uses the relay client even
// when the lan option is set.
void PhoneRun::pair(const PairInvitation& invitation) {
    enrollment_.emplace(invitation, options_.phoneName);
    connect(invitation);
}

void PhoneRun::connect(const PairInvitation& invitation) {
    if (options_.lan && !enrollment_) {
        // The computer's advertised service, found over mDNS; its admission challenge carries the
        // epoch of the local route.
        auto local = std::make_shared<LocalSignalingTransport>(defaults_, main_, Clock::system(),
                                                               QtLocalStreamNetwork::shared());
        local->onAuthenticatedLocalSignaling = [this](const LocalOwnerChallenge& challenge) {
            // A set localEpoch_ is what later marks the session as local; without it sessionStep()
            // starts no proof and ignores the computer's endpoint.
            localEpoch_ = challenge.epoch;
            printer_.print("status", {{"status", "owner admitted"}, {"route", route()}});
        };
        client_ = local;
    } else {
        client_ = std::make_shared<SignalingClient>(main_, Clock::system(), SignalingKeepalive::Timing::host(),
                                                    options_.trustedCertificates);
    }
    // Both handlers are in place before connect(), so no early message or close is missed.
    client_->onMessage = [this](const RelayMessage& message) { received(message); };
    client_->onClose = [this] { end(1, client_->lastCloseReason().value_or("signalling closed")); };
    Json connecting{{"status", "connecting"}, {"computer", invitation.name}};
    if (options_.lan && !enrollment_) connecting["service"] = invitation.localServiceName.value_or("");
    printer_.print("status", connecting);
    client_->connect(invitation, std::nullopt, {});
}

void PhoneRun::session(const PhoneHostTrust& host) {
    // Kept beyond the connection because beginLocalProof() needs its room and key.
    invitation_ = host.invitation;
    side_.emplace(host.invitation);
    side_->request = hexText::random();
    connect(host.invitation);
}

void PhoneRun::received(const RelayMessage& message) {
    if (done_) return;
    if (message.type == "error") {
        end(1, "relay error " + message.code.value_or("unknown"));
        return;
    }
    if (message.type == "peer") {
        // A peer message without an online field counts as offline.
        const bool online = message.online.value_or(false);
        printer_.print("status", {{"status", online ? "computer online" : "computer offline"}});
        if (!online) {
            // Offline matters only after our request went out. Offline then online just waits and
            // sends the request; online then offline ends the run with status 1.
            if (requested_) end(1, "computer left");
            return;
        }
        // A repeated online notice must not send a second request into an exchange already under
        // way.
        if (requested_) return;
        requested_ = true;
        if (enrollment_) {
            client_->send(enrollment_->requestMessage());
        } else {
            MacShareBlocker::Handshake handshake;
            handshake.mode = options_.mode;
            // Long-term-reference acknowledgements, exact frame timing and automatic clipboard sync.
            handshake.features = options_.features.value_or(
                std::vector<std::string>{"video.ltr.1", "video.timing.1", "clipboard.sync.1"});
            client_->send(side_->message("request", toBytes(writeJson(handshake.toJson(), JsonForm::plain)), 0));
        }
        return;
    }
    if (message.type != "signal") return;
    try {
        if (enrollment_) {
            enrollmentStep(enrollment_->side.open(message));
        } else {
            sessionStep(side_->open(message));
        }
    } catch (const std::exception& error) {
        // A message that does not open under our key is not from our computer: ignore it.
        printer_.print("ignored", {{"reason", error.what()}});
    }
}

void PhoneRun::enrollmentStep(const ProtectedMessage& message) {
    PhoneEnrollmentRun& run = *enrollment_;
    // run.keys is the state marker here: empty until the challenge is taken, required for the
    // ready and accepted messages. A second challenge therefore falls through to the final print
    // and changes nothing.
    if (message.kind == "enrollmentChallenge" && !run.keys) {
        run.challenged(message, Clock::system().wallDate());
        printer_.print("comparison", {{"code", run.keys->comparisonCode}});
        // The proof is built before useSessionKey(), so it does not go out under the key that call
        // switches to. Keep this order.
        client_->send(run.proofMessage());
        run.useSessionKey();
        return;
    }
    if (message.kind == "enrollmentReady" && run.keys) {
        // A missing body is treated like a confirmation that does not match.
        if (!message.body || !run.keys->confirms(*message.body, PairEnrollment::hostRole)) {
            end(1, "the computer's confirmation does not match");
            return;
        }
        printer_.print("status", {{"status", "awaiting approval"}});
        return;
    }
    if (message.kind == "accepted" && run.keys) {
        const PairInvitation trust = PairInvitation::fromJson(parseJson(toString(message.body.value_or(Bytes{}))));
        // Both the key and the token must equal the ones derived during enrollment, and the
        // validity check follows. Only then is the trust stored, so a rejected one never reaches
        // the trust file.
        if (trust.key != run.keys->trustKey || trust.token != run.keys->trustToken) {
            end(1, "the computer's trust does not match the enrollment");
            return;
        }
        trust.validate(Clock::system().wallDate(), false);
        trust_.remember(trust);
        printer_.print("paired", {{"computer", trust.name}});
        end(0, "paired");
        return;
    }
    if (message.kind == "enrollmentDeclined") {
        end(1, "declined");
        return;
    }
    printer_.print("signal", {{"kind", message.kind}});
}

void PhoneRun::sessionStep(const ProtectedMessage& message) {
    // An empty session id means no challenge has been taken yet. The first challenge fixes the id
    // before the proof is made from the same side_.
    if (message.kind == "challenge" && side_->session.empty()) {
        side_->session = message.session;
        client_->send(side_->message("proof", std::nullopt, 0));
        return;
    }
    if (message.kind == "accepted") {
        printer_.print("status", {{"status", "accepted"}, {"session", side_->session}, {"route", route()}});
        client_->send(side_->message("acceptedAck", toBytes(writeJson(Json{{"name", options_.phoneName}, {"mode", options_.mode}}))));
        // An unset frame count does not equal 0, so it goes on to media. An explicit 0 ends here
        // with success, and 5 ends at the fifth picture.
        if (options_.frames == 0) {
            end(0, "accepted");
            return;
        }
        startMedia();
        // The time limit runs from acceptance, not from connecting, and reaching it counts as
        // success (status 0).
        if (options_.seconds) {
            const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*options_.seconds));
            sessionTimeout_ = main_.postAfter(after, [this] { end(0, "seconds elapsed"); });
        }
        // On the local route the computer starts the media only over a proven one-hop link.
        if (localEpoch_) beginLocalProof();
        return;
    }
    if (message.kind == "localEndpoint" && localEpoch_) {
        localEndpoint(LocalProbeEndpoint::decode(toString(message.body.value_or(Bytes{}))));
        return;
    }
    if (message.kind == "media") {
        const MediaSignal signal = MediaSignal::fromJson(parseJson(toString(message.body.value_or(Bytes{}))));
        // Media signals that come before acceptance are dropped, since media_ does not exist yet.
        if (media_) media_->receive(signal);
        return;
    }
    if (message.kind == "unavailable") {
        end(1, "unavailable");
        return;
    }
    printer_.print("signal", {{"kind", message.kind}});
}

void PhoneRun::startMedia() {
    media_ = std::make_unique<PhoneMedia>(main_, printer_, options_.media, side_->session);
    media_->onSignal = [this](const MediaSignal& signal) {
        if (done_) return;
        client_->send(side_->message("media", toBytes(writeJson(signal.toJson(), JsonForm::plain))));
    };
    media_->onFrame = [this](std::int64_t count) {
        // end() closes media_ but does not destroy it, because this call comes from inside one of
        // its own callbacks.
        if (options_.frames && count >= *options_.frames) end(0, "frames received");
    };
    media_->onEnded = [this](const std::string& word) { end(1, "media " + word); };
}

void PhoneRun::beginLocalProof() {
    if (proof_ || !side_ || !invitation_ || !localEpoch_) return;
    const LocalProofBuilder builder = linkProofBuilder(main_);
    // The weak pointer expires with this object. The worker gets copies of the room, epoch,
    // session and key, so it never reads those members off the main thread.
    std::weak_ptr<int> life = life_;
    // Finding the interface may block for a moment: not on the main thread.
    proofQueue_.post([this, life, builder, room = invitation_->room, epoch = *localEpoch_, session = side_->session,
                      key = invitation_->key] {
        std::shared_ptr<SessionLocalProof> proof = builder(room, epoch, session, key);
        main_.post([this, life, proof] {
            if (life.expired()) {
                // With the run gone nobody else will close the new proof, so it is closed here.
                if (proof) proof->close();
                return;
            }
            localProofReady(proof);
        });
    });
}

void PhoneRun::localProofReady(std::shared_ptr<SessionLocalProof> proof) {
    // The run may have ended while the interface was being looked up.
    if (done_) {
        if (proof) proof->close();
        return;
    }
    if (!proof) {
        end(1, "no directly attached Wi-Fi or Ethernet link");
        return;
    }
    proof_ = proof;
    proof->onProven = [this](const ProvenLocalLink& link) {
        if (done_) return;
        proofTimeout_.cancel();
        printer_.print("proof", {{"state", "proven"},
                                 {"localAddress", link.localAddress},
                                 {"peerAddress", link.peerAddress},
                                 {"stages", proof_->stageSummary()}});
    };
    proof->onInvalidated = [this] { end(1, "the local network changed"); };
    proof->onLocalNetworkDenied = [this] { end(1, "local network access is off"); };
    std::weak_ptr<int> life = life_;
    // The timeout starts once the proof exists, so the time spent finding the interface is not
    // counted.
    proofTimeout_ = main_.postAfter(options_.localProofTimeout, [this, life] {
        if (life.expired() || done_) return;
        printer_.print("proof", {{"state", "timed out"}, {"stages", proof_->stageSummary()}});
        end(1, "the local link was not proven");
    });
    // The computer's endpoint may have arrived while the proof was still being built; it is handed
    // over after the callbacks are set, so a quick result is not lost.
    if (pendingEndpoint_) proof->setPeer(*pendingEndpoint_);
    client_->send(side_->message("localEndpoint", toBytes(writeJson(proof->endpoint().toJson(), JsonForm::plain))));
}

void PhoneRun::localEndpoint(const LocalProbeEndpoint& endpoint) {
    // The computer's first endpoint of the session counts.
    if (pendingEndpoint_) return;
    // Stored even when the proof already exists, since this value is also what makes later
    // endpoints be ignored.
    pendingEndpoint_ = endpoint;
    if (proof_) proof_->setPeer(endpoint);
}

// Until media starts, steps collect in the options that startMedia() passes on; afterwards they go
// straight to the running media, so script order is kept.
void PhoneRun::appendScript(PhoneMedia::ScriptStep step) {
    if (media_) {
        media_->appendScript(std::move(step));
    } else {
        options_.media.script.push_back(std::move(step));
    }
}

void PhoneRun::end(int status, const std::string& reason) {
    if (done_) return;
    // Set before anything is closed: a close that calls back into end() then returns at once
    // instead of reporting a second reason.
    done_ = true;
    proofTimeout_.cancel();
    sessionTimeout_.cancel();
    if (proof_) proof_->close();
    if (media_) media_->close();
    printer_.print("ended", {{"reason", reason}, {"status", status}});
    // Posted because end() may be running inside a callback of client_, which should return before
    // the client is closed. finished comes last, and nothing here touches the object after it.
    main_.post([this, status] {
        if (client_) client_->close();
        if (finished) finished(status);
    });
}

}  // namespace morlane::phone
