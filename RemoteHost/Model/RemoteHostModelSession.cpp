// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include <algorithm>
#include <limits>

#include "RemoteHost/Capture/CaptureFrameSink.hpp"
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/HostFeatureList.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Session/SessionFeature.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Transfer/FolderFileTransfer.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// The period of the session tick. startLifecycleTimer posts the first tick and lifecycleTick
// re-posts itself with the same value, so each one is a one-shot timer. Health messages, input
// access checks and curtain updates repeat at this pace.
constexpr auto kLifecycleInterval = std::chrono::milliseconds(250);
// A phone that paused its picture this long is dropped.
constexpr double kPhonePauseLimit = 45.0;

// The session's video sender as the capture's frame sink. Holds the peer weakly: a frame that
// arrives after the session ended goes nowhere. Capture queue (pushFrame), main (the rest).
class PeerFrameSink final : public CaptureFrameSink {
public:
    explicit PeerFrameSink(std::weak_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}

    // The lock holds the peer for the length of the call, so it cannot be destroyed while it is
    // taking the frame.
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override {
        if (auto peer = peer_.lock()) peer->pushFrame(buffer, timeStampNs, displayMs, timing);
    }
    // Null means the peer is gone. The pointer is borrowed: this sink does not keep the counters
    // alive after returning it.
    StreamCounters* counters() override {
        auto peer = peer_.lock();
        return peer ? peer->counters().get() : nullptr;
    }
    bool fullColorCaptureEnabled() const override {
        auto peer = peer_.lock();
        return peer && peer->fullColorCaptureEnabled();
    }

private:
    std::weak_ptr<PeerMedia> peer_;
};

// Null media and media of another kind both give null, because the cast of a null pointer is null.
// Callers therefore test only the result.
std::shared_ptr<PeerMedia> peerOf(const std::shared_ptr<SessionMedia>& media) {
    const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(media);
    return session ? session->peer() : nullptr;
}

// The display's frame where input is placed: points from the main display's top-left corner.
Rect inputFrameOf(const HostDisplay& display, const std::vector<HostDisplay>& displays) {
    // A scale of zero or less would make the divisions below meaningless, so it counts as 1. For
    // example, with the main display at 0,0 and this one at x 2560, 3840 pixels wide, scale 2, the
    // frame starts at 1280 and is 1920 points wide. A display left of the main one gets a negative
    // x.
    const double scale = display.pointPixelScale > 0 ? display.pointPixelScale : 1.0;
    const auto main = std::find_if(displays.begin(), displays.end(), [](const HostDisplay& d) { return d.main; });
    // When no display is marked as main, the origin falls back to 0,0 and the display's own
    // position is used as it is.
    const double originX = main == displays.end() ? 0 : main->x;
    const double originY = main == displays.end() ? 0 : main->y;
    return Rect((display.x - originX) / scale, (display.y - originY) / scale, display.pixelWidth / scale,
                display.pixelHeight / scale);
}


}  // namespace

void RemoteHostModel::report(std::string_view kind, const Json& fields) {
    if (onSessionReport) onSessionReport(kind, fields);
}

// ---- admission ----

void RemoteHostModel::phoneConnected() {
    report("session", {{"state", "authenticated"}});
    // The chime condition below reads connected() and terminating_ after this call, so an
    // admission that ends in a dropped connection makes no sound.
    admitPhone();
    // The connect chime, handed to the sound server without waiting.
    if (chimeOnConnect_ && connection_->connected() && !terminating_ && env_.services.connectChime) {
        env_.services.connectChime();
    }
}

// Asynchronous capture callbacks use this to find out whether they still matter. The attempt
// number moves in beginCapture, stopCapture and endCapture. The media comparison also catches a
// session that was replaced while the number stayed the same.
bool RemoteHostModel::stillCurrent(std::uint64_t attempt, const std::shared_ptr<SessionMedia>& media) const {
    return captureAttempt_ == attempt && connection_->connected() && connection_->media() == media;
}

// Starts a new input epoch. Outgoing messages are stamped with inputEpoch_ and receiveHeartbeat
// compares the phone's epoch with it, so heartbeats from before this call no longer change the
// picture, the audio wish or the video feedback.
void RemoteHostModel::advanceEpoch() {
    // Held input goes back under the old epoch, with a notice the phone still matches.
    releaseRemoteInput(true);
    invalidateTextFocus();
    inputEpoch_ = advanceGeneration(inputEpoch_);
    captureScopeEpoch_ = advanceGeneration(captureScopeEpoch_);
    // Everything queued and every token offered belongs to the old epoch.
    if (input_) {
        input_->executor().invalidatePending();
        input_->executor().resetNativeSequence();
    }
    // Tokens issued for the old epoch are forgotten before the connection learns the new number.
    inputFreshness_.issued.clear();
    connection_->setHostInputEpoch(inputEpoch_);
}

// Validates first, then resets the per-attempt state, and only then starts capture. The early
// exits leave before the attempt number, the epoch and the session state are touched here. It also
// runs for a restart within a session, so whatever must survive a restart is created only when
// absent.
void RemoteHostModel::beginCapture(bool keepingExclusions) {
    if (captureScopeNeedsSelection_) return stop();
    if (!screenCaptureAllowed()) {
        screenRecordingPermission_ = HostPermissionStatus::denied;
        stop();
        invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
        return;
    }
    // The screens changed while couch mode steered without a picture: the list is old.
    if (displaysStaleFromCouch_) {
        record(Kind::sharing, "Displays changed during Couch mode; restarting sharing before showing the picture");
        stop();
        invalidateDisplays(HostDisplayRefreshStatus::notChecked);
        loadDisplays();
        return;
    }
    // The list may have changed since the owner chose a display. If the chosen id is no longer in
    // it, sharing stops instead of falling back to another screen.
    const auto display = std::find_if(displays_.begin(), displays_.end(),
                                      [this](const HostDisplay& d) { return d.id == selected_; });
    if (display == displays_.end()) return stop();
    const std::shared_ptr<SessionMedia> media = connection_->media();
    // Media without a video sender (a session built on test fakes) runs without a picture.
    if (!media) return stop();
    if (env_.desktop->sessionState().locked) return handleAvailability(AvailabilityEvent::screenLocked);

    // True only for the first capture of a session. A restart keeps the original start date, so
    // the duration computed in endCapture covers the whole session, and sessionsThisLaunch_ counts
    // the session once.
    if (!sessionStartedAt_) {
        sessionStartedAt_ = env_.clock.wallDate();
        ++sessionsThisLaunch_;
        record(Kind::session, "Phone connected");
    }
    wakeDisplayForRemoteSession(false);
    captureUnhealthySince_.reset();
    updatePowerAssertions();
    // Makes callbacks of an earlier start fail their attempt check. It has to happen before
    // startCaptureTask copies the number into the new callbacks.
    captureAttempt_ = advanceGeneration(captureAttempt_);
    phonePauseSince_.reset();
    acceptedPhonePauseEpoch_.reset();
    capturedDisplayID_ = display->id;
    pointerLastResponseAt_.reset();
    // captureHealthChanged ignores reports in any other state, and systemAudioAllowedNow refuses
    // outside it, so the state is set before capture or audio can start.
    sessionState_ = SessionState::picture;
    env_.services.couch->hidePanel();
    refusal_.reset();
    refusalTeardown_.cancel();
    couchHealthy_ = false;
    ensureTransferServices();
    // Opened once and kept across capture restarts until endCapture releases it. A failure is only
    // reported: the session goes on without input, which is why users of input_ test it first.
    if (!input_ && env_.services.session.openInput) {
        std::string error;
        input_ = env_.services.session.openInput(error);
        if (!input_) report("input", {{"state", "failed"}, {"reason", error}});
    }
    // Input lands on the display being captured, whatever a couch session mapped before.
    if (input_) {
        input_->executor().configure(
            InputCaptureTarget{InputCaptureTarget::Style::display, inputFrameOf(*display, displays_), std::nullopt});
    }
    // Each attempt begins unhealthy with input switched off. The first healthy report reaches
    // captureHealthChanged, which turns input on if control is allowed, so nothing is posted
    // before a picture is known to flow.
    captureHealthy_ = false;
    reconcileClipboardSync();
    setInputEnabled(false);
    // Runs once the executor exists, so that its queue and sequence are reset too, and before the
    // pointer telemetry, which is begun with the new epoch.
    advanceEpoch();
    pointerTelemetry_->begin(inputFrameOf(*display, displays_), inputEpoch_);
    linkFilesToSession();
    startLifecycleTimer();
    reconcileCurtain();
    captureKeepingExclusions_ = keepingExclusions;
    captureTaskWaiting_.reset();
    // Without a connection the attempt number is parked and capture is not started. Both
    // endCapture and the next beginCapture clear the parked number, so it cannot outlive its
    // attempt.
    if (!connection_->connected()) {
        captureTaskWaiting_ = captureAttempt_;
        return;
    }
    startCaptureTask();
}

// The capture task: starts capture once the session's media is connected.
void RemoteHostModel::startCaptureTask() {
    // Audio is settled before the exits below. It depends on the media and the session rules, not
    // on whether a video sender or a capture stream is available.
    reconcileSystemAudio();
    // Looks up the display fixed by beginCapture, not selected_, so a selection changed in the
    // meantime does not redirect this attempt.
    const auto display = std::find_if(displays_.begin(), displays_.end(), [this](const HostDisplay& d) {
        return capturedDisplayID_ && d.id == *capturedDisplayID_;
    });
    if (display == displays_.end()) return;
    const std::shared_ptr<SessionMedia> media = connection_->media();
    const auto peer = peerOf(media);
    const bool keepingExclusions = captureKeepingExclusions_;
    const auto& platform = env_.services.session;
    // Without a peer video sender or the platform's capture parts there is no picture.
    // captureHealthy_ then keeps the false set by beginCapture, and input stays off.
    if (!peer || !platform.captureQueue || !platform.makeStream) return;
    // Created on the first start and reused by later attempts; teardown only stops it. The health
    // callback and the hooks are therefore installed once, not once per attempt.
    if (!capture_) {
        RemoteCaptureSession::Environment environment;
        environment.captureQueue = platform.captureQueue;
        environment.main = &env_.main;
        environment.clock = &env_.clock;
        environment.makeStream = platform.makeStream;
        capture_ = std::make_unique<RemoteCapture>(environment, platform.content);
        // The model owns capture_ and capture_ stores the callback. A shared pointer in the
        // callback would close an ownership cycle and keep the model alive.
        std::weak_ptr<RemoteHostModel> weak = weak_from_this();
        capture_->onHealth = [weak](bool healthy) {
            if (auto m = weak.lock()) m->captureHealthChanged(healthy);
        };
        installCaptureHooks();
    }
    const std::uint64_t attempt = captureAttempt_;
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    // Tells the phone what it is about to see: geometry first, then whether it may control, then
    // the capture scope. A false result reports that the model is gone, the attempt is stale or a
    // message could not be sent.
    auto beforeStart = [weak, attempt, media](const DisplayGeometry& geometry) {
        auto m = weak.lock();
        if (!m) return false;
        RemoteAction geometryMessage;
        geometryMessage.action = "geometry";
        geometryMessage.epoch = m->inputEpoch_;
        geometryMessage.x = geometry.size.width;
        geometryMessage.y = geometry.size.height;
        RemoteAction viewing;
        viewing.action = "viewing";
        viewing.epoch = m->inputEpoch_;
        // The phone is told 1 only when the owner allows control, the session is not view-only and
        // the system permits posting events. Failing one of the three makes it 0.
        viewing.x = m->allowControl() && !m->liveViewOnly_ && m->postingGranted() ? 1.0 : 0.0;
        RemoteAction capture;
        capture.action = "capture";
        capture.epoch = m->inputEpoch_;
        capture.captureScope = m->captureScopeStatus();
        // Currency is tested again before each message, so a session replaced between two sends
        // receives nothing more from this attempt. The first failed send also stops the rest.
        for (const RemoteAction* message : {&geometryMessage, &viewing, &capture}) {
            if (!m->stillCurrent(attempt, media)) return false;
            if (!m->connection_->sendControl(*message)) return false;
        }
        return true;
    };
    capture_->start(*display, std::make_shared<PeerFrameSink>(peer), keepingExclusions, captureScopeTarget_, beforeStart,
                    [weak, attempt, media, peer, width = display->pixelWidth, height = display->pixelHeight](
                        std::optional<CaptureError> error, std::uint64_t) {
                        auto m = weak.lock();
                        if (!m) return;
                        if (error) {
                            // Only the attempt number is compared here, not the connection. A
                            // start that failed because the phone left is still reported, while a
                            // failure of a superseded attempt is ignored.
                            if (m->captureAttempt_ != attempt) return;
                            // A shared window or application that has gone away takes its own path
                            // through captureFailed. Other errors are only reported and logged,
                            // and the session itself is not ended here.
                            if (error->kind == CaptureError::Kind::targetUnavailable &&
                                m->captureScopeKind_ != CaptureScopeFrame::Kind::display) {
                                return m->captureFailed(*error);
                            }
                            m->report("capture", {{"state", "failed"}, {"reason", error->what()}});
                            m->record(Kind::error, "Capture could not start (" + HostDiagnosticTexts::captureErrorCode(*error) + ")");
                            return;
                        }
                        if (!m->stillCurrent(attempt, media)) {
                            if (m->capture_) m->capture_->stop(false);
                            return;
                        }
                        m->captureStarted(peer);
                        m->report("capture", {{"state", "started"}, {"width", width}, {"height", height}});
                        m->reconcileCurtain();
                    });
}

// Reached from the start callback once the attempt has proved current. The load monitor begun here
// is ended by endCapture.
void RemoteHostModel::captureStarted(const std::shared_ptr<PeerMedia>& peer) {
    // The phone is back on the whole display: the mode its drop left is still wanted.
    if (captureScopeKind_ == CaptureScopeFrame::Kind::display) env_.services.bigText->cancelGrace();
    env_.services.away->refresh();
    beginLoadMonitor(peer);
}

// ---- teardown ----

void RemoteHostModel::endCapture() {
    env_.services.away->refresh();
    endAXPrewarm();
    invalidateTextFocus();
    // Remembered before the state becomes idle, so the "ended" report is sent once per session
    // even if teardown runs again on an idle model.
    const bool was = sessionState_ != SessionState::idle;
    // A start still in progress now fails its attempt check, so it cannot report success or begin
    // the load monitor after the teardown.
    captureAttempt_ = advanceGeneration(captureAttempt_);
    captureTaskWaiting_.reset();
    lifecycleTimer_.cancel();
    lifecycleTimer_ = TimerHandle();
    endLoadMonitor();
    if (capture_) capture_->stop(false);
    pointerTelemetry_->end();
    // Held keys and buttons must go back while the executor still exists, so this precedes
    // input_.reset(). The false means that the phone gets no notice of it.
    releaseRemoteInput(false);
    setInputEnabled(false);
    input_.reset();
    sessionState_ = SessionState::idle;
    // The wish to hear audio belongs to one session. The next phone starts from no and has to ask
    // in its own heartbeat.
    phoneAudioRequested_ = false;
    captureHealthy_ = false;
    captureUnhealthySince_.reset();
    capturedDisplayID_.reset();
    phonePauseSince_.reset();
    acceptedPhonePauseEpoch_.reset();
    liveViewOnly_ = false;
    pointerLastResponseAt_.reset();
    cancelPictureRefresh();
    // One session hears of the recovery.
    if (recoveryNoticeDelivered_) {
        recoveryNoticeDelivered_ = false;
        recoveryNoticePending_ = false;
    }
    // A lift at the computer, or a cover that would not rise, holds for this session only.
    curtainLocallyDismissed_ = false;
    curtainRaiseFailed_ = false;
    env_.services.couch->hidePanel();
    refusalTeardown_.cancel();
    refusal_.reset();
    couchHealthy_ = false;
    lastPhoneHeartbeatAt_.reset();
    pendingModeReason_.reset();
    inputFreshness_ = NativeInputFreshness{};
    // The state is already idle, so systemAudioAllowedNow answers no and a running audio sender is
    // stopped and dropped here.
    reconcileSystemAudio();
    if (clipboard_) clipboard_->reset();
    if (files_) {
        files_->engine().cancelAll(FileTransferStatus::cancelled, false);
        files_->reset();
    }
    // Saved before the start date and the counters are cleared below, while they still describe
    // the session that is ending.
    saveSessionReport();
    // Taken from the wall clock: a session started at 10:00:00 and ended at 10:12:30 lasts 750
    // seconds. An idle teardown has no start date and leaves the previous duration in place.
    if (sessionStartedAt_) lastSessionDuration_ = env_.clock.wallDate() - *sessionStartedAt_;
    sessionStartedAt_.reset();
    sessionCounters_ = {};
    if (was) report("session", {{"state", "ended"}});
    updatePowerAssertions();
    reconcileCurtain();
    changed();
}

// Stops only the picture. Unlike endCapture it keeps the session state, the input executor, the
// start date and the transfers, so capture can begin again within the same session.
void RemoteHostModel::stopCapture() {
    captureAttempt_ = advanceGeneration(captureAttempt_);
    if (capture_) capture_->stop(false);
    captureHealthy_ = false;
    setInputEnabled(false);
}

void RemoteHostModel::invalidateTextFocus() {
    // The revision step makes every probe in flight stale; the latest also sees its cancellation.
    textFocusRevision_ += 1;
    cancelTextFocusTask();
}

// The value is in uptime seconds, because lifecycleTick subtracts it from the uptime clock. While
// it is set, system audio is not allowed; clearing it lets reconciliation start audio again if the
// other rules agree.
void RemoteHostModel::setPhonePause(std::optional<double> since) {
    phonePauseSince_ = since;
    reconcileSystemAudio();
}

// ---- control and system audio ----

void RemoteHostModel::applyControlState(bool notifyPhone) {
    using Phase = HostAwayMode::Phase;
    const Phase away = env_.services.away->phase();
    // This covers permission only, not whether a picture is flowing. With control allowed but
    // capture unhealthy, the executor is disabled below while the phone is still told 1 in the
    // viewing message.
    const bool usable = allowControl() && !liveViewOnly_ && away != Phase::locking && away != Phase::lockFailed &&
                        !env_.services.away->coverUp() && inputAccess_.postEvents == HostPermissionStatus::granted;
    // Text focus needs the accessibility grant on top of everything control needs, so losing that
    // grant alone cancels the probes while input can stay usable.
    if (!usable || inputAccess_.accessibility != HostPermissionStatus::granted) invalidateTextFocus();
    setInputEnabled(usable && sessionState_ == SessionState::picture && captureHealthy_);
    // The call above passes false in couch state, since it requires a picture. Couch health is
    // evaluated on its own here.
    if (sessionState_ == SessionState::couch) refreshCouchHealth();
    // Withdrawing control is more than disabling the executor: held input goes back, and the
    // clipboard and file services drop what they had under way or had granted.
    if (!usable) {
        releaseRemoteInput(notifyPhone);
        if (clipboard_) clipboard_->reset();
        if (files_) files_->revoke();
    }
    reconcileClipboardSync();
    if (notifyPhone && connection_->connected()) {
        RemoteAction viewing;
        viewing.action = "viewing";
        viewing.x = usable ? 1.0 : 0.0;
        viewing.y = 0.0;
        viewing.epoch = inputEpoch_;
        connection_->sendControl(viewing);
    }
    reconcileCurtain();
    env_.services.away->refresh();
}

bool RemoteHostModel::systemAudioAllowedNow() const {
    using Phase = HostAwayMode::Phase;
    if (!connection_->connected() || !active_ || sessionState_ != SessionState::picture) return false;
    const Phase away = env_.services.away->phase();
    if (away == Phase::locking || away == Phase::lockFailed || phonePauseSince_) return false;
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display) return false;
    // Two rules apply. A phone that knows audio.listen.1 must have asked, and the owner must allow
    // it. For other phones, or when the default turns phone requests off, the stored preference
    // alone decides.
    if (connection_->peerFeatures().contains("audio.listen.1") &&
        !env_.defaults.boolValue("phoneAudioRequestDisabled").value_or(false)) {
        return allowSystemAudio_ && phoneAudioRequested_;
    }
    return preferences_.allowSystemAudio();
}

// Brings the audio sender in line with the rules and the current media. Calling it again without a
// change does nothing, so the many state changes in this class can call it freely.
void RemoteHostModel::reconcileSystemAudio() {
    const bool allowed = systemAudioAllowedNow();
    const std::shared_ptr<SessionMedia> media = connection_->media();
    // A sender is tied to the media it was made for. When the media was replaced it is stopped
    // here, and the code below can make a new one in the same call.
    if (systemAudio_ && (!allowed || systemAudioMedia_.lock() != media)) {
        systemAudio_->stop();
        systemAudio_.reset();
        systemAudioMedia_.reset();
        report("audio", {{"state", "stopped"}});
    }
    if (!allowed || systemAudio_ || !media || !env_.services.session.systemAudio) return;
    systemAudio_ = env_.services.session.systemAudio(media);
    if (!systemAudio_) return;
    systemAudioMedia_ = media;
    // One that cannot run is kept, so the next reconciliation does not try again.
    if (const auto error = systemAudio_->start()) {
        report("audio", {{"state", "unavailable"}, {"reason", *error}});
    } else {
        report("audio", {{"state", "started"}});
    }
}

void RemoteHostModel::setPhoneAudioRequested(bool requested) {
    phoneAudioRequested_ = requested;
    reconcileSystemAudio();
}

// ---- input ----

void RemoteHostModel::setInputEnabled(bool enabled) {
    // Does nothing when no input could be opened, so callers need not test for it.
    if (input_) input_->executor().setEnabled(enabled);
}

// ---- heartbeats ----

void RemoteHostModel::receiveHeartbeat(const RemoteAction& action) {
    // Every heartbeat on a live connection counts here, whatever its kind or epoch.
    // automaticClipboardAllowed uses this time to judge whether a couch session's phone is still
    // there.
    if (connection_->connected()) lastPhoneHeartbeatAt_ = env_.clock.uptimeSeconds();
    // The phone's overlay request rides on its regular heartbeats.
    if (action.isRegularPhoneHeartbeat()) {
        pointerTelemetry_->phoneHeartbeat(action.pointerSync, action.epoch, env_.clock.uptimeSeconds());
    }
    if (action.pointerProbe) receivePointerProbe(action);
    // A heartbeat of an older epoch still refreshes the time above and still gets its clock reply,
    // but it must not change the load state, the feedback or the capture settings.
    const bool current = connection_->connected() && sessionState_ == SessionState::picture && action.epoch == inputEpoch_;
    const auto& features = connection_->peerFeatures();
    // Only a regular heartbeat speaks for the audio wish: a probe or feedback heartbeat carries none.
    const bool live = sessionState_ == SessionState::picture || sessionState_ == SessionState::couch;
    if (action.isRegularPhoneHeartbeat() && connection_->connected() && active_ && live && action.epoch == inputEpoch_ &&
        features.contains("audio.listen.1") && !env_.defaults.boolValue("phoneAudioRequestDisabled").value_or(false)) {
        using Phase = HostAwayMode::Phase;
        const Phase away = env_.services.away->phase();
        // Names the phases that allow audio instead of those that forbid it, so a phase added
        // later stays silent until it is listed here.
        const bool awayAllows = away == Phase::off || away == Phase::armedPresent || away == Phase::armedCovered;
        // A regular heartbeat without the audio field counts as no, so audio stops as soon as the
        // phone leaves the wish out.
        setPhoneAudioRequested(sessionState_ == SessionState::picture && action.macAudioRequested.value_or(false) &&
                               captureScopeKind_ == CaptureScopeFrame::Kind::display && !liveViewOnly_ && awayAllows &&
                               !phonePauseSince_);
    }
    if (current) phoneLoadArrived(action.phoneLoad);
    if (current && captureHealthy_ && features.contains("video.ltr.1") && action.videoFeedback) {
        const VideoFeedback& feedback = *action.videoFeedback;
        (feedback.operation == VideoFeedback::Operation::ltrAck ? sessionCounters_.feedbackAcks
                                                                 : sessionCounters_.feedbackRefreshes) += 1;
        if (auto peer = peerOf(connection_->media())) {
            peer->videoFeedback()->receive(feedback, action.epoch, env_.clock.uptimeSeconds());
        }
    }
    if (current && capture_) {
        // Passed on only when it differs from the last request, because heartbeats repeat the same
        // quality over and over.
        if (action.streamQuality && *action.streamQuality != capture_->requestedQuality()) {
            capture_->setRequestedQuality(*action.streamQuality);
        }
        if (action.screenPixels) {
            // The longer side is used so that turning the phone changes nothing: 1170 by 2532 and
            // 2532 by 1170 both give 2532.
            const auto longEdge = std::max(action.screenPixels->width, action.screenPixels->height);
            capture_->setRequestedClientLongEdge(longEdge);
        }
        // The part of the display the phone shows; a regular heartbeat without one asks for all of it.
        if (captureScopeKind_ == CaptureScopeFrame::Kind::display && action.isRegularPhoneHeartbeat() &&
            StreamTuning::current(&env_.defaults).viewportCapture) {
            capture_->setViewport(action.viewport);
        }
    }
    // A clock that already carries both host times is a finished exchange and gets no answer; only
    // a probe that lacks one of them is echoed. A probe that fails validation is dropped quietly,
    // which loses nothing else because this is the last step.
    if (action.clock && (!action.clock->hostReceivedMs || !action.clock->hostSentMs)) {
        try {
            action.clock->validate();
        } catch (const std::exception&) {
            return;
        }
        const auto hostMs = [this] { return std::chrono::duration<double, std::milli>(env_.clock.uptime()).count(); };
        const double h1 = hostMs();
        // The arrival of this very packet: in a burst the newest arrival may be a later packet's.
        const double arrival = connection_->currentControlArrivalMs().value_or(std::numeric_limits<double>::infinity());
        RemoteAction echo;
        echo.action = "heartbeat";
        // The reply repeats the epoch the phone sent, not the host's current one, so the phone
        // gets back the value it used.
        echo.epoch = action.epoch;
        ClockProbe probe;
        probe.phoneMs = action.clock->phoneMs;
        // The earlier time wins, so reception never appears later than h1. With an arrival at
        // 1000.0 ms and h1 at 1003.5 ms it is 1000.0, and the wait before handling is not mistaken
        // for network delay. An unknown arrival is infinity, which leaves h1.
        probe.hostReceivedMs = std::min(arrival, h1);
        // Read as late as possible, just before sending, so the gap between the two host times
        // includes the work of building the reply.
        probe.hostSentMs = hostMs();
        echo.clock = probe;
        connection_->sendControl(echo);
    }
}

// ---- clipboard and files ----

bool RemoteHostModel::automaticClipboardAllowed() const {
    using Phase = HostAwayMode::Phase;
    const Phase away = env_.services.away->phase();
    const bool awayPictureClear = !env_.services.away->coverUp();
    if (sessionState_ == SessionState::couch) {
        // Without a picture the phone's heartbeat and the proven local link stand in for it.
        const auto media = connection_->media();
        // Couch sessions sync only over a local route whose path the media has also authorized;
        // one without the other is refused.
        if (!connection_->routeIsLocal() || !media || !media->localPathAuthorized()) return false;
        if (unavailabilityTeardown_.isValid() && !unavailabilityTeardown_.isCancelled()) return false;
        if (bigTextChangeUnderWay()) return false;
        if (!lastPhoneHeartbeatAt_) return false;
        const double age = env_.clock.uptimeSeconds() - *lastPhoneHeartbeatAt_;
        // A heartbeat 0.5 s old passes and one exactly 0.75 s old does not. Written as a negated
        // range, it also refuses a negative age and a value that is not a number.
        if (!(age >= 0 && age < 0.75)) return false;
    }
    if (!active_ || terminating_) return false;
    if (!connection_->connected() || !connection_->media()) return false;
    // Each kind of session has its own proof of health, and a state other than couch or picture is
    // never healthy.
    const bool healthy = sessionState_ == SessionState::couch ? couchHealthy_
                         : sessionState_ == SessionState::picture ? captureHealthy_ && awayPictureClear
                                                                   : false;
    if (!healthy) return false;
    // Sync also depends on the executor being enabled, so setInputEnabled must run before
    // reconcileClipboardSync wherever both change.
    if (!input_ || !input_->executor().enabled()) return false;
    if (inputAccess_.postEvents != HostPermissionStatus::granted) return false;
    if (!allowControl()) return false;
    if (away == Phase::locking || away == Phase::lockFailed) return false;
    if (screenLocked_ || phonePauseSince_) return false;
    if (captureScopeNeedsSelection_) return false;
    // Stricter than the audio rule: an armed and covered computer may still send sound, but it
    // does not sync its clipboard.
    if (away != Phase::off && away != Phase::armedPresent) return false;
    if (!connection_->peerFeatures().contains("clipboard.sync.1")) return false;
    return !env_.defaults.boolValue("clipboardAutoSyncDisabled").value_or(false);
}

// The first failing rule names the reason, so the order matters: with a window shared and no phone
// connected the answer is "viewOnlyScope", not "noSession". ensureTransferServices compares
// against that word, so renaming it means changing both places.
std::optional<std::string> RemoteHostModel::fileTransferRefusal() const {
    using Phase = HostAwayMode::Phase;
    if (env_.defaults.boolValue("morlaneDisableFileEffects").value_or(false)) return "controlDisabled";
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display) return "viewOnlyScope";
    if (!connection_->connected() || (sessionState_ != SessionState::picture && sessionState_ != SessionState::couch)) {
        return "noSession";
    }
    if (!active_) return "notSharing";
    if (!allowControl() || liveViewOnly_) return "controlDisabled";
    const Phase away = env_.services.away->phase();
    if (away == Phase::locking) return "locking";
    if (away == Phase::lockFailed) return "lockFailed";
    if (env_.services.away->coverUp()) return "controlDisabled";
    if (phonePauseSince_) return "paused";
    return std::nullopt;
}

// Whether sync is allowed now and whether the phone knows it at all are passed separately, so the
// service can tell a temporary refusal from a phone without the feature.
void RemoteHostModel::reconcileClipboardSync() {
    if (!clipboard_) return;
    clipboard_->reconcileAutomaticSync(automaticClipboardAllowed(), connection_->peerFeatures().contains("clipboard.sync.1"));
}

// Called for each beginCapture that gets this far, so the engine follows the session's current
// media. Both callbacks hold it weakly: after the session ends the link is null and the route no
// longer counts as relayed.
void RemoteHostModel::linkFilesToSession() {
    if (!files_) return;
    const std::shared_ptr<SessionMedia> media = connection_->media();
    files_->engine().link = [weak = std::weak_ptr<FileChannelLink>(std::dynamic_pointer_cast<PeerSessionMedia>(media))] {
        return weak.lock();
    };
    // A route through a TURN relay sends files in small, paced pieces.
    files_->engine().isRelayed = [weak = std::weak_ptr<SessionMedia>(media)] {
        const auto live = weak.lock();
        return live && (live->forceRelay() || live->lastRoute() == "Relay");
    };
}

void RemoteHostModel::ensureTransferServices() {
    // The flag is set before anything is made, so each service gets one try per model. A clipboard
    // that was unavailable is reported once and not tried again at the next capture.
    if (transferServicesMade_) return;
    transferServicesMade_ = true;
    const auto& platform = env_.services.session;
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    if (platform.clipboard) clipboard_ = platform.clipboard();
    if (clipboard_) {
        // The phone sees this computer's clipboard only while it sees the whole display: with one
        // application or window shared, nothing of the clipboard leaves, not even a reply to a
        // pull the phone made before the owner narrowed the share.
        clipboard_->transport = [weak](const ClipboardFrame& frame) {
            auto m = weak.lock();
            if (!m || m->captureScopeKind_ != CaptureScopeFrame::Kind::display || !m->connection_->connected()) return false;
            RemoteAction action;
            action.action = "clipboard";
            action.epoch = m->inputEpoch_;
            action.clipboard = frame;
            return m->connection_->sendControl(action);
        };
        // Clipboard frames wait while the control channel holds a backlog, so a long text never
        // queues ahead of the phone's input.
        clipboard_->bufferedAmount = [weak]() -> std::optional<std::uint64_t> {
            auto m = weak.lock();
            if (!m || !m->connection_->connected()) return std::nullopt;
            const auto media = m->connection_->media();
            return media ? media->controlBufferedAmount() : std::nullopt;
        };
        // Automatic sync asks before each look at the clipboard and each frame it sends, so it
        // stops as soon as the rule fails, not only when the next change reconciles it.
        clipboard_->automaticPolicy = [weak] {
            auto m = weak.lock();
            return m && m->automaticClipboardAllowed();
        };
    } else if (platform.clipboard) {
        report("clipboard", {{"state", "unavailable"}});
    }
    if (platform.files) files_ = platform.files();
    if (files_) {
        files_->refusal = [weak]() -> std::optional<FileTransferStatus> {
            auto m = weak.lock();
            if (!m) return FileTransferStatus::notAllowed;
            const auto refusal = m->fileTransferRefusal();
            if (!refusal) return std::nullopt;
            // The shared scope being too narrow maps to disabled; the other reasons, such as
            // "paused" or "noSession", all map to notAllowed. The exact word is available through
            // refusalReason.
            return *refusal == "viewOnlyScope" ? FileTransferStatus::disabled : FileTransferStatus::notAllowed;
        };
        files_->refusalReason = [weak]() -> std::optional<std::string> {
            auto m = weak.lock();
            if (!m) return std::nullopt;
            const auto refusal = m->fileTransferRefusal();
            if (!refusal) return std::nullopt;
            const auto flag = [](bool value) { return pub(value ? "1" : "0"); };
            // Asking for the reason also writes this log entry, so each call that finds a refusal
            // leaves one line in the log.
            sessionLog().error(
                "file refused: {} connected={} active={} paused={} liveViewOnly={} away={} scopeViewOnly={} listening={}",
                {pub(*refusal), flag(m->connection_->connected()), flag(m->active_), flag(m->phonePauseSince_.has_value()),
                 flag(m->liveViewOnly_), pub(HostDiagnosticTexts::awayPhaseDescription(m->env_.services.away->phase())),
                 flag(m->captureScopeKind_ != CaptureScopeFrame::Kind::display),
                 flag(m->listeningWithoutSharing_)});
            return refusal;
        };
        // A link the owner copies from the phone's offer is written like a push, so that
        // automatic sync does not send it back.
        if (clipboard_) {
            files_->clipboardWriter = [clipboard = std::weak_ptr<HostClipboardService>(clipboard_)](
                                          const ClipboardPayload& payload, std::shared_ptr<TransferEffectLease> lease) {
                if (auto c = clipboard.lock()) c->writeFromPhone(payload, std::move(lease));
            };
        }
        auto& engine = files_->engine();
        engine.sendControl = [weak](const FileFrame& frame) {
            auto m = weak.lock();
            // Unlike clipboard frames, file frames carry no epoch, so a new input epoch does not
            // by itself cut off a transfer.
            if (!m || !m->connection_->connected()) return false;
            RemoteAction action;
            action.action = "file";
            action.file = frame;
            return m->connection_->sendControl(action);
        };
        // The handler already installed on the engine is copied before it is overwritten, and it
        // still runs first. Without the copy its work at the end of a transfer would be lost.
        auto finished = engine.onFinish;
        engine.onFinish = [weak, finished](const FileTransferFinish& finish) {
            if (finished) finished(finish);
            if (auto m = weak.lock()) m->report("file", FolderFileTransfer::describe(finish));
        };
        // The coordinator hands the file channel's bytes over on the media engine's thread.
        std::weak_ptr<FileTransferEngine> engineRef = files_->sharedEngine();
        // Reaches only the engine's io side and never the model, whose state belongs to the main
        // queue. The lock keeps the engine alive for the length of the call.
        connection_->fileReceive = [engineRef](const Bytes& bytes) {
            if (auto e = engineRef.lock()) e->io().receive(bytes);
        };
        connection_->fileWake = [engineRef] {
            if (auto e = engineRef.lock()) e->io().wake();
        };
    }
}

// ---- capture health ----

void RemoteHostModel::captureHealthChanged(bool healthy) {
    if (sessionState_ != SessionState::picture) return;
    // Capture reports its health every 0.4 s; only a change (or the first loss) is news, and the
    // lifecycle tick repeats the health four times a second anyway.
    if (healthy == captureHealthy_ && (healthy || captureUnhealthySince_)) return;
    if (!healthy) {
        // Kept from the first loss, so it tells how long the picture has been missing. Right after
        // beginCapture it is empty while capture is already marked unhealthy, so the first bad
        // report gets through the test above and the following ones are dropped.
        if (!captureUnhealthySince_) captureUnhealthySince_ = env_.clock.uptimeSeconds();
        // Only a real change from healthy to unhealthy releases input. An attempt that never
        // became healthy had input disabled all along.
        if (captureHealthy_) {
            // The picture was lost: held input goes back, queued input and offered tokens lapse.
            invalidateTextFocus();
            releaseRemoteInput(true);
            inputFreshness_.issued.clear();
        }
        captureHealthy_ = false;
        setInputEnabled(false);
        reconcileClipboardSync();
        sendCaptureHealth(false, std::nullopt);
        reconcileCurtain();
        return;
    }
    captureUnhealthySince_.reset();
    // A healthy picture does not imply control: in a view-only session the phone sees the screen
    // while the executor stays off.
    const bool control = postingGranted() && allowControl() && !liveViewOnly_;
    if (!captureHealthy_) report("capture", {{"state", "healthy"}, {"input", control}});
    captureHealthy_ = true;
    // Comes before the clipboard step, which requires an enabled executor. In the opposite order
    // sync would be refused until the next tick.
    setInputEnabled(control);
    reconcileClipboardSync();
    sendCaptureHealth(true, std::nullopt);
    reconcileCurtain();
}

// Built afresh for each capture message, so a changed setting, permission, scope or phone feature
// list reaches the phone with the next one.
std::vector<std::string> RemoteHostModel::advertisedFeatures() const {
    const StreamTuning tuning = StreamTuning::current(&env_.defaults);
    const auto& peer = connection_->peerFeatures();
    const auto flag = [this](std::string_view key) { return env_.defaults.boolValue(key).value_or(false); };
    const bool causal = connection_->allowsCausalInput() && peer.contains("input.causal.1");
    const auto peerMedia = peerOf(connection_->media());
    std::vector<std::string> base;
    // Words not named in the chain below are kept as they are; each branch only adds a condition
    // to one word or pair.
    for (const auto& word : SessionFeature::host()) {
        bool keep = true;
        if (word == "audio.listen.1") {
            keep = peer.contains(word) && !flag("phoneAudioRequestDisabled");
        } else if (word == "clipboard.sync.1") {
            keep = peer.contains(word) && !flag("clipboardAutoSyncDisabled");
        } else if (word == "video.ltr.1" || word == "video.timing.1") {
            keep = peer.contains(word);
        } else if (word == "video.refine.1") {
            // Refinement is dropped while the peer captures in full color. sendCaptureHealth
            // applies the same test when it configures the peer, so the two have to change
            // together.
            keep = peer.contains(word) && !(peerMedia && peerMedia->fullColorCaptureEnabled());
        } else if (word == "scroll.momentum.2") {
            // This default is on when unset, while the other switches read through flag() are off
            // when unset.
            keep = env_.defaults.boolValue("input.hostMomentum").value_or(true);
        } else if (word == "input.pencil.1") {
            keep = causal && peer.contains("input.pencil.1");
        } else if (word == "input.causal.1") {
            keep = causal;
        } else if (word == "capture.viewport.1") {
            keep = tuning.viewportCapture;
        } else if (word == "ladder.1") {
            keep = tuning.ladder;
        }
        if (keep) base.push_back(word);
    }
    base.push_back("couch.1");
    if (!flag("morlaneDeliberateSessionEndDisabled") && peer.contains("session.end.1")) base.push_back("session.end.1");
    if (wakeHelperAvailable()) base.push_back("wake.helper.1");
    const bool allowBigText = flag("allowBigTextFromPhone") && captureScopeKind_ == CaptureScopeFrame::Kind::display;
    const bool accessibility = inputAccess_.accessibility == HostPermissionStatus::granted;
    // Everything collected above, including the words pushed after the loop, still passes through
    // the feature list and then the scope policy, so a word added here is not certain to reach the
    // phone.
    return SharedCaptureScopePolicy::features(
        HostFeatureList::features(std::move(base), allowBigText, accessibility, peer, connection_->peerRequestedMode()),
        captureScopeKind_);
}

// Builds the full status message. It is not a pure read, because it takes the pending stream
// summary from the peer, so it should be called only for a message that is about to be sent.
RemoteAction RemoteHostModel::captureHealthMessage(bool h, std::optional<HostPresence> presence) {
    const auto& features = connection_->peerFeatures();
    if (!presence && displayAsleep_) presence = HostPresence::displayAsleep;
    RemoteAction message;
    message.action = "capture";
    message.x = h ? 1.0 : 0.0;
    message.y = 0.0;
    message.epoch = inputEpoch_;
    // An explicit presence, or the sleeping display filled in above, takes priority. The missing
    // accessibility grant is named only when neither applies, the phone understands blockers and
    // the owner does allow control.
    if (presence) {
        message.hostState = rawValue(*presence);
    } else if ((features.contains("blocker.1") || features.contains("blocker.2")) && allowControl() && !postingGranted()) {
        message.hostState = "accessibilityOff";
    }
    using Phase = HostAwayMode::Phase;
    const Phase away = env_.services.away->phase();
    const bool display = captureScopeKind_ == CaptureScopeFrame::Kind::display;
    if (display && away != Phase::locking && away != Phase::lockFailed && sessionState_ == SessionState::picture) {
        message.interaction = inputFreshness_.capability(inputEpoch_, env_.clock.uptimeSeconds(), doubleClickInterval());
    }
    message.pointerLocatorSupported = display;
    message.features = advertisedFeatures();
    if (capture_) {
        PointerSync sync;
        // True only when the cursor is both requested and present in the applied stream. During a
        // switch in either direction the two differ and the phone is told no.
        sync.videoCursor = capture_->appliedShowsCursor() && capture_->requestedShowsCursor();
        message.pointerSync = sync;
        message.streamQuality = capture_->appliedQuality();
        message.captureRegion = capture_->appliedCaptureRegion();
    }
    message.curtain = std::string(rawValue(curtainState_));
    message.hostEvent = recoveryEventForPhone();
    message.display = capturedDisplayID_;
    message.ladder = ladderState_;
    message.busy = busyState_;
    if (vitals_) message.macVitals = vitals_->current(env_.clock.uptimeSeconds());
    if (features.contains("features.23")) message.liveViewOnly = liveViewOnly_;
    message.mode = sessionState_ == SessionState::couch     ? "couch"
                   : sessionState_ == SessionState::refused ? "refused"
                                                            : "picture";
    // A pending reason wins over the standing refusal. It is kept until sendCaptureHealth
    // succeeds, so a failed send does not lose it.
    if (pendingModeReason_) {
        message.modeReason = std::string(rawValue(*pendingModeReason_));
    } else if (sessionState_ == SessionState::refused && refusal_) {
        message.modeReason = std::string(rawValue(*refusal_));
    }
    message.captureScope = captureScopeStatus();
    message.agentAlert = agentAlertForCaptureMessage();
    // Each stream summary reaches the phone once.
    if (auto peer = peerOf(connection_->media())) message.hostStream = peer->takeHostSummary();
    return message;
}

// With a value the caller states the capture's health; without one it is worked out from the
// session state, and a refused session counts as unhealthy.
void RemoteHostModel::sendCaptureHealth(std::optional<bool> healthy, std::optional<HostPresence> presence) {
    if (!connection_->connected()) return;
    bool h = false;
    if (healthy) {
        // Even a healthy capture is reported as unhealthy while the away cover hides the picture.
        h = *healthy && awayPictureClear();
    } else if (sessionState_ == SessionState::couch) {
        h = refreshCouchHealth();
    } else if (sessionState_ != SessionState::refused) {
        h = captureHealthy_ && awayPictureClear();
    }
    const auto& features = connection_->peerFeatures();
    if (auto peer = peerOf(connection_->media())) {
        const bool refinement = features.contains("video.refine.1") && !peer->fullColorCaptureEnabled();
        const bool ltr = features.contains("video.ltr.1");
        const bool timing = features.contains("video.timing.1");
        // Video feedback and refinement run only for a healthy, unpaused picture with away mode
        // off. The configuration is sent even when this is false, and that is what switches them
        // off.
        const bool live = h && env_.services.away->phase() == HostAwayMode::Phase::off &&
                          sessionState_ == SessionState::picture && active_ && !phonePauseSince_;
        peer->videoFeedback()->configure(live && (refinement || ltr || timing), ltr, refinement, timing, inputEpoch_,
                                         captureScopeEpoch_);
        peer->configureVideoRefinement(live && refinement, inputEpoch_, captureScopeEpoch_);
    }
    const RemoteAction message = captureHealthMessage(h, presence);
    // One-time items are settled only after the message went out. The recovery notice is merely
    // marked as delivered here, and endCapture withdraws it, so it can repeat for the rest of the
    // session.
    if (connection_->sendControl(message)) {
        pendingModeReason_.reset();
        if (message.hostEvent) recoveryNoticeDelivered_ = true;
        // A carried alert leaves the outbox only once sent; after a failed send it rides the next.
        if (message.agentAlert) agentAlertCarried();
    }
}

// ---- the lifecycle timer ----

void RemoteHostModel::startLifecycleTimer() {
    // beginCapture can run again within a session. Without this cancel, the earlier chain of ticks
    // would go on beside the new one.
    lifecycleTimer_.cancel();
    refreshInputAccess();
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    lifecycleTimer_ = env_.main.postAfter(kLifecycleInterval, [weak] {
        if (auto m = weak.lock()) m->lifecycleTick();
    });
}

void RemoteHostModel::lifecycleTick() {
    // Re-arm first: the tick may end the session, which cancels the next one.
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    lifecycleTimer_ = env_.main.postAfter(kLifecycleInterval, [weak] {
        if (auto m = weak.lock()) m->lifecycleTick();
    });
    reconcileClipboardSync();
    reconcileAXPrewarm();
    // A paused phone gets no health messages, and its input lease and momentum are left alone.
    // Clipboard sync is still reconciled above, which lets it stop during the pause.
    if (phonePauseSince_) {
        if (env_.clock.uptimeSeconds() - *phonePauseSince_ >= kPhonePauseLimit) {
            // Cleared before the disconnect, so the next tick does not drop the phone a second
            // time. With a pause begun at uptime 100, the first tick at 145 or later gets here.
            phonePauseSince_.reset();
            acceptedPhonePauseEpoch_.reset();
            if (connection_->connected() || connection_->media()) connection_->peerDisconnected();
        }
        return;
    }
    if (input_) input_->executor().expireMomentum();
    // Runs before the health message, so the phone hears the state after any expired lease has
    // been dealt with.
    expireInputLease();
    sendCaptureHealth(std::nullopt, std::nullopt);
    refreshInputAccess();
    reconcileCurtain();
}

}  // namespace morlane
