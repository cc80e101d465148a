// Coordinator state, status and the registration life cycle: restore, start, stop, failures,
// reconnect back-off, hand-shake time-out and the session reset.

#include "RemoteShared/Session/RemoteCoordinator.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Foundation/Log.hpp"
#include "Foundation/PlatformWords.hpp"
#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"

namespace morlane {

namespace {

// Passed to the sanitizer as the limit for a close reason, which comes from the transport and is
// not under the coordinator's control.
constexpr std::size_t kCloseReasonLimit = 160;
// The distant past, in seconds since 2001-01-01.
constexpr double kDistantPast = -63114076800.0;

std::string closeReasonForLog(const std::optional<std::string>& reason) {
    if (!reason) return "nil";
    return DiagnosticsSanitizer::clean(*reason, kCloseReasonLimit);
}

}  // namespace

// The executors, the clock and the defaults are kept as references, so they must outlive the
// coordinator; the shared pointers and the proof builder are moved in. Callbacks are wired last,
// once the members they may reach exist.
RemoteCoordinator::RemoteCoordinator(Environment environment, Configuration configuration)
    : main_(environment.main),
      proofQueue_(environment.proofQueue),
      clock_(environment.clock),
      defaults_(environment.defaults),
      config_(configuration),
      store_(std::move(environment.store)),
      hostIdentityStore_(std::move(environment.hostIdentityStore)),
      cloudRelay_(std::move(environment.signaling)),
      localRelay_(std::move(environment.localSignaling)),
      mediaEngine_(std::move(environment.media)),
      renewalScheduler_(std::move(environment.renewalScheduler)),
      localProofBuilder_(std::move(environment.localProofBuilder)) {
    mergePointerMoves_ = StreamTuning::current(&defaults_).mergePointerMoves;
    wireSignalingCallbacks();
}

RemoteCoordinator::RemoteCoordinator(Environment environment)
    : RemoteCoordinator(std::move(environment), Configuration{}) {}

// Destruction closes nothing: the owner stops the coordinator first. Pending tasks find the life
// token gone and do nothing.
RemoteCoordinator::~RemoteCoordinator() = default;

// The text goes through platformText() before it is compared, so the comparison is between two
// shown texts. It has to happen before publish(), which overwrites status_. Observers are told
// even when the text is the same; the log line is written for a real change alone.
void RemoteCoordinator::setStatus(const std::string& text) {
    const std::string shown = platformText(text);
    const bool changed = shown != status_;
    publish(Published::status, status_, shown);
    if (changed) sessionLog().info("{} status: {}", {pub("host"), pub(shown)});
}

// The lambda holds `this` as a plain pointer and the life token weakly. The token expires with the
// object, so the test must come before `this` is used. Destruction and tasks share the main
// executor, which is why the object cannot vanish between the test and the call.
TimerHandle RemoteCoordinator::after(std::chrono::nanoseconds delay, std::function<void(RemoteCoordinator&)> task) {
    std::weak_ptr<int> life = life_;
    return main_.postAfter(delay, [this, life, task = std::move(task)] {
        if (!life.expired()) task(*this);
    });
}

// No handle is returned, so a caller cannot withdraw the task. State may have moved on by the time
// it runs, and the task has to check for itself that it still applies.
void RemoteCoordinator::onMain(std::function<void(RemoteCoordinator&)> task) {
    std::weak_ptr<int> life = life_;
    main_.post([this, life, task = std::move(task)] {
        if (!life.expired()) task(*this);
    });
}

// The handle is replaced as well as cancelled, because isValid() is read elsewhere as "still
// pending", for instance by connectionLost() on retry_.
void RemoteCoordinator::cancel(TimerHandle& handle) {
    handle.cancel();
    handle = TimerHandle();
}

SignalingTransport& RemoteCoordinator::activeTransport() const {
    return localOnly_ ? static_cast<SignalingTransport&>(*localRelay_) : *cloudRelay_;
}

// Version 2 marks an invitation whose enrollment is still open. acceptSession() sets the version
// to 1 and `paired` to true, after which an interruption counts as an ordinary lost session and no
// longer spoils the pairing.
bool RemoteCoordinator::unfinishedPairingShown() const {
    return hostPair_ && !hostPair_->paired && invitation_ && invitation_->version == 2;
}

// The callback runs first, so its handler can still read the route that is ending.
// routeEpochsSeen_ is left alone on purpose: callers that give up the registration clear it
// themselves, while peerDisconnected() keeps it when the host stays registered.
void RemoteCoordinator::dropRoute() {
    cancel(routeExpiry_);
    if (onGuestAuthorityEnded) onGuestAuthorityEnded();
    routePolicy_.reset();
    routeArmed_ = false;
    ownerLocalEpoch_.reset();
}

// A failed read changes the status and nothing else, so a pair already in memory stays in use. An
// empty store is no failure: it clears the pair, the invitation and the peer name. Nothing
// connects until start() is called.
void RemoteCoordinator::restore() {
    std::optional<HostPair> pair;
    try {
        pair = store_->read<HostPair>();
    } catch (const std::exception& error) {
        setStatus(error.what());
        return;
    }
    hostPair_ = pair;
    invitation_ = pair ? std::optional<PairInvitation>(pair->invitation) : std::nullopt;
    publish(Published::peerName, peerName_, pair ? pair->phoneName : std::nullopt);
    setStatus(invitation_ ? "Ready to connect" : "Pair with your Mac to get started");
}

void RemoteCoordinator::setLocalOnly(bool value) {
    if (value == localOnly_) return;
    // Must run before the flag changes: activeTransport() chooses by localOnly_, so a later stop()
    // would close the new transport and leave the old one open.
    stop();
    publish(Published::localOnly, localOnly_, value);
    wireSignalingCallbacks();
    setStatus(value ? "Ready to connect on this local network" : "Ready to connect");
}

// The first two refusals return with nothing but the status changed. From the try block on, an
// exception ends in fail(), so a bad invitation or a refused connect leaves the coordinator
// stopped and is not retried.
void RemoteCoordinator::start(bool resetRetryBudget) {
    if (startAllowed && !startAllowed()) {
        setStatus("Server removal is pending. Retry or cancel removal first.");
        return;
    }
    if (!invitation_) {
        setStatus("Pair with your Mac first");
        return;
    }
    try {
        // A pair that has not finished enrolling needs a version 2 invitation and comparison
        // enrollment switched on; a missing default counts as switched on. A finished pair skips
        // both tests.
        if (hostPair_ && !hostPair_->paired) {
            if (invitation_->version != 2 || defaults_.boolValue(disableComparisonEnrollmentKey).value_or(false)) {
                throw RemoteError::pairingUpgradeRequired();
            }
            invitation_->validate(wallNow(), true);
        } else {
            invitation_->validate(wallNow(), false);
        }
        if (resetRetryBudget) {
            retryCount_ = 0;
            setReconnecting(false);
        }
        stopped_ = false;
        endRequested_ = false;
        // A start by hand replaces a waiting retry; otherwise the timer would fire later and
        // restart a registration that is already running.
        cancel(retry_);
        cancelRenewal();
        resetSession();
        publish(Published::enrollmentPending, enrollmentPending_, false);  // the host scans no invitation
        // resetSession() does not touch cipher_, so it is rebuilt here from the current
        // invitation, whose key acceptSession() may have replaced since the last start.
        cipher_.emplace(invitation_->key, invitation_->room);
        // A phone may come from here on: the media engine readies what its first session needs.
        if (mediaEngine_) mediaEngine_->prepare();
        setStatus("Connecting securely…");
        // A snapshot of what this registration was made with. acceptSession() replaces invitation_
        // but not this copy, so when a newly paired phone leaves, peerDisconnected() sees the
        // difference and reconnects under the new key and token.
        registeredInvitation_ = invitation_;

        dropRoute();
        routeEpochsSeen_.clear();
        publish(Published::serviceAccess, serviceAccess_, std::optional<std::string>());
        guestServiceAvailable_ = false;
        guestResetGate_ = GuestServiceResetGate();

        // With the default configuration the service is offered renew.1, route.1 and guest-v1; a
        // local-only start offers the first two.
        std::vector<std::string> features;
        if (config_.advertisesRenewal) features.push_back("renew.1");
        features.push_back("route.1");
        if (!localOnly_) features.push_back("guest-v1");

        wireSignalingCallbacks();
        if (localOnly_ && (!invitation_->durableHostID || !invitation_->ownerPairID || !invitation_->localServiceName)) {
            throw RemoteError::localPairingRefreshRequired();
        }
        activeTransport().connect(*invitation_, hostPair_ ? std::optional<std::string>(hostPair_->hostToken) : std::nullopt,
                                  features);
        // Armed after resetSession(), which cancels timeout_. If connect() throws, no timer is
        // left behind.
        setTimeout();
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

// stopped_ is set before the transport closes and the session resets, so a callback that re-enters
// connectionLost() returns early and schedules no retry. The pair and the invitation are kept, so
// start() can follow directly.
void RemoteCoordinator::stop() {
    cancelEnrollment();
    stopped_ = true;
    endRequested_ = false;
    cancel(retry_);
    retryCount_ = 0;
    setReconnecting(false);
    dropRoute();
    routeEpochsSeen_.clear();
    cancelRenewal();
    activeTransport().close();
    registeredInvitation_.reset();
    resetSession();
    setStatus("Disconnected");
}

void RemoteCoordinator::requestEnd() {
    if (stopped_) return;
    endRequested_ = true;
}

// The final way out: no retry follows, and the given text stays as the status because it is set
// last, after the reset. Unlike stop(), it leaves retryCount_ as it is; start(true) zeroes it.
void RemoteCoordinator::fail(const std::string& text) {
    if (unfinishedPairingShown()) {
        HostPair expired = *hostPair_;
        expired.invitation.expires = kDistantPast;
        try {
            store_->save(expired);
        } catch (const std::exception&) {
            // The invitation is expired in memory all the same.
        }
        hostPair_ = expired;
        invitation_ = expired.invitation;
    }
    cancelEnrollment();
    sessionLog().error("fail: {}", {pub(platformText(text))});
    stopped_ = true;
    endRequested_ = false;
    cancel(retry_);
    setReconnecting(false);
    cancelRenewal();
    dropRoute();
    routeEpochsSeen_.clear();
    activeTransport().close();
    registeredInvitation_.reset();
    resetSession();
    setStatus(text);
}

// One session's failure need not end sharing. While registered it is handled like the phone
// leaving; without a registration it goes through the reconnect back-off. If the coordinator is
// already stopped there is nothing to keep alive, so the text becomes the final status.
void RemoteCoordinator::sessionFailed(const std::string& text) {
    if (stopped_) {
        fail(text);
        return;
    }
    sessionLog().error("host session ended, sharing continues: {}", {pub(platformText(text))});
    publish(Published::lastSessionFailure, lastSessionFailure_, std::optional<std::string>(platformText(text)));
    if (hostRegistered_) {
        peerDisconnected();
    } else {
        connectionLost(text);
    }
}

void RemoteCoordinator::peerDisconnected() {
    if (unfinishedPairingShown()) {
        fail("Pairing was interrupted. Create a fresh code.");
        return;
    }
    if (endRequested_) {
        sessionLog().info("session ended as requested; stopping", {});
        stop();
        return;
    }
    sessionLog().error("peerDisconnected (connected={})", {pub(connected_ ? "true" : "false")});
    dropRoute();
    // hostRegistered_ is tested before resetSession(), which clears it. The service connection was
    // never closed, so the flag is set again afterwards; observers see it go false and then true.
    // A local-only host does not take this path and reconnects instead.
    if (!localOnly_ && hostRegistered_ && !stopped_ && registeredInvitation_ == invitation_) {
        resetSession();
        setHostRegistered(true);
        setStatus("Ready for your paired phone");
        resetRetryBudgetAfterStableRegistration();
        return;
    }
    connectionLost("Connection lost. Tap Connect to try again.");
}

void RemoteCoordinator::connectionLost(const std::string& finalStatus) {
    sessionLog().error("connectionLost: {} signaling={} stopped={} retry={}",
                       {pub(platformText(finalStatus)), pub(closeReasonForLog(activeTransport().lastCloseReason())),
                        pub(stopped_ ? "true" : "false"), pub(std::to_string(retryCount_))});
    if (stopped_) return;
    if (unfinishedPairingShown()) {
        fail("Pairing was interrupted. Scan a fresh QR to try again.");
        return;
    }
    if (endRequested_) {
        stop();
        return;
    }
    // One loss can be reported more than once. While a retry waits, repeats are ignored, so
    // retryCount_ and the delay grow once per loss.
    if (retry_.isValid()) return;
    if (!config_.retriesIndefinitely) {
        // A bounded budget (the host reconnects without limit): a lost live session may have a
        // budget of its own; when the budget is spent the final status is shown and sharing stops.
        const std::int64_t limit =
            connected_ && config_.sessionLossRetryLimit ? *config_.sessionLossRetryLimit : config_.retryLimit;
        // With a limit of 5, losses one to five find counts 0 to 4 and each schedule a retry; the
        // sixth finds 5 and fails. connected_ has to be read here, before resetSession() clears
        // it.
        if (retryCount_ >= limit) {
            fail(finalStatus);
            return;
        }
    }
    cancelRenewal();
    dropRoute();
    routeEpochsSeen_.clear();
    // Saved before close(), so that it is the reason for this loss and not one caused by closing.
    signalingLossReason_ = activeTransport().lastCloseReason().value_or("connection ended");
    activeTransport().close();
    registeredInvitation_.reset();
    resetSession();
    retryCount_ += 1;
    setReconnecting(true);
    setStatus("Connection interrupted · retrying…");

    // With the default base of 0.5 s, retry 1 waits 0.5 s, retry 2 waits 1 s and retry 7 waits 32
    // s. Retry 8 would wait 64 s and is held to the default maximum of 60 s.
    const std::int64_t exponent = std::min<std::int64_t>(retryCount_ - 1, 32);
    // 0.5 s × 2^32 does not fit; the cap applies long before.
    const double seconds = std::chrono::duration<double>(config_.retryBase).count() * std::ldexp(1.0, static_cast<int>(exponent));
    double capped = seconds;
    if (config_.maximumRetryDelay) capped = std::min(capped, std::chrono::duration<double>(*config_.maximumRetryDelay).count());
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(capped));
    retry_ = after(delay, [](RemoteCoordinator& self) {
        if (self.stopped_) return;
        // Cleared before start(), which can return early without touching retry_; a handle left in
        // place could make connectionLost() ignore the next loss.
        self.retry_ = TimerHandle();
        self.start(false);
    });
}

// Returns the session's state to blank but leaves the pair, cipher, route, retry and transport to
// the callers. The flag stops callbacks and closing objects from re-entering. The first two
// callbacks still see the old session; onEnded runs last and sees the cleared one.
void RemoteCoordinator::resetSession() {
    if (resettingSession_) return;
    resettingSession_ = true;
    if (onGuestAuthorityEnded) onGuestAuthorityEnded();
    if (onPresentationInvalidated) onPresentationInvalidated();
    presentationSessionID_ = Uuid::random();
    presentationTrackID_ = Uuid::random();

    cancel(timeout_);
    cancel(localProofTimeout_);
    cancel(localProofPreparation_);
    localProofPreparationID_.reset();
    // The summary is taken while the proof still exists; after the reset it is the one trace left
    // of how far the proof got.
    if (localLinkProof_) {
        publish(Published::localProofSummary, localProofSummary_, std::optional<std::string>(localLinkProof_->stageSummary()));
        localLinkProof_->close();
        localLinkProof_.reset();
    }
    pendingMediaSignals_.clear();
    pendingLocalEndpoint_.reset();
    cancel(registrationStability_);
    if (media_) {
        // Moved out of the field before closing, so a callback raised by close() finds no current
        // media and cannot act on the one going away.
        std::shared_ptr<SessionMedia> closing = std::move(media_);
        media_.reset();
        closing->close();
    }
    // publish() notifies without comparing, so these tests keep a reset of an idle coordinator
    // from announcing changes that did not happen.
    if (connected_) publish(Published::connected, connected_, false);
    if (awaitingApproval_) publish(Published::awaitingApproval, awaitingApproval_, false);
    if (hostRegistered_) setHostRegistered(false);
    if (diagnostics_ != "Route not measured") publish(Published::diagnostics, diagnostics_, std::string("Route not measured"));

    sentControl_ = 0;
    receivedControl_ = 0;
    moveCoalescer_.pending.reset();
    moveCoalescer_.pendingEnvelope.reset();
    cancel(moveFlush_);

    causalContext_.reset();
    hostInputEpoch_ = 0;
    // The epoch starts again at 0 in each session, so it cannot tell two sessions apart by itself;
    // the anchor is renewed with it.
    hostInputAnchor_ = newAnchor();
    motionReplay_ = InputMotionReplay();
    clearReliableCheckpoint();
    if (inputRecovering_) publish(Published::inputRecovering, inputRecovering_, false);

    request_.clear();
    session_.clear();
    sequence_ = 0;
    guardState_.reset();
    proofReceived_ = false;

    // Enrollment material lives no longer than the session. acceptSession() demands both the keys
    // and the comparison code, so an approval that comes after this reset cannot complete the
    // pairing.
    enrollmentEphemeral_.reset();
    enrollmentRequest_.reset();
    enrollmentChallenge_.reset();
    enrollmentKeys_.reset();
    if (pairingComparisonCode_) publish(Published::pairingComparisonCode, pairingComparisonCode_, std::optional<std::string>());
    if (pendingPairingPhoneName_) {
        publish(Published::pendingPairingPhoneName, pendingPairingPhoneName_, std::optional<std::string>());
    }
    if (enrollmentPending_) publish(Published::enrollmentPending, enrollmentPending_, false);

    peerFeatures_.clear();
    peerRequestedMode_ = SessionMode::picture;
    if (onEnded) onEnded();
    resettingSession_ = false;
}

// There is one timer, so a new call replaces the old limit. It covers the wait for registration
// first and, after acceptSession(), the wait for the live session.
void RemoteCoordinator::setTimeout(std::optional<std::chrono::nanoseconds> duration) {
    cancel(timeout_);
    timeout_ = after(duration.value_or(config_.handshakeTimeout), [](RemoteCoordinator& self) {
        self.timeout_ = TimerHandle();
        const std::string text = "Connection timed out. Check that the Mac is awake and the service is reachable.";
        if (self.stopped_) {
            self.fail(text);
        } else if (!self.hostRegistered_) {
            // A service that took the connection but never registered us is a lost connection:
            // it goes through the same back-off, so a relay that stalls once does not end sharing.
            self.connectionLost(text);
        } else {
            // The service still holds the registration and only the phone failed to arrive, so
            // this counts as a departure and the host can stay ready.
            self.peerDisconnected();
        }
    });
}

// The count is forgiven after the registration has held for the configured time, 5 s by default. A
// service that accepts and drops the host at once therefore keeps the back-off growing.
void RemoteCoordinator::resetRetryBudgetAfterStableRegistration() {
    cancel(registrationStability_);
    registrationStability_ = after(config_.registrationStable, [](RemoteCoordinator& self) {
        if (self.hostRegistered_ && !self.stopped_) {
            self.retryCount_ = 0;
            self.registrationStability_ = TimerHandle();
        }
    });
}

// A known phone just gets "accepted". For a new one the open enrollment is first turned into a
// lasting pair, and the phone is told after that pair is stored.
void RemoteCoordinator::acceptSession() {
    try {
        if (!hostPair_) throw RemoteError::invalidPairing();
        if (hostPair_->paired) {
            send("accepted", std::nullopt, false);
        } else {
            if (!enrollmentKeys_ || !pairingComparisonCode_ || hostPair_->invitation.version != 2) {
                throw RemoteError::invalidMessage();
            }
            // The changes are made on a copy. If save() throws, hostPair_ and invitation_ still
            // describe the unfinished pairing, so fail() expires it and the phone is never told it
            // was accepted.
            HostPair completed = *hostPair_;
            completed.invitation.version = 1;
            // The key and token of the one-time code give way to those the enrollment derived, and
            // the expiry is lifted, so later starts no longer depend on the code that was shown.
            completed.invitation.key = enrollmentKeys_->trustKey;
            completed.invitation.token = enrollmentKeys_->trustToken;
            completed.invitation.expires = PairInvitation::distantFuture;
            completed.paired = true;
            completed.phoneName = pendingPairingPhoneName_;
            store_->save(completed);
            hostPair_ = completed;
            invitation_ = completed.invitation;
            // The phone that just paired is the one in session: its name is the peer's name now,
            // not only after the next launch reads the stored pair.
            publish(Published::peerName, peerName_, completed.phoneName);
            send("accepted", toBytes(writeJson(completed.invitation.toJson(), JsonForm::plain)), false);
            publish(Published::pairingComparisonCode, pairingComparisonCode_, std::optional<std::string>());
            publish(Published::pendingPairingPhoneName, pendingPairingPhoneName_, std::optional<std::string>());
        }
        if (stopped_) return;  // a send without cipher stopped the coordinator
        setStatus("Connecting live desktop…");
        // The phone gets a full new time limit from here, whatever was left of the previous one.
        setTimeout();
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

}  // namespace morlane
