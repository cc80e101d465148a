// The local link proof phase, media start and the media session's events.

#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"

namespace morlane {

namespace {

// Proves a direct local link where one is needed, starts the media session, and routes its events
// back into the coordinator. beginLocalProof builds the proof off the main thread, proofPrepared
// installs it and sends the local endpoint, and a proven link leads to finishMedia. From then on
// mediaState follows the connection, while pointerMessage and controlMessage decode incoming
// packets and pass them to the control intake. Results and callbacks can arrive after a session
// was replaced, so they are checked against the current session, proof or media object before they
// act.
constexpr std::size_t kMaxControlMessageBytes = 16384;
constexpr const char* kInvalidControl = "Invalid control message. Session ended safely.";
constexpr const char* kInvalidPointer = "Invalid pointer checkpoint. Session ended safely.";

std::string errorText(const std::exception& error) {
    if (const auto* remote = dynamic_cast<const RemoteError*>(&error)) return RemoteError::name(remote->kind());
    return error.what();
}

}  // namespace

// ---- local link proof ----

void RemoteCoordinator::beginLocalProof(const std::string& room, const std::string& epoch) {
    if (localProofPreparation_.isValid() || localLinkProof_) return;
    if (!invitation_ || session_.empty()) {
        sessionFailed("Local link proof could not start.");
        return;
    }
    const Bytes key = invitation_->key;
    const LocalProofBuilder builder = localProofBuilder_;
    const Uuid identity = Uuid::random();
    // Identifies this preparation. A result that comes back after a newer one has started no
    // longer matches and is discarded in proofPrepared.
    localProofPreparationID_ = identity;
    const std::string session = session_;

    // The preparation is live until its result is taken or the session reset cancels it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    localProofPreparation_ = TimerHandle(cancelled);
    std::weak_ptr<int> life = life_;
    Executor& main = main_;
    proofQueue_.post([this, life, cancelled, builder, room, epoch, session, key, identity, &main] {
        // Without a builder the result is null, which proofPrepared reports in the same way as a
        // missing link.
        std::shared_ptr<SessionLocalProof> proof = builder ? builder(room, epoch, session, key) : nullptr;
        main.post([this, life, cancelled, proof, session, identity, epoch] {
            // Expiry of life means the coordinator is gone, so it is tested before any member is
            // touched. A proof that nobody will take must be closed here.
            if (life.expired() || cancelled->load()) {
                if (proof) proof->close();
                return;
            }
            proofPrepared(proof, session, identity, epoch);
        });
    });
}

void RemoteCoordinator::proofPrepared(std::shared_ptr<SessionLocalProof> proof, const std::string& session,
                                      const Uuid& identity, const std::string& epoch) {
    // The session, the preparation or the route epoch may have changed while the builder ran. A
    // late proof is closed without failing the session that is now current.
    if (stopped_ || session_ != session || localProofPreparationID_ != identity || localRouteEpoch() != epoch) {
        if (proof) proof->close();
        return;
    }
    localProofPreparation_ = TimerHandle();
    if (!proof) {
        publish(Published::localProofSummary, localProofSummary_,
                std::optional<std::string>("not started: no single directly attached Wi-Fi or Ethernet path"));
        sessionFailed("No directly attached Wi-Fi or Ethernet link is available.");
        return;
    }
    localLinkProof_ = proof;
    publish(Published::localProofSummary, localProofSummary_, std::optional<std::string>());

    std::weak_ptr<int> life = life_;
    // The proof is held weakly because it stores these callbacks; a strong reference would form a
    // cycle and keep it alive. The helper yields the proof only while it is still the installed
    // one, so events from a replaced proof are ignored.
    std::weak_ptr<SessionLocalProof> weakProof = proof;
    auto current = [this, life, weakProof]() -> std::shared_ptr<SessionLocalProof> {
        if (life.expired()) return nullptr;
        auto strong = weakProof.lock();
        return strong && strong == localLinkProof_ ? strong : nullptr;
    };
    proof->onInvalidated = [this, current] {
        if (!current()) return;
        sessionFailed("The local network changed. Reconnect to verify the route again.");
    };
    proof->onLocalNetworkDenied = [this, current] {
        auto strong = current();
        if (!strong) return;
        publish(Published::localProofSummary, localProofSummary_, std::optional<std::string>(strong->stageSummary()));
        sessionFailed("Local Network access is off for Morlane.");
    };
    proof->onProven = [this, current, epoch](const ProvenLocalLink& link) {
        auto strong = current();
        if (!strong || localRouteEpoch() != epoch) return;
        // The timeout is cancelled before media starts, or it could later fail a session whose
        // link was already proven.
        cancel(localProofTimeout_);
        publish(Published::localProofSummary, localProofSummary_, std::optional<std::string>(strong->stageSummary()));
        finishMedia(link);
    };
    localProofTimeout_ = after(config_.localProofTimeout, [current, session, epoch](RemoteCoordinator& self) {
        auto strong = current();
        if (!strong || self.session_ != session || self.localRouteEpoch() != epoch) return;
        self.localProofTimeout_ = TimerHandle();
        localProofLog().error("timed out after 8 s: {}", {pub(strong->stageSummary())});
        self.sessionFailed(strong->isLocalNetworkDenied() ? "Local Network access is off for Morlane."
                                                          : "The devices could not verify a directly attached local link.");
    });
    // The peer's endpoint can arrive before the local proof is ready and is then parked. It is
    // applied only now that the callbacks are in place, so an early result is not lost.
    if (pendingLocalEndpoint_) {
        localProofLog().info("applying peer endpoint received before the proof existed", {});
        proof->setPeer(*pendingLocalEndpoint_);
    }
    std::optional<Bytes> body;
    try {
        body = toBytes(writeJson(proof->endpoint().toJson(), JsonForm::plain));
    } catch (const std::exception&) {
        sessionFailed("Local link proof could not start.");
        return;
    }
    send("localEndpoint", body, false);
}

// ---- media start ----

void RemoteCoordinator::finishMedia(const std::optional<ProvenLocalLink>& localLink) {
    if (stopped_ || media_) return;
    const SessionMediaEngine::RelayDecision decision = mediaEngine_->decide(servers_, relayPolicy_, forceRelay_);
    const bool proceed = decision.kind == SessionMediaEngine::RelayDecision::Kind::proceed;
    const std::string written = proceed ? std::string("proceed(forceRelay: ") + (decision.forceRelay ? "true" : "false") + ")"
                                        : std::string("relayRequiredUnavailable(serverRequired: ") +
                                              (decision.serverRequired ? "true" : "false") + ")";
    sessionLog().info("media start: relay decision={} policy={} hasRelay={} localLink={} access={}",
                      {pub(written), pub(relayPolicy_.value_or("nil")),
                       pub(mediaEngine_->hasRelay(servers_) ? "true" : "false"), pub(localLink ? "true" : "false"),
                       pub(routePolicy_ ? std::string(ServerRoutePolicy::rawValue(routePolicy_->access)) : "nil")});
    // When a relay is required but not available the session fails here, before a media object is
    // created. The text depends on whether the server or the local setting demanded the relay.
    if (!proceed) {
        sessionFailed(decision.serverRequired ? "The connection service requires a relay, but none was provided."
                                              : "Relay-only test requires a configured TURN service.");
        return;
    }
    SessionMediaConfiguration configuration;
    configuration.isHost = true;
    configuration.servers = servers_;
    configuration.forceRelay = decision.forceRelay;
    configuration.nativeDesktopCodecs = true;
    configuration.localLink = localLink;
    configuration.fileChannel = true;
    // Optional video features are switched on only if the peer announced them.
    configuration.videoLTR = peerFeatures_.contains("video.ltr.1");
    configuration.textClarity = peerFeatures_.contains("video.clarity.1");
    std::shared_ptr<SessionMedia> media = mediaEngine_->create(configuration);
    if (!media) {
        peerDisconnected();
        return;
    }
    // Stored before the callbacks are installed and the offer is made, because each callback
    // compares its own media object with media_ and would otherwise discard early events.
    media_ = media;
    presentationTrackID_ = Uuid::random();

    // The file callbacks run on the media engine's thread and only forward.
    if (fileReceive) media->onFileMessage = fileReceive;
    if (fileWake) media->onFileBufferedAmountChange = fileWake;

    std::weak_ptr<int> life = life_;
    std::weak_ptr<SessionMedia> weakMedia = media;
    // Tells whether the event comes from the media object now in use. The weak reference keeps the
    // callbacks from holding their own media object alive.
    auto current = [this, life, weakMedia]() -> bool {
        if (life.expired()) return false;
        auto strong = weakMedia.lock();
        return strong && strong == media_;
    };
    // The state handler goes in before the offer: a failure reported while the offer is made
    // must end the session at once, not at the hand-shake time-out.
    media->onState = [this, current](const std::string& word) {
        // The test runs inside the posted task, not before it, because the session may be replaced
        // while the task waits.
        onMain([current, word](RemoteCoordinator& self) {
            if (current()) self.mediaState(word);
        });
    };
    media->onDiagnostics = [this, current](const std::string& text) {
        onMain([current, text](RemoteCoordinator& self) {
            if (current()) self.publish(Published::diagnostics, self.diagnostics_, text);
        });
    };
    media->onSignal = [this, current](const MediaSignal& signal) {
        onMain([current, signal](RemoteCoordinator& self) {
            if (!current()) return;
            std::optional<Bytes> body;
            try {
                body = toBytes(writeJson(signal.toJson(), JsonForm::plain));
            } catch (const std::exception&) {
                // A signal that cannot be encoded is dropped without ending the session.
                return;
            }
            self.send("media", body, false);
        });
    };
    // Pointer and control messages are handled in place rather than posted through onMain, and
    // their handlers read the arrival details from the media object at that point.
    media->onPointerMessage = [this, current](const Bytes& bytes) {
        if (current()) pointerMessage(bytes);
    };
    media->onControl = [this, current](const Bytes& bytes) {
        if (current()) controlMessage(bytes);
    };

    media->offer();
    if (media_ != media) return;  // the offer's failure already ended the session

    // Signals received before media existed are replayed in their original order. The list is
    // moved out and cleared first, since a moved-from vector has no guaranteed content, and the
    // loop stops as soon as one of them causes the session to end.
    std::vector<MediaSignal> held = std::move(pendingMediaSignals_);
    pendingMediaSignals_.clear();
    for (const auto& signal : held) {
        if (media_ != media) return;
        media->receive(signal);
    }
}

void RemoteCoordinator::mediaState(const std::string& word) {
    setStatus(word);
    if (word == "connected") {
        // A repeated "connected" must not run onAuthenticated a second time.
        if (connected_) return;
        // The connected flag is set before onAuthenticated runs, so that a control action sent
        // from that callback is not refused by sendControl.
        publish(Published::connected, connected_, true);
        retryCount_ = 0;
        setReconnecting(false);
        cancel(timeout_);
        if (onAuthenticated) onAuthenticated();
        return;
    }
    // Checked before the general failure below, so that a rejected certificate gets its own
    // message instead of being treated as a lost peer.
    if (word == "failed" && media_ && media_->dtlsRejected()) {
        sessionLog().error("media DTLS rejected the peer certificate; ending session", {});
        sessionFailed("Secure connection failed. Reconnect or pair again on your Mac.");
        return;
    }
    if (word == "failed" || word == "disconnected" || word == "closed") {
        sessionLog().error("media state {}; ending session", {pub(word)});
        peerDisconnected();
    }
}

void RemoteCoordinator::pointerMessage(const Bytes& bytes) {
    currentControlArrivalMs_ = media_->pointerArrivalMs();
    try {
        const ControlPacket packet = ControlPacket::decode(toString(bytes));
        // A packet from another session or version is ignored, as it may simply be late. One that
        // cannot be decoded or validated ends the session.
        if (packet.version == ControlPacket::currentVersion && packet.session == session_) {
            packet.action.validate();
            receiveCausal(packet, true);
        }
    } catch (const std::exception&) {
        currentControlArrivalMs_.reset();
        sessionFailed(kInvalidPointer);
        return;
    }
    currentControlArrivalMs_.reset();
}

void RemoteCoordinator::controlMessage(const Bytes& bytes) {
    const ControlArrival arrival = media_->controlArrival();
    // A message of exactly 16384 bytes is still decoded; one byte more is dropped unread, and the
    // session continues.
    if (bytes.size() > kMaxControlMessageBytes) return;
    ControlPacket packet;
    try {
        packet = ControlPacket::decode(toString(bytes));
    } catch (const std::exception& error) {
        rejectControl(error.what());
        return;
    }
    // The same test as in deliverControlPacket, made here first so that the log can show both
    // sequence numbers.
    if (packet.version != ControlPacket::currentVersion || packet.session != session_ || packet.sequence <= receivedControl_) {
        controlRejected_["stale"] += 1;
        inputLog().error("control rejected: stale version/session/sequence (seq {} after {})",
                         {pub(std::to_string(packet.sequence)), pub(std::to_string(receivedControl_))});
        rejectControl(RemoteError::name(RemoteError::Kind::stale));
        return;
    }
    // These three values describe only the message being delivered. They are cleared after both
    // success and failure, so later work cannot be credited with this arrival.
    currentControlArrivalMs_ = arrival.lastControlArrivalMs;
    controlArrivedFrames_ = arrival.lastControlArrivedFrames;
    controlArrivedAt_ = arrival.lastControlArrivedAt;
    std::optional<std::string> failure;
    try {
        deliverControlPacket(packet);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    currentControlArrivalMs_.reset();
    controlArrivedFrames_.reset();
    controlArrivedAt_.reset();
    // The failure is kept until the arrival values are cleared, because rejecting ends the session
    // and its callbacks should not see them.
    if (failure) rejectControl(*failure);
}

void RemoteCoordinator::rejectControl(const std::string& error) {
    controlRejected_["parse-or-validate"] += 1;
    inputLog().error("control rejected: {}; ending session", {pub(error)});
    sessionFailed(kInvalidControl);
}

}  // namespace morlane
