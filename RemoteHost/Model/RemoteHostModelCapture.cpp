// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// Assigned after selectCaptureScope at both uses, because that method writes its own text into
// detail_.
constexpr const char* kSharedContentGone = "Shared content is unavailable. Choose it again on this computer; sharing has stopped.";
// Without a real video sender (a session on test fakes) the load monitor assumes this rate.
constexpr std::int64_t kDefaultTargetFPS = 60;

// Starting from an explicit array makes an empty option list come out as [] and not as null.
Json optionsJson(const std::vector<HostCaptureScopeOption>& options) {
    Json list = Json::array();
    for (const auto& option : options) list.push_back(Json{{"id", option.id}, {"name", option.name}});
    return list;
}

}  // namespace

// ---- capture trouble ----

void RemoteHostModel::captureFailed(const CaptureError& error) {
    env_.services.guests->endAll("the capture failed");
    report("capture", {{"state", "failed"}, {"reason", error.what()}});
    // Lost content in an application or window scope forces a new choice: the id passed is not
    // "display", so selectCaptureScope stops sharing and marks a selection as needed. A lost
    // display falls through to the cases below.
    if (error.kind == CaptureError::Kind::targetUnavailable && captureScopeKind_ != CaptureScopeFrame::Kind::display) {
        selectCaptureScope("unavailable");
        detail_ = kSharedContentGone;
        changed();
        return;
    }
    if (classify(error) == CaptureStopReason::systemStopped) {
        record(Kind::error, "Capture stopped by the system (" + HostDiagnosticTexts::captureErrorCode(error) + ")");
        captureNeedsApproval();
        return;
    }
    // Permissions are polled afresh after the stop, because a withdrawn permission and an
    // unexplained failure look alike from the error. Still granted means an unexpected stop, and
    // automatic start is suppressed; otherwise the display list is invalidated as denied.
    stop();
    pollPermissions();
    if (screenRecordingPermission_ == HostPermissionStatus::granted) {
        autoStart_.suppressed = true;
        detail_ = "Screen sharing stopped unexpectedly. Try again.";
        record(Kind::error, "Capture stopped unexpectedly");
    } else {
        invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
    }
    changed();
}

void RemoteHostModel::exclusionLost() {
    auto& curtain = *env_.services.curtain;
    if (!curtain.up()) return;
    // When the away cover is wanted it must stay up, so input stops, the picture is reported
    // unhealthy and the exclusion is tried again in a later turn. In the other case the curtain is
    // lifted.
    if (awayCoverWanted()) {
        // The new generation and the cleared receipt retire the earlier exclusion, so its proof
        // can't be taken for the next one's.
        awayExclusionGeneration_ += 1;
        awayExclusionReceipt_.reset();
        stopRemoteInput();
        captureHealthChanged(false);
        sendCaptureHealth(false, std::nullopt);
        // Asked again because the calls above may have brought the curtain down.
        if (curtain.up()) later([](RemoteHostModel& self) { self.excludeCoverFromCapture(); });
        return;
    }
    curtain.lift();  // reports the phase change
    reconcileCurtain();
}

void RemoteHostModel::installCaptureHooks() {
    if (!capture_) return;
    // The callbacks are stored in the capture the model holds, so a strong pointer here could keep
    // both alive in a cycle.
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    capture_->onFailure = [weak](const CaptureError& error) {
        if (auto m = weak.lock()) m->captureFailed(error);
    };
    capture_->onExclusionLost = [weak] {
        if (auto m = weak.lock()) m->exclusionLost();
    };
    capture_->onCursorVisibility = [weak](bool visible) {
        auto m = weak.lock();
        if (!m) return;
        m->pointerTelemetry_->captureCursorVisibilityChanged(visible);
        m->sendCaptureHealth(std::nullopt, std::nullopt);
    };
    env_.services.guests->connectCapture(*capture_);
}

// ---- load and vitals ----

void RemoteHostModel::beginLoadMonitor(const std::shared_ptr<PeerMedia>& peer) {
    // State of the previous monitor is dropped first, so the new loop doesn't begin with an old
    // ladder or busy reading.
    ladderState_.reset();
    busyState_.reset();
    adaptation_.reset();
    // The fallback is stored in the services, because the loop receives a reference to it, which a
    // local object would not outlive.
    if (!env_.services.loadConditions) env_.services.loadConditions = std::make_shared<FixedPowerConditions>();
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    HostAdaptationLoop::Sinks sinks;
    sinks.ladder = [weak](const LadderState& state) {
        auto m = weak.lock();
        if (!m) return;
        m->ladderState_ = state;
        if (m->capture_) m->capture_->setLadder(state);
    };
    sinks.busy = [weak](const BusyState& state) {
        if (auto m = weak.lock()) m->busyState_ = state;
    };
    sinks.event = [weak](const std::string& text) {
        if (auto m = weak.lock()) m->record(Kind::session, text);
    };
    sinks.healthChanged = [weak] {
        if (auto m = weak.lock()) m->sendCaptureHealth(std::nullopt, std::nullopt);
    };
    const StreamTuning tuning = StreamTuning::current(&env_.defaults);
    auto& power = *env_.services.loadConditions;
    if (peer) {
        // The loop is attached before the handler below is wrapped, since the wrapper takes
        // whatever handler the peer has at that point as next. Without a loop next is null;
        // chaining an earlier wrapper of the same peer would record each report twice.
        adaptation_ = HostAdaptationLoop::attach(*peer, tuning, LadderRules{}, power, env_.clock, std::move(sinks));
        peer->setLoadState(std::nullopt, std::nullopt, false);
        // The session's report sees each sender report first; the adaptation loop, when one
        // runs, after it. Reports of a peer that is no longer the session's go nowhere.
        std::weak_ptr<PeerMedia> weakPeer = peer;
        peer->onSenderStatistics = [weak, weakPeer, next = adaptation_ ? peer->onSenderStatistics : nullptr](
                                       const StreamStatsReport& report) {
            const auto m = weak.lock();
            const auto p = weakPeer.lock();
            if (!m || !p) return;
            const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(m->connection_->media());
            if (!session || session->peer() != p) return;
            m->senderStatistics(report);
            if (next) next(report);
        };
    } else {
        // With no peer there is no sender to attach to, so the loop is begun at the default rate
        // and gets its reports through observeLoad.
        adaptation_ = HostAdaptationLoop::begin(kDefaultTargetFPS, tuning, LadderRules{}, power, env_.clock, std::move(sinks));
    }
    if (vitals_) vitals_->stop();
    vitals_.reset();
    if (env_.services.vitalsSources) {
        // Vitals are optional twice over: the factory may be missing, or it may return no sources.
        // Either way vitals_ stays empty.
        if (auto sources = env_.services.vitalsSources()) {
            vitals_ = std::make_unique<MacVitalsMonitor>(std::move(sources));
            vitals_->start(env_.clock.uptimeSeconds());
        }
    }
}

void RemoteHostModel::endLoadMonitor() {
    adaptation_.reset();  // the peer holds it weakly: its reports go nowhere now
    if (const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(connection_->media())) {
        // The peer's load state and, further down, the capture's ladder are cleared, so a
        // reduction made by this monitor doesn't outlast it.
        if (const auto peer = session->peer()) peer->setLoadState(std::nullopt, std::nullopt, false);
    }
    if (vitals_) vitals_->stop();
    vitals_.reset();
    ladderState_.reset();
    busyState_.reset();
    if (capture_) capture_->setLadder(std::nullopt);
}

void RemoteHostModel::senderStatistics(const StreamStatsReport& report) {
    diagnosticRecorder_.observe(report, env_.clock.uptimeSeconds(), std::nullopt);
}

void RemoteHostModel::observeLoad(const StreamStatsReport& report, bool provenLocalLink) {
    if (!adaptation_ || !connection_->connected()) return;
    adaptation_->observe(report, provenLocalLink);
}

void RemoteHostModel::phoneLoadArrived(const std::optional<PhoneLoadFeedback>& feedback) {
    if (!adaptation_) return;
    // An empty feedback is a message of its own: it clears the phone's earlier load and does not
    // mean "unchanged".
    if (feedback) {
        adaptation_->phoneLoadArrived(*feedback);
    } else {
        adaptation_->phoneLoadCleared();
    }
}

void RemoteHostModel::wakeDisplayForRemoteSession(bool force) {
    // Without force this acts only when the display is known to be asleep; force skips that check.
    if (!force && !displayAsleep_) return;
    if (env_.services.wakeDisplay) env_.services.wakeDisplay();
}

// ---- capture scope ----

void RemoteHostModel::updateScopeKind() {
    // A chosen target decides first. With no target but a selection outstanding, the kind is
    // window although nothing is chosen yet, so it can't pass for the whole display;
    // agentAlertForCaptureMessage, for one, holds its alerts then.
    captureScopeKind_ = captureScopeTarget_       ? captureScopeTarget_->kind
                        : captureScopeNeedsSelection_ ? CaptureScopeFrame::Kind::window
                                                      : CaptureScopeFrame::Kind::display;
}

CaptureScopeFrame RemoteHostModel::captureScopeStatus() const {
    return CaptureScopeFrame::forScope(captureScopeEpoch_, captureScopeKind_);
}

void RemoteHostModel::refreshCaptureScopes() {
    // Each refresh takes a new number, and applyScopeRefresh drops a result whose number is no
    // longer the latest. If refresh 3 finishes after refresh 4 was started, its list is ignored.
    const std::uint64_t generation = ++captureScopeRefreshGeneration_;
    const auto& content = env_.services.session.content;
    Executor* queue = env_.services.scopeQueue;
    if (!queue || !content) return applyScopeRefresh(generation, std::nullopt);
    // The queue works on its own scope object, and the result replaces the model's back on the
    // main executor. That executor is captured as a plain pointer, so it must outlive the tasks on
    // the queue.
    HostCaptureScope scopes = captureScopes_ ? *captureScopes_ : HostCaptureScope(content, env_.services.ownPid);
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    queue->post([weak, generation, scopes = std::move(scopes), display = selected_, main = &env_.main]() mutable {
        std::optional<HostCaptureScope> refreshed;
        // A throw leaves the result empty, which applyScopeRefresh reports as a failed listing
        // while keeping the previous options.
        try {
            scopes.refresh(display);
            refreshed = std::move(scopes);
        } catch (const std::exception&) {
        }
        main->post([weak, generation, refreshed = std::move(refreshed)]() mutable {
            if (auto m = weak.lock()) m->applyScopeRefresh(generation, std::move(refreshed));
        });
    });
}

void RemoteHostModel::applyScopeRefresh(std::uint64_t generation, std::optional<HostCaptureScope> refreshed) {
    // A newer refresh started meanwhile: this one was cancelled.
    if (generation != captureScopeRefreshGeneration_) return;
    if (!refreshed) {
        detail_ = "Couldn’t list shared content. Refresh and choose a live app or window.";
        report("scopes", {{"error", *detail_}});
        changed();
        return;
    }
    captureScopes_ = std::move(refreshed);
    captureScopeOptions_ = captureScopes_->options();
    report("scopes", {{"options", optionsJson(captureScopeOptions_)}});
    // Looked up in the new list, which is already in place because selectCaptureScope searches
    // captureScopes_ too. A chosen target that has vanished ends sharing.
    if (captureScopeTarget_ && !captureScopes_->target(captureScopeTarget_->id)) {
        selectCaptureScope("unavailable");
        detail_ = kSharedContentGone;
    }
    changed();
}

// Tears down the current sharing first and checks the new content afterwards, so nothing of the
// old scope runs on while the check is under way. Sharing is not restarted here; the user has to
// share again.
void RemoteHostModel::selectCaptureScope(const std::string& id) {
    const std::uint64_t generation = ++captureScopeSelectionGeneration_;
    phoneAudioRequested_ = false;
    env_.services.guests->endAll("another capture scope was chosen");
    if (capture_) capture_->stop(false);
    if (clipboard_) clipboard_->reset();
    if (files_) files_->reset();
    stopSharing();
    advanceEpoch();  // the capture scope's epoch moves with it
    captureScopeTarget_.reset();
    // For content other than the display this stays true until the check on the queue succeeds, so
    // a failed or abandoned choice still asks for one.
    captureScopeNeedsSelection_ = id != "display";
    env_.defaults.set("captureScopeRequiresSelection", captureScopeNeedsSelection_);
    updateScopeKind();
    reconcileSystemAudio();
    changed();
    if (id == "display") {
        detail_ = "Entire display selected. Share again when ready.";
        return;
    }
    const auto target = captureScopes_ ? captureScopes_->target(id) : std::nullopt;
    Executor* queue = env_.services.scopeQueue;
    // An id absent from the last list, or no queue to check on, ends here with the selection still
    // required.
    if (!target || !queue) {
        detail_ = "That content is unavailable. Refresh and choose it again.";
        return;
    }
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    queue->post([weak, generation, target = *target, content = env_.services.session.content, main = &env_.main] {
        bool live = false;
        try {
            // Resolving again catches content that closed after the list was made; resolve signals
            // that by throwing.
            HostCaptureScope::resolve(target, content);
            live = true;
        } catch (const std::exception&) {
        }
        main->post([weak, generation, target, live] {
            auto m = weak.lock();
            // A later choice has taken a higher number, so a slow check of an earlier one can't
            // overwrite it.
            if (!m || generation != m->captureScopeSelectionGeneration_) return;
            if (live) {
                m->captureScopeTarget_ = target;
                m->captureScopeNeedsSelection_ = false;  // the stored key stays: a relaunch asks again
                m->updateScopeKind();
                m->detail_ = "View-only content selected. Audio, control and transfers are off. Share again when ready.";
            } else {
                m->detail_ = "That content closed or its app quit. Refresh and choose a live target.";
            }
            m->report("scope", {{"id", target.id}, {"live", live}});
            m->changed();
        });
    });
}

}  // namespace morlane
