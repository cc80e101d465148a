#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "Platform/Session/DesktopEvents.hpp"
#include "Platform/Session/PermissionProbes.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Diagnostics/HostDiagnosticsSnapshot.hpp"
#include "RemoteHost/Media/HostAdaptationLoop.hpp"
#include "RemoteShared/Session/PrivacyCurtainState.hpp"
#include "RemoteHost/Diagnostics/HostEventLog.hpp"
#include "RemoteHost/Focus/HostPointerTelemetry.hpp"
#include "RemoteShared/Diagnostics/DiagnosticSessionRecorder.hpp"
#include "RemoteShared/Diagnostics/SessionDiagnosticStore.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"
#include "RemoteHost/Model/HostPermissionState.hpp"
#include "RemoteHost/Model/HostPreferences.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"
#include "RemoteShared/Records/ScaleStep.hpp"
#include "RemoteShared/Records/SessionMode.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Records/NativeInputFreshness.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Signaling/NetworkPathWatcher.hpp"
#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"
#include "RemoteShared/Signaling/ServerDataRemovalRequest.hpp"

namespace morlane {

// The keychain record of an unfinished server-room removal.
struct PendingHostRoomRemoval {
    ServerDataRemovalRequest request;
    bool serverConfirmed = false;

    Json toJson() const;
    static PendingHostRoomRemoval fromJson(const Json& json);  // both keys required
    bool operator==(const PendingHostRoomRemoval&) const = default;
};

// Why the local cleanup after a confirmed room removal stopped.
class HostRoomRemovalCleanupError : public std::runtime_error {
public:
    enum class Kind { pairingChanged, localPairingRetained };
    explicit HostRoomRemovalCleanupError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// What the coordinator shows of its run, as the sharing lifecycle judges it.
struct HostCoordinatorRun {
    bool stopped = true;
    bool retryPending = false;
    bool hostRegistered = false;
    bool connected = false;
    bool awaitingApproval = false;

    static HostCoordinatorRun of(const RemoteCoordinator& coordinator);
    // The coordinator stopped by itself and will not come back without a new start.
    bool gaveUp() const;
};

// Lists the shareable displays off the main thread and answers on the main thread: the
// displays, or nothing when they could not be listed.
using HostDisplayLister =
    std::function<void(std::function<void(std::optional<std::vector<HostDisplay>>)> done)>;

// The web origin of the guest page for a signalling address ("wss" -> "https", otherwise
// "http"; its host and port, nothing else); none when the address has no such origin or a grant
// would refuse it.
std::optional<std::string> guestPageOrigin(const std::string& server);

// The host's central state and its session logic: builds the session coordinator, reads the
// settings, follows the desktop's grants and availability, loads the displays, starts and stops
// sharing, and pairs the phone. Made shared: every hook installed on a service holds it weakly
// and answers a neutral value once it is gone. Main thread only.
class RemoteHostModel : public std::enable_shared_from_this<RemoteHostModel> {
public:
    struct Environment {
        Executor& main;
        Executor& proofQueue;
        const Clock& clock;
        Defaults& defaults;
        std::shared_ptr<PairPersistence> hostPairStore;
        std::shared_ptr<PairPersistence> hostIdentityStore;
        std::shared_ptr<PairPersistence> serverRemovalStore;
        std::shared_ptr<SignalingTransport> cloud;
        std::shared_ptr<OwnerLocalSignalingTransport> local;
        std::shared_ptr<RenewalScheduler> renewalScheduler;
        std::shared_ptr<SessionMediaEngine> media;
        LocalProofBuilder localProofBuilder;
        std::shared_ptr<NetworkPathWatcher> networkPath;  // none: no path changes are seen
        std::shared_ptr<DesktopEvents> desktop;
        std::shared_ptr<PermissionProbes> probes;
        HostDisplayLister displays;
        std::shared_ptr<Pasteboard> pasteboard;  // none: copying the code does nothing
        HostModelServices services;
        std::function<std::string()> osVersion;
        std::function<std::optional<std::string>()> computerName;
        std::optional<std::string> bundledServiceAddress;  // the address the host ships with
        // Starts a helper that opens the host again once this process has ended; false when it
        // could not start. None: relaunching is not offered.
        std::function<bool()> relaunchAfterExit;
        // Asks the application to quit (its quit runs stopForTermination()).
        std::function<void()> quitApplication;
        // Asks the signalling service to forget the room; none: HTTPS on the main loop.
        std::shared_ptr<ServerDataRemoving> serverDataRemover;
        // Makes the push relay for coding-agent alerts from a paired pair (nothing: the pair
        // cannot push); none: HTTPS to the pair's service with the system's roots.
        std::function<std::shared_ptr<AgentPushRelay>(const HostPair&)> agentPushRelay;
        // The session reports' folder; none: "MorlaneLocalDiagnostics" in the data folder.
        std::optional<std::filesystem::path> diagnosticsFolder;
    };

    // The hooks the model installs, made from a weak reference. Exposed so that what each one
    // answers once the model is gone can be checked without a service to call it.
    struct Hooks {
        std::function<void()> backgroundChanged;
        // A background registration failed after its switch had answered.
        std::function<void(const std::string&)> backgroundFailed;
        std::function<void()> batteryChanged;
        std::function<bool()> browserCanAcquire;
        // A browser session began or ended: the phone's link may start or stop waiting.
        std::function<void()> browserRunningChanged;
        std::function<bool()> startAllowed;
        std::function<std::optional<MacShareBlocker>()> shareBlocker;
        std::function<void()> authenticated;
        std::function<void()> ended;
        std::function<void(const Bytes&)> control;
        std::function<void(const RemoteAction&)> controlAction;
        std::function<void()> causalRecovery;
        std::function<void(const InputCausalEnvelope&)> causalContext;
        std::function<void(const InputCausalEnvelope&, const std::optional<RemoteAction>&)> causalInput;
        std::function<void(const RemoteAction&)> causalRejected;
        std::function<void(RemoteCoordinator::Published)> coordinatorChanged;
        std::function<void()> networkPathChanged;
        std::function<void()> guestAuthorityEnded;
        std::function<bool()> curtainOwnsScreenChange;
        std::function<void()> curtainLocalLift;
        std::function<bool(const RemoteAction&)> pointerTelemetrySend;
        std::function<void(bool)> pointerTelemetrySetsCursor;
        std::function<bool()> captureShowsCursor;
    };
    static Hooks makeHooks(const std::weak_ptr<RemoteHostModel>& model, std::shared_ptr<PermissionProbes> probes);

    // Builds and wires the model; the caller keeps it for the life of the process.
    static std::shared_ptr<RemoteHostModel> create(Environment environment);
    ~RemoteHostModel();
    RemoteHostModel(const RemoteHostModel&) = delete;
    RemoteHostModel& operator=(const RemoteHostModel&) = delete;

    // The services the model drives, as its environment gave them.
    const HostModelServices& services() const { return env_.services; }

    // ---- change notification ----
    // Called once on the next main turn after any published value changed.
    void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }
    // Called for each entry the event log takes.
    std::function<void(const HostEventLog::Entry&)> onEvent;

    // ---- published state ----
    bool wantsSharing() const { return wantsSharing_; }
    bool active() const { return active_; }
    bool listeningWithoutSharing() const { return listeningWithoutSharing_; }
    const HostAutoStartGate& autoStart() const { return autoStart_; }
    std::optional<double> timedPauseResumesAt() const { return timedPauseResumesAt_; }
    const std::optional<HostAvailabilityNote>& unavailableReason() const { return unavailableReason_; }
    const std::optional<std::string>& detail() const { return detail_; }
    // Why the last request for a pairing code was refused, while that reason holds: a browser
    // viewing the computer (the refusal goes when the browser session ends).
    const std::optional<std::string>& pairingRefusal() const { return pairingRefusal_; }
    bool crashLoopStopped() const { return crashLoopStopped_; }
    bool displayAsleep() const { return displayAsleep_; }
    bool screenLocked() const { return screenLocked_; }
    bool keepAwakeEnabled() const { return keepAwakeEnabled_; }
    bool keepAwakeActive() const { return keepAwakeActive_; }
    bool onBattery() const { return onBattery_; }
    HostPermissionStatus screenRecordingPermission() const { return screenRecordingPermission_; }
    const HostInputAccess& inputAccess() const { return inputAccess_; }
    const HostCaptureApproval& captureApproval() const { return captureApproval_; }
    const std::vector<HostSystemSettingsPane>& permissionsTurnedOffByUpdate() const { return turnedOffByUpdate_; }
    bool screenRecordingSettingsOpened() const { return screenRecordingSettingsOpened_; }
    bool accessibilitySettingsOpened() const { return accessibilitySettingsOpened_; }
    bool accessibilitySkipped() const { return accessibilitySkipped_; }
    const std::vector<HostDisplay>& displays() const { return displays_; }
    std::uint32_t selected() const { return selected_; }
    HostDisplayRefreshStatus displayRefreshStatus() const { return displayRefreshStatus_; }
    bool captureScopeNeedsSelection() const { return captureScopeNeedsSelection_; }
    const std::string& pairingCode() const { return pairingCode_; }
    std::optional<double> pairingExpires() const { return pairingExpires_; }
    bool pairingExpired() const { return pairingExpired_; }
    bool pairingRequested() const { return pairingRequested_; }
    bool pairingDeferred() const { return pairingDeferred_; }
    bool serverRemovalPending() const { return serverRemovalPending_; }
    const std::optional<std::string>& serverRemovalMessage() const { return serverRemovalMessage_; }
    const std::optional<std::string>& localPairRemovalMessage() const { return localPairRemovalMessage_; }
    const HostControlConsentState& controlConsent() const { return controlConsent_; }
    bool chimeOnConnect() const { return chimeOnConnect_; }
    bool allowSystemAudio() const { return allowSystemAudio_; }
    bool consentPending() const { return consentPending_; }
    bool openAtLogin() const { return openAtLogin_; }
    HostBackgroundItemState loginItemState() const { return loginItemState_; }
    HostBackgroundItemState recoveryState() const { return recoveryState_; }
    bool menuBarIconShown() const { return menuBarIconShown_; }
    bool curtainPreference() const { return curtainPreference_; }
    bool awayModeEnabled() const { return awayModeEnabled_; }
    bool awayIntroShown() const { return awayIntroShown_; }
    bool recoveryNoticePending() const { return recoveryNoticePending_; }
    bool terminating() const { return terminating_; }
    bool postingGranted() const;  // the input driver's trust check

    // ---- derived ----
    // Control needs the owner's consent and the whole display shared.
    bool allowControl() const { return controlConsent_.isAllowed && captureScopeKind_ == CaptureScopeFrame::Kind::display; }
    bool paired() const;
    bool canPair() const;
    HostSetupStep setupStep() const;
    // What the windows show, computed on request (RemoteHostModelViewState.cpp).
    HostStatus status() const;
    HostPairingState pairingState() const;
    bool pairingInProgress() const;
    bool controlInEffect() const;
    HostViewState viewState() const;
    // Locked, else why sharing is unavailable, else a sleeping display while sharing is active.
    std::optional<HostAvailabilityNote> availabilityNote() const;
    // Big text's line in the windows: a restore under way, or the mode the display looks like.
    std::optional<std::string> bigTextStatus() const;
    // The owner session's facts for guest viewing: present only while a healthy picture session
    // runs with the phone (unlocked, unpaused, not view-only, away mode out of the way, not
    // quitting) and the relay's guest service can carry it.
    std::optional<HostGuestContext> guestContext() const;
    // The service address the pairing page would use, if any.
    std::optional<std::string> serviceAddress() const;

    RemoteCoordinator& connection() { return *connection_; }
    const RemoteCoordinator& connection() const { return *connection_; }
    HostEventLog& events() { return events_; }
    // The phone's applied input and the session's round trips, for the popover and the tray mark.
    HostActivityFeed& activity() { return activity_; }
    HostPreferences& preferences() { return preferences_; }

    // ---- sharing lifecycle ----
    void reconcileSharing();
    // A browser session began or ended: once none is live, a pairing refused for it stands no
    // longer, and the displays (left unlisted while one was) and the phone's sharing are brought
    // up to date.
    void browserViewerChanged();
    void start(const HostDisplay& display);
    void stop();
    void stopSharing();
    void pauseSharing(double seconds);
    void cancelTimedPause();
    void resumeSharing();
    void setLocalOnly(bool on);
    void stopForTermination();
    void relaunch();
    enum class AvailabilityEvent {
        systemWillSleep, systemDidWake, sessionResigned, sessionActivated,
        screenLocked, screenUnlocked, displaySlept, displayWoke,
    };
    void handleAvailability(AvailabilityEvent event);
    void handleScreenChange();

    // ---- away mode ----
    // This host never switches away mode on; what acts is the lock at launch after a run that
    // ended while its cover was up. Called once at start-up.
    void startAwayMode();
    AwayConditions awayConditions() const;
    void awayStateChanged();
    void awayWillRequestLock();
    void awayLog(const std::string& line);
    void recordAwayError(const std::string& line);
    void setAwayMode(bool on);
    // The quit's prepare step: true when the quit waits for `reply`. `userQuit` is false for
    // logout, shutdown and signals, which never wait more than 2 s.
    bool prepareForQuit(std::function<void(bool)> reply, bool userQuit);

    // ---- permissions and displays ----
    void pollPermissions();
    void evaluateUpgradeRegrant();
    bool refreshInputAccess();
    void openSystemSettings(HostSystemSettingsPane pane);
    void captureNeedsApproval();
    void checkCaptureApproval();
    void clearCaptureApproval();
    void loadDisplays();
    void invalidateDisplays(HostDisplayRefreshStatus status);
    std::optional<HostDisplay> validatedSelectedDisplay();
    void selectDisplay(std::uint32_t id);

    // ---- pairing and the pending removal ----
    // The refusal's text while a browser views.
    static constexpr const char* kBrowserBlocksPairing = "Browser access is on. Stop it before pairing a phone.";
    void beginPairing();
    void requestPairing();
    void clearDeferredPairing();
    void setServiceAddress(const std::string& address);
    void copyPairingCode();
    void declinePhone();
    void approvePhone();
    void clearPairingCode();
    void revoke();
    void loadPendingServerRemoval();
    // Asks the service to delete this computer's room, then forgets the pair here. The proof
    // is saved first, so a removal survives a restart and blocks pairing and sharing until done.
    void removeServerRoom();
    // The local cleanup once the service confirmed; throws HostRoomRemovalCleanupError or a
    // keyring error.
    void finishConfirmedServerRemoval(const ServerDataRemovalRequest& request);
    // Drops a removal the service has not confirmed (after the owner agreed): the record goes,
    // the pair stays, sharing stays off until resumed. A confirmed one can only be finished.
    void cancelServerRemoval();
    bool serverRemovalBusy() const { return serverRemovalBusy_; }

    // ---- the phone's picture session ----
    // idle between sessions; couch: the phone steers without a picture; refused: the phone
    // asked for couch and is told why not, then dropped.
    enum class SessionState { idle, picture, couch, refused };
    SessionState sessionState() const { return sessionState_; }
    std::uint64_t inputEpoch() const { return inputEpoch_; }
    std::uint64_t captureScopeEpoch() const { return captureScopeEpoch_; }
    std::uint64_t captureAttempt() const { return captureAttempt_; }
    bool captureHealthy() const { return captureHealthy_; }
    std::optional<double> captureUnhealthySince() const { return captureUnhealthySince_; }
    std::optional<std::uint32_t> capturedDisplayID() const { return capturedDisplayID_; }
    // When the phone paused its picture (continuous-clock seconds); none while it watches.
    std::optional<double> phonePauseSince() const { return phonePauseSince_; }
    void setPhonePause(std::optional<double> since);
    // What the session did, for a development host's transcript: "session", "capture",
    // "input", "clipboard", "file" and "audio" reports.
    std::function<void(std::string_view kind, const Json& fields)> onSessionReport;
    struct SessionCounters {
        std::int64_t feedbackAcks = 0;
        std::int64_t feedbackRefreshes = 0;
        std::int64_t inputPosted = 0;
    };
    const SessionCounters& sessionCounters() const { return sessionCounters_; }
    // The stored session reports, newest first, as loaded at launch and after each save.
    const std::vector<SessionDiagnosticReport>& diagnosticReports() const { return diagnosticReports_; }
    // Removes one stored report, then publishes the store's list afresh (which also drops any
    // report gone stale meanwhile).
    void deleteDiagnosticReport(const Uuid& id);
    // One statistics report of the session's peer, folded into the session's report.
    void senderStatistics(const StreamStatsReport& report);
    // Adds one to the host's input counter `word` (the diagnostics report lists them).
    void countInput(const std::string& word);
    const std::map<std::string, std::int64_t>& inputCounts() const { return inputCounts_; }

    // Why an incoming file is refused now, as its reason word; none: it may come in.
    std::optional<std::string> fileTransferRefusal() const;
    // Whether automatic clipboard sync may run now.
    bool automaticClipboardAllowed() const;
    // The host's feature words for the current session.
    std::vector<std::string> advertisedFeatures() const;
    // The capture-health message as it would be sent now with health `h` (after the presence
    // and session rules).
    // Offers the phone a fresh input capability token when input may be used.
    RemoteAction captureHealthMessage(bool h, std::optional<HostPresence> presence);
    // Builds and sends the capture-health message (none: the session's own health).
    void sendCaptureHealth(std::optional<bool> healthy, std::optional<HostPresence> presence);
    // One control action of the phone, decoded and validated by the coordinator.
    void receiveControl(const RemoteAction& action);
    // Releases held remote input, telling the phone when asked.
    void releaseRemoteInput(bool notifyPhone);
    // Turns input injection on or off.
    void setInputEnabled(bool enabled);
    // Stops capture; the session stays.
    void stopCapture();
    // Drops text focus tracking and pending probes.
    void invalidateTextFocus();
    // Advanced (wrapping) by every invalidateTextFocus(); a focus answer is current only while
    // the revision it was taken at is.
    std::uint64_t textFocusRevision() const { return textFocusRevision_; }
    // Brings input, clipboard, file transfer and away mode into line with the control setting,
    // telling the phone what it may do when asked.
    void applyControlState(bool notifyPhone);
    // Whether the desktop's system audio may go out now, and its application.
    bool systemAudioAllowedNow() const;
    void reconcileSystemAudio();
    bool systemAudioRunning() const { return systemAudio_ != nullptr; }
    // The phone asked for (or stopped asking for) the computer's audio.
    void setPhoneAudioRequested(bool requested);
    // The capture reported its health.
    void captureHealthChanged(bool healthy);
    // One firing of the 0.25 s lifecycle timer.
    void lifecycleTick();

    // ---- input intake (RemoteHostModelInput.cpp) ----
    // The capability tokens offered to the phone and whether it has used them.
    const NativeInputFreshness& inputFreshness() const { return inputFreshness_; }
    // The coordinator's causal hooks.
    void adoptCausalContext(const InputCausalEnvelope& envelope);
    void receiveCausalInput(const InputCausalEnvelope& envelope, const std::optional<RemoteAction>& semantic);
    void causalInputRejected(const RemoteAction& action);
    // Answers a "text" with its request id (1 to 32 bytes; any other sends nothing).
    void sendTextResult(const std::string& requestID, bool accepted);
    // The held-input lease of the lifecycle tick: released, with a notice, once it runs out.
    void expireInputLease();
    // The desktop's double-click interval as offered with capability tokens, held to 0.1-2.0 s.
    double doubleClickInterval() const;

    // ---- coding-agent alerts (RemoteHostModelAgents.cpp) ----
    // Sends the alert to the live phone in capture-health messages; true when it went out.
    bool deliverAgentAlert(const AgentAlertFrame& frame);
    // Puts the alert in the outbox for the next capture-health messages; the oldest goes when
    // more than 4 wait.
    void queueAgentAlert(const AgentAlertFrame& frame);
    // Gives the alert service the push relay of the current pairing, when that changed.
    void refreshAgentPushRelay();
    // The pair the push relay was last made from.
    const std::optional<HostPair>& agentPushPair() const { return agentPushPair_; }
    // Alerts waiting to ride a capture-health message, oldest first (at most 4).
    const std::vector<AgentAlertFrame>& agentAlertOutbox() const { return agentAlertOutbox_; }
    // For the capture-health message: the alert it carries (the oldest waiting, while a whole
    // display is shared) ...
    std::optional<AgentAlertFrame> agentAlertForCaptureMessage() const;
    // ... and, once a message that carried one was sent, the drop of that alert.
    void agentAlertCarried();
    // Installs the hook script and answers the setup text the owner pastes into the agents.
    std::string agentHookSetup();
    // Puts agentHookSetup() on the clipboard.
    void copyAgentHookSetup();
    // The guest section of Settings.
    void createGuestLink();
    void copyGuestLink(const std::string& id);
    void approveGuest(const std::string& id);
    void revokeGuest(const std::string& id);

    // ---- diagnostics (RemoteHostModelDiagnostics.cpp) ----
    // The facts of the diagnostics report, read now.
    HostDiagnosticsSnapshot diagnosticsSnapshot() const;
    // The report the owner copies for support (every value sanitized).
    std::string diagnosticsReport() const;
    // Puts diagnosticsReport() on the clipboard.
    void copyDiagnostics();

    // ---- what the windows set directly (RemoteHostModelWindowActions.cpp) ----
    // Each sets the published value and stores it; a value equal to the current one writes and
    // logs nothing where noted.
    void skipAccessibility();
    void skipPairing();
    // Clears the pairing request only (no service call).
    void cancelPairingRequest();
    void setChimeOnConnect(bool on);
    // Equal value: nothing; else stored and logged once.
    void setMenuBarIconShown(bool shown);
    // Puts the display's own mode back, as the windows' restore button asks.
    void restoreNormalSize();
    // Away mode covers the screen now.
    void coverNow();
    // The lock warning is gone until the next unexpected lock.
    void dismissLockWarning();
    // Opens the desktop's lock-screen settings.
    void openLockScreenSettings();
    // A new token for the agent link: the old one is refused from now on.
    void resetAgentAlertLink();
    // ---- the phone's requests (RemoteHostModelRequests.cpp, RemoteHostModelDisplayList.cpp) ----
    // View-only picture: the phone watches and nothing it sends is posted.
    bool liveViewOnly() const { return liveViewOnly_; }
    // The phone asked to end the session; nothing that needs a live session is accepted after.
    bool deliberatePeerEnding() const { return deliberatePeerEnding_; }
    std::optional<std::uint64_t> acceptedPhonePauseEpoch() const { return acceptedPhonePauseEpoch_; }
    // "pause", "resume", "sessionEnd", "viewOnly", "wake", "curtain" and "lockMac".
    void receiveSessionExtension(const RemoteAction& action);
    // A heartbeat carrying a pointer probe: answered with the cursor on the captured display.
    void receivePointerProbe(const RemoteAction& action);
    // "wakeRequest": wake another of the owner's computers on this network.
    void receiveWakeRequest(const RemoteAction& action);
    // Whether this computer can serve wake requests now.
    bool wakeHelperAvailable() const;
    // Stops capture and input while the phone is away (or ending the session); the session stays.
    void pauseForPhoneBackground(bool ending);
    void resumeAfterPhoneBackground();
    // The "displays" message, with a big-text error and the request it answers.
    void sendDisplayList(std::optional<BigTextError> scaleError, std::optional<std::string> scaleRequestID);
    // "displays", "display" and "displayScale".
    void receiveDisplaySelection(const RemoteAction& action);
    // Moves a picture session to another display.
    void switchSessionDisplay(std::uint32_t id);

    // ---- big text's side of a display-mode change (RemoteHostModelBigText.cpp) ----
    // Stops everything that depends on the old geometry before a change.
    void bigTextQuiesce();
    // After a change: waits for a settled display list and resumes the picture on it;
    // `done(true)` when it resumed on a configuration big text still owns.
    void bigTextResume(std::uint32_t display, std::function<void(bool)> done);
    // The controller's phase changed.
    void bigTextStateChanged();
    bool bigTextResuming() const { return bigTextResuming_; }
    bool bigTextNeedsRefresh() const { return bigTextNeedsRefresh_; }

    // ---- text focus (RemoteHostModelTextFocus.cpp) ----
    // After an accepted tap or key: asks whether a text field has the keyboard and answers the
    // phone's probe. `point` is the tap in global display pixels (none for keys); `issuedAt` is
    // the uptime of the phone's action.
    void scheduleTextFocusProbe(const std::string& probe, std::optional<Point> point, bool geometry, double issuedAt);
    // How many controllable sessions began (each prewarms the front application once).
    std::uint64_t axPrewarms() const { return axPrewarms_; }

    // ---- couch and refused sessions (RemoteHostModelCouch.cpp) ----
    std::optional<SessionModeRefusal> refusal() const { return refusal_; }
    std::optional<SessionModeRefusal> pendingModeReason() const { return pendingModeReason_; }
    bool couchHealthy() const { return couchHealthy_; }
    bool pictureRefreshPending() const { return pendingPictureRefresh_.has_value(); }
    // How many times the login session's lock and console state was read (its cache at work).
    std::uint64_t sessionStateReads() const { return sessionStateReads_; }
    CouchAdmissionInputs couchAdmissionInputs() const;
    CouchHealthInputs couchHealthInputs();
    // "mode": between picture and couch.
    void receiveModeRequest(const RemoteAction& action);
    void beginCouch(bool restoringBigText);
    void beginRefused(SessionModeRefusal reason);
    // Recomputes and applies couch health; false outside couch.
    bool refreshCouchHealth();
    void cancelPictureRefresh();
    void finishPictureRefresh();

    // ---- settings (RemoteHostModelSettings.cpp) ----
    // Each saves the setting, brings the session into line and logs one line; the ones that
    // change what the phone may see or do are ignored while an application or window is shared.
    void setControl(bool on);
    void setAllowSystemAudio(bool on);
    void setKeepAwake(bool on);
    void setOpenAtLogin(bool on);
    void confirmBackgroundChoices(bool openAtLogin, bool keepAwake);
    void setAutomaticRecovery(bool on);
    void setPrivacyCurtain(bool on);
    void setAllowBigText(bool on);
    void setAgentAlerts(bool on);
    void setCompatibilityVideoEncoder(bool on);
    void setNewestFrameWins(bool on);
    // What the capture scope chooser last chose; a whole display until it exists.
    CaptureScopeFrame::Kind captureScopeKind() const { return captureScopeKind_; }
    void setCaptureScopeKind(CaptureScopeFrame::Kind kind) { captureScopeKind_ = kind; }

    // ---- capture trouble, load and vitals (RemoteHostModelCapture.cpp) ----
    // The capture failed (its onFailure).
    void captureFailed(const CaptureError& error);
    // Window exclusions in force were dropped (the capture's onExclusionLost).
    void exclusionLost();
    // One statistics report of the session's video sender.
    void observeLoad(const StreamStatsReport& report, bool provenLocalLink);
    // The phone's load feedback from a current heartbeat, counted for 2.5 s; none clears it.
    void phoneLoadArrived(const std::optional<PhoneLoadFeedback>& feedback);
    const std::optional<LadderState>& ladderState() const { return ladderState_; }
    const std::optional<BusyState>& busyState() const { return busyState_; }
    bool loadMonitorRunning() const { return adaptation_ != nullptr; }
    bool vitalsRunning() const { return vitals_ != nullptr; }
    // Starts the load and vitals monitors for the session's video sender (none: a session
    // without a real sender, whose reports come through observeLoad).
    void beginLoadMonitor(const std::shared_ptr<PeerMedia>& peer);
    void endLoadMonitor();
    // A picture's capture started for the current session: big text's grace restore is called
    // off on a whole display, the away mode looks again and the load monitor starts.
    void captureStarted(const std::shared_ptr<PeerMedia>& peer);
    // The phone's pointer overlay feed: runs from a session's start to its end or pause.
    const HostPointerTelemetry& pointerTelemetry() const { return *pointerTelemetry_; }
    // Saves the ended session's report when statistics came, then starts a fresh recorder.
    void saveSessionReport();
    // Wakes the display for a session when it sleeps (always with `force`).
    void wakeDisplayForRemoteSession(bool force);

    // ---- capture scope (RemoteHostModelCapture.cpp) ----
    const std::vector<HostCaptureScopeOption>& captureScopeOptions() const { return captureScopeOptions_; }
    const std::optional<HostCaptureTarget>& captureScopeTarget() const { return captureScopeTarget_; }
    CaptureScopeFrame captureScopeStatus() const;
    // Lists the selected display's applications and windows off the main thread; only the newest
    // listing is applied.
    void refreshCaptureScopes();
    // "display", a listed target's id, or "unavailable". Ends the running session.
    void selectCaptureScope(const std::string& id);

    // ---- privacy curtain and away cover (RemoteHostModelCurtain.cpp) ----
    PrivacyCurtainState curtainState() const { return curtainState_; }
    bool curtainUp() const { return env_.services.curtain->up(); }
    // Whether the captured picture is free of the away cover.
    bool awayPictureClear() const;
    bool awayCoverWanted() const { return env_.services.away->coverUp(); }
    void reconcileCurtain();
    void liftCurtain();
    // The screen locked while the model runs; warns when nobody chose the lock.
    void noteUnexpectedLock(bool requestedByAway = false);
    enum class LockWarningKind { lockedWhileSharing, screenSaverLocked };
    struct LockWarning {
        LockWarningKind kind = LockWarningKind::lockedWhileSharing;
        double at = 0;  // wall date
        bool awayArmed = false;
        bool operator==(const LockWarning&) const = default;
    };
    const std::optional<LockWarning>& lockWarning() const { return lockWarning_; }
    // "recovered" within the first hour after a relaunch that followed an unexpected exit.
    std::optional<std::string> recoveryEventForPhone() const;

    // ---- settings helpers ----
    void updatePowerAssertions();
    void refreshBackgroundStates();
    void updateHangWatchdog(bool curtainUp);
    void startWatchdog();

    // The last flags handed to the hang watchdog (none before it started).
    std::shared_ptr<HostHangWatchdog> hangWatchdog() const { return hangWatchdog_; }

private:
    explicit RemoteHostModel(Environment environment);
    void initialize();

    // main-thread tasks that hold the model weakly
    void later(std::function<void(RemoteHostModel&)> task);
    TimerHandle after(std::chrono::nanoseconds delay, std::function<void(RemoteHostModel&)> task);

    void changed();
    void record(HostEventLog::Kind kind, std::string_view text);
    void readSettings();
    void installHooks();
    void startDesktopEvents();
    void wireAgentAlerts();
    void copyText(const std::string& text);
    void schedulePermissionTick();
    void scheduleTimedResume(double continuousDeadline, double resumesAt);

    void setActive(bool value);
    void setSelected(std::uint32_t value);
    void setWantsSharing(bool value);
    bool pendingRemovalBlocks();
    void connectionDidChange();
    void recordServiceTransition();
    void finishIfCoordinatorStopped();
    void reconcileStartResult();
    void goUnavailable(AvailabilityEvent event);
    void comeBack();
    void finishAvailability();
    void tearDownForUnavailability(HostPresence presence);
    void endCapture();
    void phoneConnected();
    void beginCapture(bool keepingExclusions);
    void startCaptureTask();
    void advanceEpoch();
    void startLifecycleTimer();
    bool stillCurrent(std::uint64_t attempt, const std::shared_ptr<SessionMedia>& media) const;
    void reconcileClipboardSync();
    // Files travel on the current session's channel.
    void linkFilesToSession();
    void ensureTransferServices();
    void submitInput(const RemoteAction& action, bool upgraded);
    void receiveRelease(const RemoteAction& action);
    void inputReceipt(const RemoteAction& action, bool upgraded, std::optional<double> arrivalMs,
                      const HostInputExecutor::Receipt& receipt);
    void causalReceipt(const HostInputExecutor::BatchReceipt& batch, const std::optional<RemoteAction>& semantic,
                       std::optional<double> arrivalMs);
    // The release body, under the executor's lock: the notice to send once the lock is let go.
    std::optional<RemoteAction> releaseHeld(HostInputExecutor::Access& access, bool notifyPhone);
    void retryRelease(std::uint64_t holdID, std::optional<std::string> releasedHold, std::uint64_t epoch,
                      bool notifyPhone, int remaining);
    // Whether input may be posted now (control available, posting granted, a healthy picture).
    bool inputInjectionAllowed() const;
    void receiveHeartbeat(const RemoteAction& action);
    void report(std::string_view kind, const Json& fields);
    void applyDisplays(std::optional<std::vector<HostDisplay>> listed, std::uint32_t previous);
    bool screenCaptureAllowed() const;
    void markPairingExpired();
    void clearOwnClipboardCode();
    // capture, load and curtain plumbing
    void installCurtainHooks();
    void installCaptureHooks();
    void stopRemoteInput();
    void raiseCurtain();
    void applyAwayCurtainSettings();
    void excludeCoverFromCapture();
    void excludeAwayCover(std::set<std::uint32_t> windows, std::function<void(bool)> done);
    void curtainPhaseChanged(HostCurtain::Phase phase);
    void noteCurtainUp(bool up);
    void applyScopeRefresh(std::uint64_t generation, std::optional<HostCaptureScope> refreshed);
    void updateScopeKind();

    Environment env_;
    HostEventLog events_;
    HostActivityFeed activity_;
    HostPreferences preferences_;
    std::unique_ptr<RemoteCoordinator> connection_;
    std::shared_ptr<HostPostingGrantSnapshot> postingGrant_;
    std::unique_ptr<HostInputAccessCache> inputAccessCache_;
    std::shared_ptr<HostHangWatchdog> hangWatchdog_;
    std::vector<std::function<void()>> observers_;
    bool changePosted_ = false;

    // published
    bool wantsSharing_ = false;
    bool active_ = false;
    HostAutoStartGate autoStart_;
    std::optional<double> timedPauseResumesAt_;  // wall date
    std::optional<HostAvailabilityNote> unavailableReason_;
    std::optional<std::string> detail_;
    std::optional<std::string> pairingRefusal_;
    bool crashLoopStopped_ = false;
    bool displayAsleep_ = false;
    bool keepAwakeEnabled_ = false;
    bool keepAwakeActive_ = false;
    bool onBattery_ = false;
    HostPermissionStatus screenRecordingPermission_ = HostPermissionStatus::unchecked;
    HostInputAccess inputAccess_;
    HostCaptureApproval captureApproval_;
    std::vector<HostSystemSettingsPane> turnedOffByUpdate_;
    bool screenRecordingSettingsOpened_ = false;
    bool accessibilitySettingsOpened_ = false;
    bool accessibilitySkipped_ = false;
    std::vector<HostDisplay> displays_;
    std::uint32_t selected_ = 0;
    HostDisplayRefreshStatus displayRefreshStatus_ = HostDisplayRefreshStatus::notChecked;
    bool captureScopeNeedsSelection_ = false;
    std::string pairingCode_;
    std::optional<double> pairingExpires_;
    bool pairingExpired_ = false;
    bool pairingRequested_ = false;
    bool pairingDeferred_ = false;
    bool serverRemovalPending_ = false;
    std::optional<std::string> serverRemovalMessage_;
    std::optional<std::string> localPairRemovalMessage_;
    HostControlConsentState controlConsent_;
    bool chimeOnConnect_ = true;
    bool allowSystemAudio_ = true;
    bool consentPending_ = true;
    bool openAtLogin_ = false;
    HostBackgroundItemState loginItemState_ = HostBackgroundItemState::off;
    HostBackgroundItemState recoveryState_ = HostBackgroundItemState::off;
    bool menuBarIconShown_ = true;
    bool curtainPreference_ = false;
    bool awayModeEnabled_ = false;
    bool awayIntroShown_ = false;
    std::shared_ptr<AwayModeHost> awayHost_;
    bool awayCoverRecorded_ = false;
    bool awayRecordFailed_ = false;

    // private
    bool serviceRegistered_ = false;
    bool serviceReconnecting_ = false;
    bool listeningWithoutSharing_ = false;
    TimerHandle timedPauseTask_;
    std::optional<double> timedPauseDeadline_;  // continuous-clock seconds
    TimerHandle unavailabilityTeardown_;
    TimerHandle permissionTimer_;
    bool screenLocked_ = false;
    bool terminating_ = false;
    bool setupWasComplete_ = false;
    bool recoveryNoticePending_ = false;
    // The phone of this session was told "recovered"; the notice ends with the session.
    bool recoveryNoticeDelivered_ = false;
    bool bigTextEndedForLifecycle_ = false;
    double bigTextLastRestoreRetry_ = 0;
    bool curtainLocallyDismissed_ = false;
    bool deliberatePeerEnding_ = false;
    std::optional<std::uint64_t> acceptedPhonePauseEpoch_;
    std::uint64_t displayRefreshGeneration_ = 0;
    std::uint64_t displaySnapshotGeneration_ = 0;
    bool displayRefreshRunning_ = false;
    bool captureApprovalCheckRunning_ = false;
    std::uint64_t captureApprovalGeneration_ = 0;
    std::optional<PendingHostRoomRemoval> pendingServerRemoval_;
    bool serverRemovalBusy_ = false;
    bool serverRemovalReadFailed_ = false;
    std::optional<std::int64_t> clipboardCodeChangeCount_;  // the clipboard still holds our code
    bool hooksInstalled_ = false;

    // the phone's session
    SessionState sessionState_ = SessionState::idle;
    std::uint64_t inputEpoch_ = 0;
    std::uint64_t captureScopeEpoch_ = 0;
    std::uint64_t captureAttempt_ = 0;
    bool captureHealthy_ = false;
    std::optional<double> captureUnhealthySince_;
    std::optional<double> sessionStartedAt_;
    std::int64_t sessionsThisLaunch_ = 0;
    std::optional<double> lastSessionDuration_;
    std::map<std::string, std::int64_t> inputCounts_;
    std::optional<std::uint32_t> capturedDisplayID_;
    std::optional<double> phonePauseSince_;
    SessionCounters sessionCounters_;
    DiagnosticSessionRecorder diagnosticRecorder_;
    std::unique_ptr<SessionDiagnosticStore> diagnosticStore_;
    std::vector<SessionDiagnosticReport> diagnosticReports_;
    std::unique_ptr<RemoteCapture> capture_;
    std::shared_ptr<HostPointerTelemetry> pointerTelemetry_;
    std::unique_ptr<HostPhoneInput> input_;
    NativeInputFreshness inputFreshness_;
    std::shared_ptr<HostClipboardService> clipboard_;
    std::shared_ptr<HostFileTransferService> files_;
    bool transferServicesMade_ = false;
    std::optional<std::uint64_t> captureTaskWaiting_;  // the attempt whose media has not connected yet
    bool captureKeepingExclusions_ = false;
    TimerHandle lifecycleTimer_;
    std::uint64_t textFocusRevision_ = 0;
    bool phoneAudioRequested_ = false;
    std::unique_ptr<HostSystemAudio> systemAudio_;
    std::weak_ptr<SessionMedia> systemAudioMedia_;  // the media systemAudio_ sends on

    // coding-agent alerts
    std::optional<HostPair> agentPushPair_;
    std::vector<AgentAlertFrame> agentAlertOutbox_;
    // load and vitals
    std::shared_ptr<HostAdaptationLoop> adaptation_;
    std::unique_ptr<MacVitalsMonitor> vitals_;
    std::optional<LadderState> ladderState_;
    std::optional<BusyState> busyState_;

    // capture scope
    std::optional<HostCaptureScope> captureScopes_;
    std::vector<HostCaptureScopeOption> captureScopeOptions_{{"display", "Entire display"}};
    std::optional<HostCaptureTarget> captureScopeTarget_;
    std::uint64_t captureScopeRefreshGeneration_ = 0;
    std::uint64_t captureScopeSelectionGeneration_ = 0;

    // curtain and away cover
    PrivacyCurtainState curtainState_ = PrivacyCurtainState::off;
    bool curtainRaising_ = false;
    bool awayCoverWasWanted_ = false;
    bool awayMarkerCommitted_ = false;
    bool awayMarkerFailed_ = false;
    bool awayCoverRaiseFailed_ = false;
    HostAwayMode::Phase lastAwayPhase_ = HostAwayMode::Phase::off;
    std::uint64_t awayExclusionGeneration_ = 0;
    struct AwayExclusionReceipt {
        std::set<std::uint32_t> windowIDs;
        std::uint64_t captureAttempt = 0;
    };
    std::optional<AwayExclusionReceipt> awayExclusionReceipt_;
    std::optional<double> screenSaverStartedAt_;
    std::optional<LockWarning> lockWarning_;
    std::optional<bool> reportedCurtainUp_;
    // the phone's requests
    bool receivePhoneRequest(const RemoteAction& action);
    // The request's epoch is current in a live picture session.
    bool requestCurrent(const RemoteAction& action) const;
    // Control allowed, not view only, away mode clear and event posting granted.
    bool controlAvailable() const;
    // The health the phone is told after one of its requests.
    bool sessionHealth() const;
    void enterViewOnly(const RemoteAction& action);
    bool liveViewOnly_ = false;
    std::optional<double> pointerLastResponseAt_;
    std::shared_ptr<HostLANWakeService> lanWake_;
    // text focus
    struct TextFocusProbe;
    bool textFocusIsCurrent(const TextFocusProbe& probe) const;
    std::optional<Rect> textFocusBounds() const;
    void textFocusTapStep(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result);
    void textFocusAccept(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result);
    void textFocusQuery(std::shared_ptr<TextFocusProbe> probe);
    void textFocusAnswer(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result);
    std::shared_ptr<TextFocusProbe> textFocusTask_;
    void cancelTextFocusTask();
    // A controllable session (live, control available, input on): its rising edge prewarms.
    bool axPrewarmSessionActive() const;
    void reconcileAXPrewarm();
    void endAXPrewarm();
    bool axPrewarmWasActive_ = false;
    std::uint64_t axPrewarms_ = 0;
    // couch
    void admitPhone();
    bool couchLockedOrAway();
    // Hands the guest service its hooks and the coordinator's guest frames.
    void wireGuests();
    // Whether a guest context existed when Settings was last told.
    bool guestsAvailableShown_ = false;
    void sendRequestHealth();
    bool couchHealthy_ = false;
    std::optional<SessionModeRefusal> refusal_;
    std::optional<SessionModeRefusal> pendingModeReason_;
    TimerHandle refusalTeardown_;
    std::optional<CouchPictureRefreshTicket> pendingPictureRefresh_;
    std::weak_ptr<SessionMedia> pendingPictureRefreshPeer_;
    TimerHandle pictureRefreshTimeout_;
    std::optional<double> lastPhoneHeartbeatAt_;
    CouchSessionSnapshotCache couchSnapshots_;
    std::uint64_t sessionStateReads_ = 0;
    // The display configuration changed during couch mode: the display list is not to be trusted
    // for a switch to the picture until it is listed again.
    bool displaysStaleFromCouch_ = false;
    // Lists the displays for a pending switch to the picture, also while a session is active.
    void reloadDisplaysForPicture();
    // A display change while the phone steers without a picture.
    void couchDisplaysChanged();
    // big text
    void attachBigText();
    void verifiedDisplays(std::optional<std::uint32_t> including, std::function<void(std::optional<std::vector<HostDisplay>>)> done);
    void verifyDisplaysAttempt(std::optional<std::uint32_t> including, std::uint64_t snapshot, int attempt,
                               std::function<void(std::optional<std::vector<HostDisplay>>)> done);
    void refreshAfterBigTextChange();
    bool bigTextSessionStreaming() const;
    // A screen change now may be big text's own: a change, its resume or the refresh after it runs.
    bool bigTextChangeUnderWay() const;
    // Grows the covers over both the old and the new arrangement before a mode switch.
    void prepareCurtainForBigTextChange();
    std::shared_ptr<BigTextHost> bigTextHost_;
    bool bigTextResuming_ = false;
    bool bigTextNeedsRefresh_ = false;
    bool bigTextRefreshRunning_ = false;
    std::uint64_t bigTextRefreshGeneration_ = 0;

    // settings
    CaptureScopeFrame::Kind captureScopeKind_ = CaptureScopeFrame::Kind::display;
    bool curtainRaiseFailed_ = false;
};

}  // namespace morlane
