// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

#include "Foundation/Log.hpp"
#include "RemoteHost/Input/DoubleClickInterval.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Protocol/InputAppliedReceipt.hpp"
#include "RemoteShared/Session/SessionLogs.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"

namespace morlane {

namespace {

constexpr const char* kOldSessionText = "The phone sent input from an old session. Reconnecting.";
constexpr const char* kExpiredText = "The phone\u2019s input session expired. Reconnecting.";
constexpr const char* kQueueFullText = "Input queue was full. Reconnecting.";
// Together with the retry count this bounds how long a failed release is pursued: 8 tries, 50 ms
// apart, or about 400 ms plus the time each try takes.
constexpr auto kReleaseRetryDelay = std::chrono::milliseconds(50);
constexpr int kReleaseRetries = 8;
// Used for posting deadlines: plus infinity means no deadline, minus infinity one that has already
// passed.
constexpr double kForever = std::numeric_limits<double>::infinity();

using Names = std::set<std::string, std::less<>>;

// These words go to the injection path. "release" is missing on purpose from the set's users'
// point of view: receiveControl handles it before input is judged, so letting go does not depend
// on the checks for new input.
const Names& userInputActions() {
    static const Names names{"move",     "moveTo",   "click", "right",  "middle", "double",  "dragDown",
                             "dragUp",   "holdRenew", "scroll", "text", "key",    "auxClick"};
    return names;
}

// What the phone may still send while an application or a window is shared.
const Names& outsideDisplayScope() {
    static const Names names{"release", "heartbeat", "pause", "resume", "viewOnly"};
    return names;
}

// Waits for the clipboard to be ready before a copy shortcut is posted.
HostInputExecutor::Preparation preparationOf(std::shared_future<void> ready) {
    // An invalid future means there is nothing to wait for, so no preparation step is attached.
    // Otherwise the returned function waits at most the time it is given and says whether the
    // clipboard became ready.
    if (!ready.valid()) return nullptr;
    return [ready](std::chrono::nanoseconds wait) { return ready.wait_for(wait) == std::future_status::ready; };
}

}  // namespace

double RemoteHostModel::doubleClickInterval() const {
    const auto& read = env_.services.session.doubleClickInterval;
    const auto seconds = read ? read() : std::nullopt;
    // The clamp applies to the desktop's own value as well as to the default, so an extreme
    // setting does not get through.
    return clampedDoubleClickInterval(seconds.value_or(kDefaultDoubleClickInterval));
}

bool RemoteHostModel::inputInjectionAllowed() const {
    // A session ending for a lock, sleep or another user's turn posts nothing in its last moments.
    if (unavailabilityTeardown_.isValid() && !unavailabilityTeardown_.isCancelled()) return false;
    // Control alone is not enough: the session must also be healthy in its own state, by the
    // capture for a picture session and by the couch check for a couch session.
    return controlAvailable() && ((sessionState_ == SessionState::picture && captureHealthy_) ||
                                  (sessionState_ == SessionState::couch && couchHealthy_));
}

void RemoteHostModel::sendTextResult(const std::string& requestID, bool accepted) {
    // The ID is echoed back to the phone, so a missing one has nothing to answer and one longer
    // than 32 bytes is not repeated.
    if (requestID.empty() || requestID.size() > 32) return;
    RemoteAction result;
    result.action = "textResult";
    result.x = accepted ? 1.0 : 0.0;
    result.key = requestID;
    result.epoch = inputEpoch_;
    connection_->sendControl(result);
}

// ---- control intake ----

void RemoteHostModel::receiveControl(const RemoteAction& action) {
    countInput("received");
    const std::string& word = action.action;
    // Handled before the scope check, so a wake request still arrives while only an application or
    // a window is shared.
    if (word == "wakeRequest") return receiveWakeRequest(action);
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display && !outsideDisplayScope().contains(word)) {
        countInput("rejected-capture-scope");
        return;
    }
    if (action.pencil &&
        !(sessionState_ == SessionState::picture && connection_->peerFeatures().contains("input.pencil.1"))) {
        return;
    }
    const bool input = userInputActions().contains(word);
    // Runs before the action is accepted or refused: even input that is rejected further down
    // cancels the text-focus work in progress.
    if (input || word == "release") invalidateTextFocus();
    if (word == "release") return receiveRelease(action);
    // The clock echo is answered whatever the session state.
    if (word == "heartbeat") return receiveHeartbeat(action);
    // Files and the clipboard belong to this session only; the clipboard also needs control the
    // owner allows and a phone that has not paused.
    const bool eligible = requestCurrent(action) && !deliberatePeerEnding_;
    if (word == "file" && action.file) {
        // An ineligible message is passed on with the flag instead of being dropped here, which
        // leaves the refusal to the file handler. The clipboard below works the same way, with
        // stricter conditions.
        if (files_) files_->receive(*action.file, eligible);
        return;
    }
    if (word == "clipboard" && action.clipboard) {
        if (clipboard_) clipboard_->receive(*action.clipboard, eligible && !phonePauseSince_ && controlAvailable());
        return;
    }
    // Mode requests, the other session extensions and display choices.
    if (receivePhoneRequest(action)) return;
    if (sessionState_ != SessionState::picture && sessionState_ != SessionState::couch) {
        countInput("rejected-refused");
        // The phone waits for a result for each text it sends, so refusals on this path answer
        // text explicitly; other input is only counted.
        if (word == "text") sendTextResult(action.key, false);
        return;
    }
    pointerTelemetry_->moveProcessed(action);
    if (!input || action.epoch != inputEpoch_) {
        countInput(input ? "rejected-epoch" : "rejected-unknown-action");
        // A phone that never used capability tokens and sent none gets its held input back;
        // any other is out of step with this session.
        const bool ends = inputFreshness_.upgraded || action.interaction.has_value();
        // Held buttons and keys are released before the session is failed, while the connection
        // can still carry the notice to the phone.
        releaseRemoteInput(true);
        if (ends) connection_->sessionFailed(kOldSessionText);
        if (word == "text") sendTextResult(action.key, false);
        return;
    }
    const double now = env_.clock.uptimeSeconds();
    const auto admission = inputFreshness_.admit(action, inputEpoch_, now);
    if (admission == NativeInputFreshness::Admission::terminate) {
        countInput("rejected-freshness-terminate");
        releaseRemoteInput(true);
        connection_->sessionFailed(kExpiredText);
        return;
    }
    if (input_) {
        const auto deadline = input_->executor().leaseDeadline();
        // The lease is checked here too, so input that arrives before the next expiry tick cannot
        // slip in after the deadline. Reaching the deadline exactly counts as expired. Only this
        // action is refused; the session goes on.
        if (deadline && now >= *deadline) {
            countInput("rejected-lease-expired");
            releaseRemoteInput(true);
            if (word == "text") sendTextResult(action.key, false);
            return;
        }
    }
    submitInput(action, admission == NativeInputFreshness::Admission::upgraded);
}

void RemoteHostModel::receiveRelease(const RemoteAction& action) {
    if (!input_) return;
    // The hold is looked up, judged and released under one lock, so it cannot change between the
    // check and the release. No notice is sent, since the phone asked for this itself.
    input_->executor().withLock([&](HostInputExecutor::Access& access) {
        if (inputFreshness_.acceptsRelease(action, inputEpoch_, access.releaseScope(action))) releaseHeld(access, false);
    });
}

// Input reaches the computer only while the session's route holds when it is posted: the
// control channel open and a proven local link, if any, authorized.
static HostInputExecutor::RouteAuthority routeOf(std::weak_ptr<SessionMedia> media) {
    return [media = std::move(media)](const HostInputExecutor::Work& work) {
        // The outcome starts as refused and changes only if the work runs. Media that is gone or a
        // route that does not hold gives a refusal, and the weak pointer keeps a queued action
        // from prolonging the session's media.
        RemoteInputOutcome outcome = RemoteInputOutcome::refused();
        const auto live = media.lock();
        if (!live || !live->runIfInputRoutable([&] { outcome = work(); })) return RemoteInputOutcome::refused();
        return outcome;
    };
}

void RemoteHostModel::submitInput(const RemoteAction& action, bool upgraded) {
    const std::shared_ptr<SessionMedia> media = connection_->media();
    if (!input_ || !media) return;
    HostInputExecutor& executor = input_->executor();
    // Refreshed for each submission, so a change in permission, session state or health takes
    // effect with the next action.
    executor.setEnabled(inputInjectionAllowed());
    // Read now, while this message is being handled; by the time the completion runs, a later
    // message may be the current one.
    const std::optional<double> arrival = connection_->currentControlArrivalMs();
    const double expires = inputFreshness_.postingDeadline(action, inputEpoch_);
    const std::uint64_t generation = executor.currentGeneration();
    HostInputExecutor::Preparation preparation;
    // Only Command alone with "c" counts as the copy shortcut; with Shift added the list differs
    // and nothing is prepared. The wait is also skipped when input is disabled or automatic
    // clipboard sharing is allowed.
    if (action.action == "key" && action.key == "c" && action.modifiers == std::vector<std::string>{"command"} &&
        executor.enabled() && !automaticClipboardAllowed() && clipboard_) {
        preparation = preparationOf(clipboard_->prepareForCopyShortcut());
    }
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    std::weak_ptr<SessionMedia> weakMedia = media;
    auto completion = [weak, weakMedia, action, upgraded, arrival](HostInputExecutor::Receipt receipt) {
        auto m = weak.lock();
        if (!m) return;
        // The peer that sent it must still be the session's.
        const auto live = weakMedia.lock();
        if (!live || m->connection_->media() != live) return;
        m->inputReceipt(action, upgraded, arrival, receipt);
        // Native input that carries a text-focus question is followed by the probe once posted: a
        // tap at the point it was posted, from when its posting began; a key or text only when it
        // asks for the field's geometry.
        const std::string& name = action.action;
        if (!upgraded || !receipt.outcome.accepted || !action.textFocusProbe) return;
        const double now = m->env_.clock.uptimeSeconds();
        if ((name == "click" || name == "double") && receipt.outcome.clickPoint) {
            // The uptime is in seconds and the start in milliseconds. At 20.050 s with a start of
            // 20000 ms, posting took 0.05 s, so the probe is told 20.0 s, the moment posting
            // began.
            const double postingFor = std::max(0.0, now * 1000 - receipt.startedMs) / 1000;
            m->scheduleTextFocusProbe(*action.textFocusProbe, receipt.outcome.clickPoint,
                                      action.textFocusGeometry.value_or(false), now - postingFor);
        } else if ((name == "text" || name == "key") && action.textFocusGeometry.value_or(false)) {
            m->scheduleTextFocusProbe(*action.textFocusProbe, std::nullopt, true, now);
        }
    };
    if (executor.submit(action, upgraded, expires, generation, std::move(preparation), routeOf(media),
                        std::move(completion))) {
        return;
    }
    // A full queue has lost an action, and carrying on could leave a press without its matching
    // release. Everything held is let go and the session is failed so that both sides start again.
    releaseRemoteInput(true);
    connection_->sessionFailed(kQueueFullText);
}

void RemoteHostModel::inputReceipt(const RemoteAction& action, bool upgraded, std::optional<double> arrivalMs,
                                   const HostInputExecutor::Receipt& receipt) {
    // A receipt from an earlier generation belongs to input that has since been superseded, so it
    // must not touch the counters or send replies.
    if (!input_ || receipt.generation != input_->executor().currentGeneration()) return;
    const bool accepted = receipt.outcome.accepted;
    if (auto peer = std::dynamic_pointer_cast<PeerSessionMedia>(connection_->media())) {
        if (const auto& counters = peer->peer()->counters()) {
            std::optional<double> mainDelay;
            // With arrival at 1000 ms, start at 1004 and end at 1010, the counters get a delay of
            // 4 ms and a posting time of 6 ms. Negative differences are counted as 0.
            if (arrivalMs) mainDelay = std::max(0.0, receipt.startedMs - *arrivalMs);
            counters->inputHandled(mainDelay, std::max(0.0, receipt.endedMs - receipt.startedMs));
        }
    }
    if (accepted) {
        countInput("posted");
        sessionCounters_.inputPosted += 1;
        activity_.record(action.action, env_.clock.wallDate());
        // The overlay tells the phone's own motion from a person's at the computer.
        if (action.action == "move" || action.action == "moveTo") {
            pointerTelemetry_->moveInjected(receipt.point, env_.clock.uptimeSeconds());
        }
    } else {
        // Tells apart a driver that refused the action from input that was switched off when the
        // action came up for posting.
        countInput(receipt.enabled ? "refused-by-driver" : "refused-control-disabled");
    }
    // The receipt goes out for refused input as well, with accepted set to false, but only if the
    // phone gave a request ID, the action is of a kind that gets receipts and the peer announced
    // the feature.
    if (action.inputRequestID && InputAppliedReceipt::isReceiptAction(action.action) &&
        connection_->peerFeatures().contains("features.32")) {
        RemoteAction applied;
        applied.action = "inputApplied";
        applied.epoch = inputEpoch_;
        applied.inputAppliedReceipt = InputAppliedReceipt{*action.inputRequestID, action.action, accepted};
        connection_->sendControl(applied);
    }
    // The phone believes the drag has begun, so a refused start may need a notice. Causal batches
    // pass false for upgraded and send their own notice in causalReceipt, which avoids a second
    // one.
    if (upgraded && !accepted && action.action == "dragDown") {
        if (auto notice = inputFreshness_.rejectedDragDownNotice(action, receipt.externalHold)) connection_->sendControl(*notice);
    }
    if (action.action == "text") sendTextResult(action.key, accepted);
    report("input", {{"action", action.action}, {"accepted", accepted}});
}

// ---- causal input ----

void RemoteHostModel::adoptCausalContext(const InputCausalEnvelope& envelope) {
    if (input_) {
        // Anything held under the plain road is released before the causal context begins, so no
        // hold crosses from one to the other.
        input_->executor().withLock([&](HostInputExecutor::Access& access) { releaseHeld(access, false); });
        input_->executor().beginCausalContext(envelope);
    }
    inputFreshness_.upgraded = true;
}

void RemoteHostModel::causalInputRejected(const RemoteAction& action) {
    if (action.action == "text") sendTextResult(action.key, false);
}

void RemoteHostModel::receiveCausalInput(const InputCausalEnvelope& envelope, const std::optional<RemoteAction>& semantic) {
    const std::optional<double> arrival = connection_->currentControlArrivalMs();
    // Every refusal must ask for recovery of the envelope, since its input was not applied; a text
    // in it also gets its negative result.
    const auto refuse = [&] {
        connection_->recoverCausalInput(envelope);
        if (semantic && semantic->action == "text") sendTextResult(semantic->key, false);
    };
    const std::shared_ptr<SessionMedia> media = connection_->media();
    const bool steering = sessionState_ == SessionState::picture || sessionState_ == SessionState::couch;
    if (!connection_->connected() || !active_ || envelope.epoch != inputEpoch_ || !steering || phonePauseSince_ ||
        liveViewOnly_ || !media || !input_) {
        return refuse();
    }
    HostInputExecutor& executor = input_->executor();
    if (semantic && semantic->action == "release") {
        bool accepted = false;
        std::uint64_t applied = 0;
        // A release does not join the queue: it is carried out here under the lock. The applied
        // ordinal is raised and read under that same lock, so the acknowledgement matches the
        // state left by the release.
        executor.withLock([&](HostInputExecutor::Access& access) {
            const auto hold = access.releaseScope(*semantic);
            // With nothing held in its scope, a release of the current epoch that carries a
            // version 1 interaction is accepted as it stands. Any other must pass the freshness
            // check.
            const bool plain = !hold && semantic->epoch == inputEpoch_ && semantic->interaction &&
                               semantic->interaction->version == 1;
            if (!plain && !inputFreshness_.acceptsRelease(*semantic, inputEpoch_, hold)) return;
            accepted = true;
            releaseHeld(access, false);
            access.raiseApplied(envelope.applied);
            applied = access.appliedOrdinal();
        });
        if (!accepted) return (void)connection_->recoverCausalInput(envelope);
        connection_->acknowledgeCausalInput(envelope, applied);
        return;
    }
    // One pencil action anywhere, in the final action or in a motion segment, decides for the
    // whole envelope; it is never applied in part.
    const bool pencil = (semantic && semantic->pencil) ||
                        std::any_of(envelope.segments.begin(), envelope.segments.end(),
                                    [](const InputMotionSegment& s) { return s.action.pencil.has_value(); });
    if (pencil && (sessionState_ != SessionState::picture || !connection_->peerFeatures().contains("input.pencil.1"))) {
        return (void)connection_->recoverCausalInput(envelope);
    }
    invalidateTextFocus();
    // Must come before the next line, because inputInjectionAllowed depends on couchHealthy_ in
    // this state.
    if (sessionState_ == SessionState::couch) refreshCouchHealth();
    executor.setEnabled(inputInjectionAllowed());
    std::vector<HostInputExecutor::Admitted> steps;
    for (const auto& segment : envelope.segments) {
        // Motion without a token has no deadline until the session uses tokens, and is already
        // expired after that. Motion with a token starts as expired and gets a real deadline only
        // if that token was issued for the current epoch: one issued until 42.0 yields 42.0, an
        // unknown one stays at minus infinity.
        double expires = inputFreshness_.upgraded ? -kForever : kForever;
        if (segment.action.interaction) {
            expires = -kForever;
            for (const auto& issued : inputFreshness_.issued) {
                if (issued.value == segment.action.interaction->token && issued.epoch == inputEpoch_) expires = issued.expires;
            }
        }
        steps.push_back({segment.action, true, expires});
    }
    // Without a picture there is no point on it to move to.
    if (sessionState_ == SessionState::couch &&
        std::any_of(envelope.segments.begin(), envelope.segments.end(),
                    [](const InputMotionSegment& s) { return s.action.action == "moveTo"; })) {
        return (void)connection_->recoverCausalInput(envelope);
    }
    std::optional<HostInputExecutor::Admitted> step;
    HostInputExecutor::Preparation preparation;
    if (semantic) {
        step = HostInputExecutor::Admitted{*semantic, true, inputFreshness_.postingDeadline(*semantic, inputEpoch_)};
        if (semantic->action == "key" && semantic->key == "c" && semantic->modifiers == std::vector<std::string>{"command"} &&
            executor.enabled() && !automaticClipboardAllowed() && clipboard_) {
            preparation = preparationOf(clipboard_->prepareForCopyShortcut());
        }
    }
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    std::weak_ptr<SessionMedia> weakMedia = media;
    auto completion = [weak, weakMedia, semantic, arrival](HostInputExecutor::BatchReceipt batch) {
        auto m = weak.lock();
        if (!m) return;
        const auto live = weakMedia.lock();
        if (!live || m->connection_->media() != live) return;
        m->causalReceipt(batch, semantic, arrival);
    };
    // Unlike plain input, a batch that cannot be queued does not fail the session: the causal
    // context can be recovered.
    if (!executor.submitCausal(envelope, std::move(steps), std::move(step), std::move(preparation), routeOf(media),
                               std::move(completion))) {
        if (semantic && semantic->action == "text") sendTextResult(semantic->key, false);
        connection_->recoverCausalInput(envelope);
    }
}

void RemoteHostModel::causalReceipt(const HostInputExecutor::BatchReceipt& batch, const std::optional<RemoteAction>& semantic,
                                    std::optional<double> arrivalMs) {
    if (!input_ || batch.generation != input_->executor().currentGeneration()) return;
    for (const auto& [action, receipt] : batch.results) {
        // The phone is told to drop a hold that never took effect. If that hold is the one the
        // receipt reports as held, no notice is sent.
        if (action.action == "dragDown" && !receipt.outcome.accepted && inputFreshness_.upgraded &&
            action.interaction && action.interaction->hold && action.interaction->hold != receipt.externalHold) {
            if (auto notice = inputFreshness_.releaseNotice(action.epoch, action.interaction->hold)) connection_->sendControl(*notice);
        }
        // Counters, receipts and text results as for plain input (the refused-drag notice above
        // stands in for the plain road's).
        inputReceipt(action, false, arrivalMs, receipt);
    }
    // Only a batch that neither failed nor met an intervention is acknowledged, up to the ordinal
    // applied; any other is recovered from its context.
    if (!batch.failed && !batch.intervention) {
        connection_->acknowledgeCausalInput(batch.context, batch.applied);
        return;
    }
    if (semantic && semantic->action == "text") sendTextResult(semantic->key, false);
    connection_->recoverCausalInput(batch.context);
}

// ---- release ----

std::optional<RemoteAction> RemoteHostModel::releaseHeld(HostInputExecutor::Access& access, bool notifyPhone) {
    // Queued input is invalidated first, so that nothing waiting can press again after the
    // release. The caller must hold the executor's lock, which is why the notice is returned and
    // not sent here.
    access.invalidatePending();
    const HostInputExecutor::HeldState held = access.heldState();
    const std::uint64_t epoch = inputEpoch_;
    // When the release fails, the lease is kept and a retry is posted with the hold's IDs and the
    // present epoch. The phone gets no notice yet, because the input is still held.
    if (held.holdID && !access.release()) {
        if (!terminating_) {
            std::weak_ptr<RemoteHostModel> weak = weak_from_this();
            const std::uint64_t holdID = *held.holdID;
            const auto hold = held.externalHoldID;
            env_.main.postAfter(kReleaseRetryDelay, [weak, holdID, hold, epoch, notifyPhone] {
                if (auto m = weak.lock()) m->retryRelease(holdID, hold, epoch, notifyPhone, kReleaseRetries);
            });
        }
        return std::nullopt;
    }
    access.clearLease();
    if (!notifyPhone) return std::nullopt;
    return inputFreshness_.releaseNotice(epoch, held.externalHoldID);
}

void RemoteHostModel::releaseRemoteInput(bool notifyPhone) {
    if (!input_) return;
    std::optional<RemoteAction> notice;
    input_->executor().withLock([&](HostInputExecutor::Access& access) { notice = releaseHeld(access, notifyPhone); });
    // Sent outside the executor's lock.
    if (notice && connection_->connected()) connection_->sendControl(*notice);
}

void RemoteHostModel::retryRelease(std::uint64_t holdID, std::optional<std::string> releasedHold, std::uint64_t epoch,
                                   bool notifyPhone, int remaining) {
    if (terminating_ || !input_) return;
    enum class Result { gone, released, failed };
    const Result result = input_->executor().withLock([&](HostInputExecutor::Access& access) {
        // The hold may have ended or been replaced since the retry was posted. A different ID
        // means that there is nothing left to do, and a newer hold must not be released by an old
        // retry.
        if (access.heldState().holdID != holdID) return Result::gone;
        if (!access.release()) return Result::failed;
        access.clearLease();
        return Result::released;
    });
    if (result == Result::released) {
        if (!notifyPhone || !connection_->connected()) return;
        // The epoch is the one saved at the first attempt, so the notice refers to the session
        // state in which the hold was made, even if inputEpoch_ has moved on.
        if (auto notice = inputFreshness_.releaseNotice(epoch, releasedHold)) connection_->sendControl(*notice);
        return;
    }
    // The first retry runs with 8 remaining and the last with 1, after which 1 - 1 is 0 and no
    // more are posted.
    if (result == Result::failed && remaining - 1 > 0) {
        std::weak_ptr<RemoteHostModel> weak = weak_from_this();
        env_.main.postAfter(kReleaseRetryDelay, [weak, holdID, releasedHold, epoch, notifyPhone, remaining] {
            if (auto m = weak.lock()) m->retryRelease(holdID, releasedHold, epoch, notifyPhone, remaining - 1);
        });
    }
}

void RemoteHostModel::expireInputLease() {
    if (!input_) return;
    const double now = env_.clock.uptimeSeconds();
    std::optional<RemoteAction> notice;
    // Deadline, held state and release are handled under one lock, so a renewal cannot fall
    // between the check and the release. The notice is kept aside and sent after the lock is
    // dropped.
    input_->executor().withLock([&](HostInputExecutor::Access& access) {
        const auto deadline = access.leaseDeadline();
        if (!deadline || now < *deadline) return;
        const HostInputExecutor::HeldState held = access.heldState();
        // A release that fails keeps the lease: the next tick tries again.
        if (held.held && !access.release()) return;
        access.clearLease();
        notice = inputFreshness_.releaseNotice(inputEpoch_, held.externalHoldID);
    });
    if (notice && connection_->connected()) connection_->sendControl(*notice);
}

}  // namespace morlane
