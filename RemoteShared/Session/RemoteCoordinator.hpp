/*
 * Carries the host side of a sharing session from a stored pair to a connected phone and back to
 * idle. restore() loads the pair, start() registers through the active transport, and relay
 * messages then lead through the hand-shake, approval and media start. resetSession() clears what
 * belongs to one session, while the pair, cipher, route and retry state outlive it and are managed
 * by the calls around it. A loss ends in one of three ways: the host stays registered, a delayed
 * retry runs, or fail() stops it with a final status. Interface code follows along through
 * observers and synchronous callbacks.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/ProtectedMessage.hpp"
#include "RemoteShared/Pairing/SessionReplayGuard.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "RemoteShared/Protocol/PointerMoveCoalescer.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Records/InputCausalEnvelope.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Records/SessionMode.hpp"
#include "RemoteShared/Session/RenewalPlan.hpp"
#include "RemoteShared/Session/SessionMedia.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Signaling/RelayMessage.hpp"
#include "RemoteShared/Signaling/ServerRoutePolicy.hpp"
#include "RemoteShared/Signaling/SignalingTransport.hpp"

namespace morlane {

// The host's session state machine: registration with the signalling service (or over the
// LAN), the relay messages, the sealed hand-shake and enrollment with the owner's approval, the
// one-hop local link proof, media start, control and causal-input intake, lease renewal,
// reconnection and the status texts the interface shows.
//
// Lives on the main executor and takes no locks: every operation, every transport and media
// event and every timer runs there. Timers are executor tasks that hold the coordinator weakly
// (through a life token) and check their cancellation before they act, so the whole machine
// runs in virtual time under ManualExecutor. Published properties notify observers before the
// new value is stored.
class RemoteCoordinator {
public:
    // The published properties, as observers are told of them.
    enum class Published {
        status,
        awaitingApproval,
        pairingComparisonCode,
        pendingPairingPhoneName,
        enrollmentPending,
        connected,
        hostRegistered,
        reconnecting,
        hasRelay,
        diagnostics,
        localProofSummary,
        inputRecovering,
        localOnly,
        serviceAccess,
        peerName,
        lastSessionFailure,
    };

    // The constants of the object's life; the host passes these values.
    struct Configuration {
        bool isHost = true;
        // Has an effect only when retriesIndefinitely is false. It counts retries, not losses: 5
        // allows five retries, and the next loss fails.
        std::int64_t retryLimit = 5;
        // The wait before the first retry; each further retry doubles it until maximumRetryDelay
        // holds it.
        std::chrono::nanoseconds retryBase = std::chrono::milliseconds(500);
        // Takes the place of retryLimit when the loss hits a live session, that is, while
        // connected_ is true. Absent means that such a loss shares the ordinary limit.
        std::optional<std::int64_t> sessionLossRetryLimit;
        // Absent means no ceiling on the doubling. With the default base, the 60 s ceiling is
        // first reached at the eighth retry.
        std::optional<std::chrono::nanoseconds> maximumRetryDelay = std::chrono::seconds(60);
        // When true, connectionLost() skips the budget check altogether, so neither limit above
        // can end sharing.
        bool retriesIndefinitely = true;
        // How long a registration must hold before the retry count returns to zero. A shorter
        // value lets a flapping service restart the back-off from its smallest delay.
        std::chrono::nanoseconds registrationStable = std::chrono::seconds(5);
        // Adds renew.1 to the features sent when connecting.
        bool advertisesRenewal = true;
        // Used by setTimeout() when no duration is given; it runs once from connecting and afresh
        // when a phone is accepted.
        std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(20);
        std::chrono::nanoseconds localProofTimeout = std::chrono::seconds(8);
    };

    // What the coordinator is built on. `store`, both transports, `media` and the scheduler
    // are required; `proofQueue` is where the local proof builder runs (off the main executor).
    struct Environment {
        // This and the next three members are references that the coordinator keeps, so their
        // objects must live longer than it does.
        Executor& main;
        Executor& proofQueue;
        const Clock& clock;
        const Defaults& defaults;
        std::shared_ptr<PairPersistence> store;
        std::shared_ptr<HostIdentityStore> hostIdentityStore;
        std::shared_ptr<SignalingTransport> signaling;
        std::shared_ptr<OwnerLocalSignalingTransport> localSignaling;
        std::shared_ptr<RenewalScheduler> renewalScheduler;
        std::shared_ptr<SessionMediaEngine> media;
        LocalProofBuilder localProofBuilder;
    };

    // Set to true, this default makes start() refuse a pair that has not finished enrolling.
    // Finished pairs start as usual.
    static constexpr std::string_view disableComparisonEnrollmentKey = "morlaneDisableComparisonEnrollment";

    RemoteCoordinator(Environment environment, Configuration configuration);
    // Uses the default configuration, which reconnects without limit.
    explicit RemoteCoordinator(Environment environment);
    ~RemoteCoordinator();
    // Pending tasks capture the object's address, so a copy would not inherit them.
    RemoteCoordinator(const RemoteCoordinator&) = delete;
    RemoteCoordinator& operator=(const RemoteCoordinator&) = delete;

    // ---- published state (read-only for others) ----
    const std::string& status() const { return status_; }
    bool awaitingApproval() const { return awaitingApproval_; }
    const std::optional<std::string>& pairingComparisonCode() const { return pairingComparisonCode_; }
    const std::optional<std::string>& pendingPairingPhoneName() const { return pendingPairingPhoneName_; }
    bool enrollmentPending() const { return enrollmentPending_; }
    bool connected() const { return connected_; }
    // Decides what a failure means: sessionFailed() keeps the registration when this is true and
    // reconnects when it is false. It dips to false for a moment while a session resets, even if
    // the host stays registered.
    bool hostRegistered() const { return hostRegistered_; }
    bool reconnecting() const { return reconnecting_; }
    bool hasRelay() const { return hasRelay_; }
    const std::string& diagnostics() const { return diagnostics_; }
    const std::optional<std::string>& localProofSummary() const { return localProofSummary_; }
    bool inputRecovering() const { return inputRecovering_; }
    bool localOnly() const { return localOnly_; }
    const std::optional<std::string>& serviceAccess() const { return serviceAccess_; }
    const std::optional<std::string>& peerName() const { return peerName_; }
    // Set by sessionFailed() while sharing goes on. resetSession() does not clear it, so the text
    // can still be read after the session it describes is gone.
    const std::optional<std::string>& lastSessionFailure() const { return lastSessionFailure_; }

    // Called before each published property is written (the old value is still readable).
    void observe(std::function<void(Published)> observer) { observers_.push_back(std::move(observer)); }

    // ---- plain state read by the host model ----
    const std::set<std::string>& peerFeatures() const { return peerFeatures_; }
    SessionMode peerRequestedMode() const { return peerRequestedMode_; }
    bool allowsCausalInput() const { return allowsCausalInput_; }
    // Returns a reference to the field, which becomes null when the session resets. Copy the
    // pointer to hold on to the media across calls that may end the session.
    const std::shared_ptr<SessionMedia>& media() const { return media_; }
    const std::optional<HostPair>& hostPair() const { return hostPair_; }
    const std::optional<PairInvitation>& invitation() const { return invitation_; }
    bool stopped() const { return stopped_; }
    // True while a reconnect is waiting for its delay to pass; it turns false before the retry's
    // start() runs.
    bool retryPending() const { return retry_.isValid(); }
    // Set to zero by stop(), by start(true) and by a registration that has proved stable. fail()
    // leaves the last value readable.
    std::int64_t retryCount() const { return retryCount_; }
    // The transport's close reason at the last loss that led to a retry, or "connection ended" if
    // the transport gave none.
    const std::optional<std::string>& signalingLossReason() const { return signalingLossReason_; }
    const std::optional<std::string>& pairingRemovalFailure() const { return pairingRemovalFailure_; }
    // This ID and the track ID are replaced at each session reset, so a value kept from earlier no
    // longer matches once its session has ended.
    const Uuid& presentationSessionID() const { return presentationSessionID_; }
    const Uuid& presentationTrackID() const { return presentationTrackID_; }
    const std::optional<double>& controlArrivedAt() const { return controlArrivedAt_; }
    const std::optional<std::int64_t>& controlArrivedFrames() const { return controlArrivedFrames_; }
    const std::optional<double>& currentControlArrivalMs() const { return currentControlArrivalMs_; }
    const std::string& session() const { return session_; }
    const std::string& request() const { return request_; }
    const std::vector<ICEServerConfiguration>& servers() const { return servers_; }
    const std::optional<std::string>& relayPolicy() const { return relayPolicy_; }
    const std::optional<ServerRoutePolicy>& routePolicy() const { return routePolicy_; }
    const std::optional<RenewalPlan>& renewalPlan() const { return renewalPlan_; }
    const std::map<std::string, std::int64_t>& controlRejected() const { return controlRejected_; }
    std::int64_t controlNotConnectedRefusals() const { return controlNotConnectedRefusals_; }
    const std::optional<InputCausalEnvelope>& causalContext() const { return causalContext_; }
    std::uint64_t hostInputEpoch() const { return hostInputEpoch_; }
    const std::string& hostInputAnchor() const { return hostInputAnchor_; }
    const std::shared_ptr<SignalingTransport>& cloudRelay() const { return cloudRelay_; }
    const std::shared_ptr<OwnerLocalSignalingTransport>& localRelay() const { return localRelay_; }
    bool endRequested() const { return endRequested_; }

    // ---- callbacks of the host model (main executor, synchronous) ----
    std::function<bool()> startAllowed;
    std::function<std::optional<MacShareBlocker>()> shareBlocker;
    std::function<void()> onAuthenticated;
    // The last step of resetSession(), which start() runs too, so it can fire before any phone has
    // connected. A resetSession() call from inside the handler returns at once.
    std::function<void()> onEnded;
    std::function<void(const Bytes&)> onControl;
    // The same control action already decoded and validated; when set, onControl is not called.
    std::function<void(const RemoteAction&)> onControlAction;
    std::function<void()> onCausalRecovery;
    std::function<void(const InputCausalEnvelope&)> onCausalContext;
    std::function<void(const InputCausalEnvelope&, const std::optional<RemoteAction>&)> onCausalInput;
    std::function<void(const RemoteAction&)> onCausalRejected;
    std::function<void(const GuestRelayFrame&)> onGuest;
    // Raised both when the route is dropped and when the session resets. A single stop() therefore
    // calls it twice, and the handler must accept repeats.
    std::function<void()> onGuestAuthorityEnded;
    // Raised before the presentation IDs are replaced, so the handler can still read those being
    // withdrawn.
    std::function<void()> onPresentationInvalidated;
    // The file transfer engine's receive and wake; run on the media engine's thread.
    std::function<void(const Bytes&)> fileReceive;
    std::function<void()> fileWake;

    // ---- registration, retry and session lifecycle ----
    void restore();
    // The current value again does nothing. A change stops whatever is running and does not start
    // it again; the caller must call start().
    void setLocalOnly(bool value);
    // Pass true for a fresh attempt, which forgets earlier losses. The retry timer passes false,
    // because zeroing the count would hold each delay at the base value.
    void start(bool resetRetryBudget);
    // Ends sharing without touching the stored pair, clears the retry count and withdraws a
    // requested end.
    void stop();
    // Like stop(), but keeps the text as the status and marks an unfinished pairing as expired, so
    // that a fresh code is needed.
    void fail(const std::string& text);
    void sessionFailed(const std::string& text);
    // For a phone that left while the signalling side may be intact. It keeps the registration
    // when it can and otherwise hands over to connectionLost().
    void peerDisconnected();
    // The text is shown only when the retry budget is spent; as long as retries go on, the status
    // says that the connection is being retried.
    void connectionLost(const std::string& finalStatus);
    void resetSession();
    // Replaces a running limit. When time is up, a stopped coordinator fails, an unregistered one
    // reconnects and a registered one treats the phone as gone.
    void setTimeout(std::optional<std::chrono::nanoseconds> duration = std::nullopt);
    // Starts the waiting period again on each call; a session reset cancels it, so it has to be
    // called after the reset.
    void resetRetryBudgetAfterStableRegistration();
    // Needs a host pair. If that pair is not yet paired, the enrollment keys and comparison code
    // must be present too, or the call ends in fail().
    void acceptSession();
    // The host asks for the live session to be its last: the next departure of the phone or
    // loss of the signalling connection stops the coordinator instead of staying registered or
    // reconnecting. start() and stop() withdraw the request.
    void requestEnd();

    // ---- relay messages ----
    void wireSignalingCallbacks();
    void receive(const RelayMessage& message);
    bool routeAuthorized() const;
    std::optional<std::string> localRouteEpoch() const;
    bool routeIsLocal() const;
    struct GuestOwnerContext {
        std::string session;
        double deadline;  // seconds since 1970
    };
    std::optional<GuestOwnerContext> guestOwnerContext() const;
    bool sendGuest(const GuestRelayFrame& frame);

    // ---- enrollment and owner approval ----
    PairInvitation createPair(const std::string& server, const std::string& name);
    void approve();
    void decline();
    bool revoke(const std::optional<PairInvitation>& expectedInvitation = std::nullopt);

    // ---- protected messages ----
    void send(const std::string& kind, const std::optional<Bytes>& body, bool handshake);
    void receiveProtected(const ProtectedMessage& message);

    // ---- media start ----
    void finishMedia(const std::optional<ProvenLocalLink>& localLink);

    // ---- control ----
    bool sendControl(const RemoteAction& action);
    bool transmit(const RemoteAction& action, const std::optional<InputCausalEnvelope>& input);
    void deliverControlPacket(const ControlPacket& packet);
    std::string inputSummary() const;
    std::optional<double> presentationDeadline(double at) const;
    bool controlBacklogged() const;

    // ---- causal input ----
    void receiveCausal(const ControlPacket& packet, bool motion);
    void setHostInputEpoch(std::uint64_t epoch);
    void rebaseCausalInput();
    bool recoverCausalInput(const InputCausalEnvelope& envelope);
    void acknowledgeCausalInput(const InputCausalEnvelope& envelope, std::uint64_t applied);

    // ---- lease renewal ----
    void beginRenewal(const std::optional<RenewalOffer>& offer);
    void receiveRenewal(const RelayMessage& message);
    void cancelRenewal();

    // The action names that count as discrete input.
    static const std::set<std::string, std::less<>>& causalSemantics();

private:
    // Observers get the property's name but not the new value: during setReconnecting(true) they
    // still read false. Nothing is compared, so a caller that wants silence on equal values must
    // test first. Field and value must have exactly the same type for T to be deduced, which is
    // why callers spell out std::optional<std::string>. An observer must not register another one
    // from its callback, since that could reallocate the list being walked.
    template <class T>
    void publish(Published which, T& field, T value) {
        for (const auto& observer : observers_) observer(which);
        field = std::move(value);
    }
    void setStatus(const std::string& text);
    void setHostRegistered(bool value) { publish(Published::hostRegistered, hostRegistered_, value); }
    void setReconnecting(bool value) { publish(Published::reconnecting, reconnecting_, value); }

    // A task on the main executor after `delay` that runs only while this object exists.
    TimerHandle after(std::chrono::nanoseconds delay, std::function<void(RemoteCoordinator&)> task);
    // Like after() without a delay, but it cannot be cancelled by the caller.
    void onMain(std::function<void(RemoteCoordinator&)> task);

    // Chosen by localOnly_ at the time of the call, so the result must not be kept across a change
    // of mode.
    SignalingTransport& activeTransport() const;
    bool unfinishedPairingShown() const;
    void dropRoute();
    void cancel(TimerHandle& handle);
    // Seconds since 2001, the scale in which invitations are validated and in which the distant
    // past is written as a negative number.
    double wallNow() const { return clock_.wallDate(); }
    // The same moment moved to the 1970 scale, for values such as GuestOwnerContext::deadline.
    // Comparing across the two scales would be wrong by decades.
    double unixNow() const { return clock_.wallDate() + kUnixToReferenceDateSeconds; }
    double uptimeNow() const { return clock_.uptimeSeconds(); }

    // relay messages
    void receiveRoute(const RelayMessage& message);
    void receiveIce(const RelayMessage& message);
    void receiveSignal(const RelayMessage& message);
    void receiveError(const RelayMessage& message);
    void ownerAdmitted(const LocalOwnerChallenge& challenge);

    // protected messages and enrollment
    void receiveEnrollment(const ProtectedMessage& message);
    void recordPeerName(const std::optional<std::string>& name);
    void cancelEnrollment();
    bool shareBlocked();
    static std::string freshSession();

    // local proof
    void beginLocalProof(const std::string& room, const std::string& epoch);
    void proofPrepared(std::shared_ptr<SessionLocalProof> proof, const std::string& session, const Uuid& identity,
                       const std::string& epoch);

    // media
    void mediaState(const std::string& word);
    void pointerMessage(const Bytes& bytes);
    void controlMessage(const Bytes& bytes);
    void rejectControl(const std::string& error);

    // control
    void scheduleMoveFlush();
    void moveFlushTick();
    void recordPhoneInputArrival(const ControlPacket& packet);
    void clearReliableCheckpoint();

    // causal
    void sendEnvelope(const InputCausalEnvelope& envelope);
    InputCausalEnvelope contextEnvelope(const std::string& kind, const std::string& anchor, std::uint64_t epoch,
                                        std::uint64_t applied = 0) const;
    void announce(InputCausalEnvelope context);
    static std::string newAnchor();

    // renewal
    void scheduleRenewal();
    void sendRenewal();
    void applyRefreshedServers(const std::vector<ICEServerConfiguration>& servers);

    Executor& main_;
    Executor& proofQueue_;
    const Clock& clock_;
    const Defaults& defaults_;
    Configuration config_;
    // Tasks get weak references to this token and nothing else about the object's life; the number
    // inside has no meaning. A strong copy in a task would keep the token alive and let the task
    // run on a destroyed object.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    std::vector<std::function<void(Published)>> observers_;

    // published
    std::string status_ = "Not connected";
    bool awaitingApproval_ = false;
    std::optional<std::string> pairingComparisonCode_;
    std::optional<std::string> pendingPairingPhoneName_;
    bool enrollmentPending_ = false;
    // Besides being shown, it selects the retry limit in connectionLost(), so it must still hold
    // its old value there when the budget is checked.
    bool connected_ = false;
    bool hostRegistered_ = false;
    bool reconnecting_ = false;
    bool hasRelay_ = false;
    // resetSession() compares against this same text to decide whether to publish, so a change of
    // wording has to be made in both places.
    std::string diagnostics_ = "Route not measured";
    std::optional<std::string> localProofSummary_;
    bool inputRecovering_ = false;
    // Selects the transport. A running registration must be stopped before this changes, or the
    // close goes to the wrong one.
    bool localOnly_ = false;
    std::optional<std::string> serviceAccess_;
    std::optional<std::string> peerName_;
    std::optional<std::string> lastSessionFailure_;

    // enrollment
    std::optional<PairEnrollment::Ephemeral> enrollmentEphemeral_;
    std::optional<PairEnrollment::Request> enrollmentRequest_;
    std::optional<PairEnrollment::Challenge> enrollmentChallenge_;
    // Source of the lasting key and token when a pairing is completed. Without it acceptSession()
    // refuses a phone that is not yet paired.
    std::optional<PairEnrollment::Keys> enrollmentKeys_;

    std::optional<std::string> signalingLossReason_;
    bool forceRelay_ = false;
    std::optional<std::int64_t> controlArrivedFrames_;
    std::optional<double> controlArrivedAt_;
    bool allowLegacyPrivateRoute_ = false;
    SessionMode peerRequestedMode_ = SessionMode::picture;
    std::set<std::string> peerFeatures_;
    std::shared_ptr<SessionMedia> media_;
    std::optional<HostPair> hostPair_;
    // A copy of hostPair_->invitation. restore(), fail() and acceptSession() set both together; if
    // they drifted apart, start() would register with one and store the other.
    std::optional<PairInvitation> invitation_;
    std::optional<std::string> pairingRemovalFailure_;
    std::shared_ptr<PairPersistence> store_;
    std::shared_ptr<HostIdentityStore> hostIdentityStore_;
    std::shared_ptr<SignalingTransport> cloudRelay_;
    std::shared_ptr<OwnerLocalSignalingTransport> localRelay_;
    std::shared_ptr<SessionMediaEngine> mediaEngine_;
    std::shared_ptr<RenewalScheduler> renewalScheduler_;
    LocalProofBuilder localProofBuilder_;
    Uuid signalingRun_ = Uuid::random();
    std::optional<std::string> ownerLocalEpoch_;
    // Makes a nested resetSession() return at once, as callbacks and close() run in the middle of
    // a reset.
    bool resettingSession_ = false;
    // Consulted when the phone leaves or signalling is lost, where it turns staying registered or
    // retrying into stop().
    bool endRequested_ = false;
    Uuid presentationSessionID_ = Uuid::random();
    Uuid presentationTrackID_ = Uuid::random();
    std::optional<RenewalPlan> renewalPlan_;
    TimerHandle renewalTask_;
    // Empty until the first start(), which rebuilds it each time. Neither stop() nor a session
    // reset clears it.
    std::optional<SignalCipher> cipher_;
    // Compared with invitation_ when a phone leaves: equal means that the registration is still
    // good for the next phone, different means that the host must register again. It is emptied
    // whenever the transport is closed.
    std::optional<PairInvitation> registeredInvitation_;
    std::string request_;
    std::string session_;
    bool guestServiceAvailable_ = false;
    GuestServiceResetGate guestResetGate_;
    std::uint64_t sequence_ = 0;
    std::optional<SessionReplayGuard> guardState_;
    std::vector<ICEServerConfiguration> servers_;
    std::optional<std::string> relayPolicy_;
    std::optional<ServerRoutePolicy> routePolicy_;
    bool routeArmed_ = false;
    // Belongs to the registration and not to one route, so it survives a phone's departure while
    // the host stays registered and is cleared when a new registration begins.
    std::set<std::string> routeEpochsSeen_;
    TimerHandle routeExpiry_;
    std::shared_ptr<SessionLocalProof> localLinkProof_;
    TimerHandle localProofPreparation_;  // valid while a preparation runs
    std::optional<Uuid> localProofPreparationID_;
    std::optional<LocalProbeEndpoint> pendingLocalEndpoint_;
    TimerHandle localProofTimeout_;
    // Signals still waiting at a session reset are dropped, so they cannot reach the media of the
    // next session.
    std::vector<MediaSignal> pendingMediaSignals_;
    std::int64_t controlNotConnectedRefusals_ = 0;
    std::map<std::string, std::int64_t> controlRejected_;
    TimerHandle timeout_;
    // Also serves as the "retry pending" flag, so it has to be emptied when the retry fires or is
    // withdrawn.
    TimerHandle retry_;
    std::int64_t retryCount_ = 0;
    // Cancelled by a session reset, so a registration that is lost early does not get its retry
    // count forgiven.
    TimerHandle registrationStability_;
    // True from the beginning: a new coordinator is idle, and until start() it ignores
    // requestEnd() and schedules no retries.
    bool stopped_ = true;
    bool proofReceived_ = false;
    std::uint64_t sentControl_ = 0;
    std::uint64_t receivedControl_ = 0;
    bool allowsCausalInput_ = true;
    // Meaningful only together with the anchor below, since it returns to 0 at each session reset.
    std::uint64_t hostInputEpoch_ = 0;
    std::string hostInputAnchor_ = newAnchor();
    std::optional<InputCausalEnvelope> causalContext_;
    InputMotionReplay motionReplay_;
    std::optional<std::uint64_t> reliableMotionOrdinal_;
    TimerHandle reliableCheckpointRetransmit_;
    std::int64_t reliableCheckpointRetransmits_ = 0;
    // Its waiting move and that move's envelope are cleared together at a session reset, along
    // with the flush timer; otherwise an old move could go out in the next session.
    PointerMoveCoalescer moveCoalescer_;
    // The process's stream tuning switch for pointer-move merging, read at construction.
    bool mergePointerMoves_ = true;
    TimerHandle moveFlush_;
    std::optional<double> currentControlArrivalMs_;
};

}  // namespace morlane
