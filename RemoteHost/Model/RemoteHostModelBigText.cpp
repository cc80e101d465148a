// Big text's conversation with the model around a display-mode change: stop what depends on the
// old geometry, wait for a settled display list, and resume the picture on it.

#include <algorithm>
#include <cmath>

#include "RemoteHost/Capture/CurtainVerification.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

namespace {

// At most this many listings, this far apart, before a change counts as unsettled.
constexpr int kVerifyFetches = 6;
// Six listings have five waits between them, so the waits add up to one second at most, with the
// time the listings take on top.
constexpr auto kVerifyWait = std::chrono::milliseconds(200);

// The model's side as the controller holds it: weakly, answering neutrally once it is gone.
class ModelBigTextHost final : public BigTextHost {
public:
    explicit ModelBigTextHost(std::weak_ptr<RemoteHostModel> model) : model_(std::move(model)) {}

    void bigTextStateChanged() override {
        if (auto m = model_.lock()) m->bigTextStateChanged();
    }
    void bigTextResume(std::uint32_t display, std::function<void(bool)> done) override {
        // The callback moves on to the model. If the model is gone, done is answered with false
        // here so the controller isn't left waiting.
        if (auto m = model_.lock()) return m->bigTextResume(display, std::move(done));
        done(false);
    }
    void bigTextQuiesce() override {
        if (auto m = model_.lock()) m->bigTextQuiesce();
    }
    std::vector<int> bigTextRunningAppPIDs() override { return pids_ ? pids_() : std::vector<int>{}; }
    // Listed positions and sizes are in pixels and are divided by the scale to get points: 3840 by
    // 2160 at scale 2 becomes 1920 by 1080. A scale of zero or less is treated as 1, which avoids
    // dividing by zero. An unknown display yields a default rectangle.
    ScreenRect bigTextDisplayBounds(std::uint32_t display) override {
        auto m = model_.lock();
        if (!m) return {};
        for (const auto& d : m->displays()) {
            if (d.id != display) continue;
            const double scale = d.pointPixelScale > 0 ? d.pointPixelScale : 1.0;
            return {d.x / scale, d.y / scale, d.pixelWidth / scale, d.pixelHeight / scale};
        }
        return {};
    }
    void bigTextReply(std::optional<BigTextError> error, std::optional<std::string> requestID) override {
        if (auto m = model_.lock()) m->sendDisplayList(error, std::move(requestID));
    }
    void bigTextForeignChange() override {
        if (auto m = model_.lock()) m->handleScreenChange();
    }

    // Set by attachBigText with a function that holds the desk, not the model, so it can still
    // answer after the model is gone. Unset, it means an empty list.
    std::function<std::vector<int>()> pids_;

private:
    std::weak_ptr<RemoteHostModel> model_;
};

// A listed frame in the desktop's points.
ScreenRect frameOf(const HostDisplay& display) {
    const double scale = display.pointPixelScale > 0 ? display.pointPixelScale : 1.0;
    return {display.x / scale, display.y / scale, display.pixelWidth / scale, display.pixelHeight / scale};
}

// Differences below one point are tolerated, since dividing pixels by a scale can leave fractions:
// a width of 1512.4 agrees with 1512, while 1513 does not.
bool agrees(const ScreenRect& a, const ScreenRect& b) {
    return std::fabs(a.width - b.width) < 1 && std::fabs(a.height - b.height) < 1 && std::fabs(a.x - b.x) < 1 &&
           std::fabs(a.y - b.y) < 1;
}

}  // namespace

void RemoteHostModel::attachBigText() {
    auto host = std::make_shared<ModelBigTextHost>(weak_from_this());
    std::shared_ptr<HostPhoneDesk> desk = env_.services.desk;
    host->pids_ = [desk] { return desk->regularApplicationPIDs(); };
    bigTextHost_ = host;
    env_.services.bigText->attach(bigTextHost_);
    // Recovery comes after attach, so the controller already has a host to call while it recovers.
    env_.services.bigText->recoverAtLaunch();
}

// Brings input, capture and load monitoring to a stop before the display mode changes. Held input
// is released before input is disabled, and the curtain is reconciled last, when it no longer
// follows the screens. bigTextResume and its listing turn following back on.
void RemoteHostModel::bigTextQuiesce() {
    invalidateTextFocus();
    releaseRemoteInput(true);
    if (input_) input_->executor().invalidatePending();
    // A token offered for the old geometry must not steer the new one.
    inputFreshness_.issued.clear();
    setInputEnabled(false);
    captureHealthy_ = false;
    reconcileClipboardSync();
    pointerLastResponseAt_.reset();
    pointerTelemetry_->end();
    captureAttempt_ = advanceGeneration(captureAttempt_);
    captureTaskWaiting_.reset();
    endLoadMonitor();
    env_.services.guests->endAll("the capture stopped for big text");
    if (capture_) capture_->stop(true);
    // The covers stay through the switch whatever the screens do, until the resume.
    env_.services.curtain->setFollowsScreenChanges(false);
    reconcileCurtain();
}

bool RemoteHostModel::bigTextChangeUnderWay() const {
    // The phase alone ends too early. The three flags cover what comes after it: a refresh still
    // owed, a resume waiting for its listing, and a refresh waiting for its own.
    const auto phase = env_.services.bigText->phase();
    return phase == HostBigText::Phase::changing || phase == HostBigText::Phase::restoring || bigTextNeedsRefresh_ ||
           bigTextResuming_ || bigTextRefreshRunning_;
}

void RemoteHostModel::prepareCurtainForBigTextChange() {
    auto& curtain = *env_.services.curtain;
    const auto target = env_.services.bigText->changeTarget();
    if (!target) return;
    // The envelope takes in both the current and the target size, so the covers are prepared
    // before the switch for either one. Without a target or a coverage nothing is prepared.
    const auto coverage = CurtainDisplayCoverage::envelope(curtain.screenFrames(), target->current, target->target);
    if (coverage) curtain.prepareForDisplayChange(*coverage);
}

bool RemoteHostModel::bigTextSessionStreaming() const {
    // A view-only session counts as ended only when the stored flag is true; if the flag is
    // missing, view-only alone does not stop streaming.
    const bool viewOnlyEnds = liveViewOnly_ && env_.defaults.boolValue("morlaneDeliberateSessionEndDisabled").value_or(false);
    return active_ && sessionState_ == SessionState::picture && connection_->connected() && connection_->media() &&
           !phonePauseSince_ && !viewOnlyEnds && !terminating_ && !screenLocked_;
}

void RemoteHostModel::verifiedDisplays(std::optional<std::uint32_t> including,
                                       std::function<void(std::optional<std::vector<HostDisplay>>)> done) {
    // The snapshot generation is taken once here and handed to each retry, so a generation that
    // moves during the waits is noticed by a later attempt.
    verifyDisplaysAttempt(including, displaySnapshotGeneration_, 0, std::move(done));
}

// One round of listing. It passes when the list is not empty, holds the requested display if one
// is given, and its frames agree with the bounds the big text service reports. Otherwise it tries
// again later.
void RemoteHostModel::verifyDisplaysAttempt(std::optional<std::uint32_t> including, std::uint64_t snapshot, int attempt,
                                            std::function<void(std::optional<std::vector<HostDisplay>>)> done) {
    const auto retry = [weak = weak_from_this(), including, snapshot, attempt](
                           std::function<void(std::optional<std::vector<HostDisplay>>)> finish) {
        auto m = weak.lock();
        if (!m) return;
        // Attempts count from 0, so the last one is number 5; when it fails, the caller gets
        // nothing instead of a seventh listing.
        if (attempt + 1 >= kVerifyFetches) return finish(std::nullopt);
        m->env_.main.postAfter(kVerifyWait, [weak, including, snapshot, attempt, finish] {
            if (auto again = weak.lock()) again->verifyDisplaysAttempt(including, snapshot, attempt + 1, finish);
        });
    };
    // With no lister, each round counts as a failed listing, so the caller hears nullopt after the
    // full run of waits and not at once.
    if (!env_.displays) return retry(std::move(done));
    env_.displays([weak = weak_from_this(), including, snapshot, retry,
                   done = std::move(done)](std::optional<std::vector<HostDisplay>> listed) {
        auto m = weak.lock();
        if (!m) return;
        // A newer display snapshot or a quit ends the search at once, because repeating would not
        // make this answer current. A failed listing does not end it; that goes to the retry
        // below.
        if (listed && (m->displaySnapshotGeneration_ != snapshot || m->terminating_)) return done(std::nullopt);
        bool pass = listed && !listed->empty();
        if (pass && including) {
            pass = std::any_of(listed->begin(), listed->end(), [&](const HostDisplay& d) { return d.id == *including; });
        }
        for (std::size_t i = 0; pass && i < listed->size(); ++i) {
            const auto bounds = m->env_.services.bigText->displayBounds((*listed)[i].id);
            // A display with no reported bounds is accepted as listed. Only a reported frame that
            // disagrees fails the round, which happens when list and screen show different modes.
            if (bounds) pass = agrees(frameOf((*listed)[i]), *bounds);
        }
        if (pass) return done(std::move(listed));
        retry(done);
    });
}

void RemoteHostModel::bigTextResume(std::uint32_t display, std::function<void(bool)> done) {
    bigTextResuming_ = true;
    // Cleared because the resume does the refreshing itself; otherwise the next settled state
    // change would start a second one for the same switch.
    bigTextNeedsRefresh_ = false;
    verifiedDisplays(display, [weak = weak_from_this(), done](std::optional<std::vector<HostDisplay>> listed) {
        auto m = weak.lock();
        if (!m) return done(false);
        auto& bigText = *m->env_.services.bigText;
        auto& curtain = *m->env_.services.curtain;
        // Without a settled list, or when the live configuration isn't big text's own, the change
        // is handled as an ordinary screen change and the caller is told false. During a quit that
        // handling is skipped.
        if (!listed || m->terminating_ || !bigText.ownsLiveConfiguration()) {
            if (!m->terminating_) {
                m->bigTextNeedsRefresh_ = false;
                curtain.setFollowsScreenChanges(true);
                m->handleScreenChange();
            }
            m->bigTextResuming_ = false;
            curtain.setFollowsScreenChanges(true);
            return done(false);
        }
        // The covers are fitted to the new screens before capture starts again beneath them.
        curtain.refitToScreens();
        if (!m->active_) {
            m->loadDisplays();
        } else {
            m->displays_ = std::move(*listed);
            // Capture resumes only if the selected display is still listed. A couch session starts
            // over without that test, and in the remaining case only the curtain is reconciled.
            const bool listsSelected = std::any_of(m->displays_.begin(), m->displays_.end(),
                                                   [&](const HostDisplay& d) { return d.id == m->selected_; });
            if (m->sessionState_ == SessionState::couch) {
                m->beginCouch(false);
            } else if (m->bigTextSessionStreaming() && listsSelected) {
                m->beginCapture(curtain.up());
            } else {
                m->reconcileCurtain();
            }
        }
        // Held until capture has been restarted, so bigTextChangeUnderWay stays true through the
        // whole resume.
        m->bigTextResuming_ = false;
        curtain.setFollowsScreenChanges(true);
        m->changed();
        done(true);
    });
}

void RemoteHostModel::bigTextStateChanged() {
    auto& bigText = *env_.services.bigText;
    const auto phase = bigText.phase();
    // While the mode is moving, this only prepares the covers and notes that a refresh is owed.
    // The first call with a settled phase pays that debt once; if a restore is still pending, the
    // note is dropped without a refresh.
    if (phase == HostBigText::Phase::changing || phase == HostBigText::Phase::restoring) {
        prepareCurtainForBigTextChange();
        bigTextNeedsRefresh_ = true;
    } else if (bigTextNeedsRefresh_) {
        bigTextNeedsRefresh_ = false;
        if (!bigText.restorePending()) refreshAfterBigTextChange();
    }
    reconcileCurtain();
    updateHangWatchdog(env_.services.curtain->up());
    changed();
}

// Relists the displays after a change and restarts capture only if the captured display's frame
// differs. The old frame is saved before listing, since displays_ is replaced by then.
void RemoteHostModel::refreshAfterBigTextChange() {
    bigTextRefreshGeneration_ += 1;
    bigTextRefreshRunning_ = true;
    const std::uint64_t generation = bigTextRefreshGeneration_;
    const std::optional<std::uint32_t> captured = capturedDisplayID_;
    std::optional<ScreenRect> before;
    for (const auto& d : displays_)
        if (captured && d.id == *captured) before = frameOf(d);
    verifiedDisplays(std::nullopt, [weak = weak_from_this(), generation, captured,
                                    before](std::optional<std::vector<HostDisplay>> listed) {
        auto m = weak.lock();
        // A newer refresh owns the running flag now, so an outdated answer leaves without clearing
        // it.
        if (!m || m->bigTextRefreshGeneration_ != generation) return;
        m->bigTextRefreshRunning_ = false;
        auto& bigText = *m->env_.services.bigText;
        const auto phase = bigText.phase();
        // Another change has begun; bigTextStateChanged notes a new refresh for it, so this list
        // is discarded.
        if (m->terminating_ || phase == HostBigText::Phase::changing || phase == HostBigText::Phase::restoring) return;
        if (!listed || !bigText.ownsLiveConfiguration()) return m->handleScreenChange();
        m->env_.services.curtain->refitToScreens();
        if (!m->active_) return m->loadDisplays();
        const auto has = [](const std::vector<HostDisplay>& list, std::uint32_t id) {
            return std::find_if(list.begin(), list.end(), [id](const HostDisplay& d) { return d.id == id; });
        };
        // Tested before the list is stored, so handleScreenChange still sees the old displays_
        // when the selected one has gone.
        if (has(*listed, m->selected_) == listed->end()) return m->handleScreenChange();
        m->displays_ = std::move(*listed);
        m->changed();
        // Nothing to restart if nothing was captured, if capture has moved to another display
        // meanwhile, or if the session isn't streaming.
        if (!captured || m->capturedDisplayID_ != captured || !m->bigTextSessionStreaming()) return;
        const auto now = has(m->displays_, *captured);
        if (now == m->displays_.end()) return m->handleScreenChange();
        // This comparison is exact, unlike the one-point tolerance in agrees. Going from 1920 by
        // 1080 to 1280 by 720 points restarts capture; an identical frame leaves it running. A
        // display missing from the old list also restarts it.
        if (!before || !(frameOf(*now) == *before)) m->beginCapture(m->env_.services.curtain->up());
    });
}

}  // namespace morlane
