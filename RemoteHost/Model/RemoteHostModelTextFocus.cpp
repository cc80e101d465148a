// Text-focus probes: after a tap or a key the phone asks whether a text field now has the
// keyboard (to raise its own), whether it takes secure entry, and where it lies on the shared
// display. Each probe is answered once or dropped.

#include <algorithm>
#include <cmath>

#include "Foundation/Log.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Records/FocusGeometry.hpp"

namespace morlane {

namespace {

// A function-local static is built on first use, so no other static's initialisation can reach it
// too early.
const Log& focusLog() {
    static const Log log("textFocus");
    return log;
}

// A tap probe's window, from the phone's action.
constexpr double kTapWindow = 0.4;
// In seconds, and equal to the 25 ms delay posted in textFocusAccept(); change the two together,
// or a retry may be posted with too little window left.
constexpr double kTapRetry = 0.025;
// Caps one query so that a slow one leaves room for others. If the timer starts at the action,
// full-length rounds run from 0.04 to 0.16 s, 0.185 to 0.305 s, and from 0.33 s with only 0.07 s
// left.
constexpr double kTapQueryBudget = 0.12;
// Seconds for the single query of a probe that does not use the tap loop.
constexpr double kQueryBudget = 0.25;
// The mouse must rest this close to the tap for the cursor test.
constexpr double kCursorReach = 2.0;
// An answer more than this long after the phone's action is stale.
constexpr double kProbeLifetime = 1.0;

// A NaN or infinite coordinate must not reach the desk service or the distance test.
bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// The ticket of one probe, shared by every callback that carries it forward. It freezes the
// session's identity at scheduling time, so that textFocusIsCurrent() can tell later whether the
// answer still belongs to the same session and input state.
struct RemoteHostModel::TextFocusProbe {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    // Uptime seconds, on the same clock as env_.clock.uptimeSeconds(); both the tap window and the
    // lifetime count from here.
    double issuedAt = 0;
    // Weak, so a waiting probe does not keep the media of an ended session alive.
    std::weak_ptr<SessionMedia> media;
    std::string id;
    std::optional<Point> point;
    // Set only if geometry was asked for and the captured display is listed. Its presence is also
    // what tells the query to fetch a frame.
    std::optional<Rect> bounds;
    bool tap = false;
    bool cancelled = false;
};

void RemoteHostModel::cancelTextFocusTask() {
    // Pending callbacks hold their own reference to the probe, so dropping the pointer would not
    // stop them; the flag does, at their next check.
    if (textFocusTask_) textFocusTask_->cancelled = true;
    textFocusTask_.reset();
}

// The captured display's origin and pixel size, or nothing when no display is captured or it has
// left the list.
std::optional<Rect> RemoteHostModel::textFocusBounds() const {
    if (!capturedDisplayID_) return std::nullopt;
    for (const auto& d : displays_) {
        if (d.id == *capturedDisplayID_) return Rect(d.x, d.y, d.pixelWidth, d.pixelHeight);
    }
    return std::nullopt;
}

// Takes a snapshot of the session, waits a short time and then starts either the tap loop or a
// single query. Without session media there is nobody to answer, so the probe is dropped here.
void RemoteHostModel::scheduleTextFocusProbe(const std::string& id, std::optional<Point> point, bool geometry,
                                             double issuedAt) {
    const std::shared_ptr<SessionMedia> media = connection_->media();
    if (!media) {
        focusLog().info("probe dropped reason=noPeer");
        return;
    }
    auto probe = std::make_shared<TextFocusProbe>();
    probe->epoch = inputEpoch_;
    probe->revision = textFocusRevision_;
    probe->issuedAt = issuedAt;
    probe->media = media;
    probe->id = id;
    probe->point = point;
    if (geometry) probe->bounds = textFocusBounds();
    focusLog().info("probe scheduled click={} geometry={}", {pub(flag(point.has_value())), pub(flag(probe->bounds.has_value()))});
    // The policy is read once here, so a probe keeps its route even if the setting changes during
    // the delay.
    probe->tap = point && HostTextFocusTapPolicy::enabled(env_.defaults);
    // A newer probe takes the place of the latest without cancelling it; its ticket ages out.
    textFocusTask_ = probe;
    // A tap can start early because it retries until its window closes. The other route asks only
    // once and so waits longer for focus to settle.
    const auto debounce = probe->tap ? std::chrono::milliseconds(40) : std::chrono::milliseconds(100);
    // The timer holds the model weakly and the probe strongly: the model may go away first, while
    // the ticket must outlive its replacement in textFocusTask_.
    env_.main.postAfter(debounce, [weak = weak_from_this(), probe] {
        auto m = weak.lock();
        if (!m) return;
        if (probe->cancelled) {
            focusLog().info("probe dropped reason=cancelledBeforeQuery");
            return;
        }
        if (!m->textFocusIsCurrent(*probe)) {
            focusLog().info("probe dropped reason=staleBeforeQuery");
            return;
        }
        if (probe->tap) return m->textFocusTapStep(probe, HostTextFocusResult{});
        m->textFocusQuery(probe);
    });
}

// Checked before querying and again before sending, because permission, session, health and input
// state can all change while a query runs.
bool RemoteHostModel::textFocusIsCurrent(const TextFocusProbe& probe) const {
    if (!active_ || terminating_) return false;
    // Two null pointers compare equal, so the last test is needed to reject a probe whose media is
    // gone when the connection has none either.
    if (!connection_->connected() || connection_->media() != probe.media.lock() || !connection_->media()) return false;
    if (!controlAvailable() || !input_ || !input_->executor().enabled()) return false;
    if (inputAccess_.accessibility != HostPermissionStatus::granted) return false;
    if (probe.epoch != inputEpoch_ || probe.revision != textFocusRevision_) return false;
    const double now = env_.clock.uptimeSeconds();
    // An issue time in the future is refused too. A probe issued at 10.0 is still current at 10.9
    // and stale from 11.0.
    if (probe.issuedAt > now || now - probe.issuedAt >= kProbeLifetime) return false;
    // A couch session depends on couchHealthy_ alone; a picture session needs healthy capture and
    // no away cover over the screen.
    if (sessionState_ == SessionState::couch) return couchHealthy_;
    return sessionState_ == SessionState::picture && captureHealthy_ && !env_.services.away->coverUp();
}

// One round of the tap loop: query within what is left of the window, then accept or retry.
void RemoteHostModel::textFocusTapStep(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result) {
    const double now = env_.clock.uptimeSeconds();
    const double end = probe->issuedAt + kTapWindow;
    // The window has closed, so the result of the last round is sent as it stands.
    if (now >= end) return textFocusAnswer(probe, result);
    if (!textFocusIsCurrent(*probe)) return;
    // With 5 ms or less left, another query is not worth starting.
    if (end - now <= 0.005) return textFocusAnswer(probe, result);
    if (!probe->point || !finite(*probe->point)) return textFocusAccept(probe, HostTextFocusResult{});
    // The query never gets more than the rest of the window: issued at 10.0 and asked at 10.35, it
    // has 0.05 s instead of 0.12 s. A missing answer becomes an empty result, which
    // textFocusAccept() can still judge by the cursor.
    env_.services.desk->textFocus(probe->point, probe->bounds.has_value(), probe->issuedAt, true,
                                  std::min(end - now, kTapQueryBudget),
                                  [weak = weak_from_this(), probe](std::optional<HostTextFocusResult> answer) {
                                      if (auto m = weak.lock()) m->textFocusAccept(probe, answer.value_or(HostTextFocusResult{}));
                                  });
}

// Decides whether this round proves that the tap reached a text field. If not, it retries while
// time remains and otherwise answers no.
void RemoteHostModel::textFocusAccept(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result) {
    const double now = env_.clock.uptimeSeconds();
    const double end = probe->issuedAt + kTapWindow;
    // Called last in each condition, so the pointer and cursor are read only when the
    // accessibility answer leaves the matter open.
    const auto cursorTest = [&] {
        if (!probe->point) return false;
        const auto mouse = env_.services.desk->pointerPosition();
        if (!mouse) return false;
        const double distance = std::hypot(mouse->x - probe->point->x, mouse->y - probe->point->y);
        return distance <= kCursorReach && env_.services.desk->cursorIsTextBeam();
    };
    bool accepted = false;
    if (now >= probe->issuedAt && now <= end) {
        // Accessibility gave no verdict on the focused element. The text cursor may then decide,
        // unless the tapped element is known not to be editable.
        if (!result.axEditable) {
            accepted = (!result.tapTargetEditable || *result.tapTargetEditable) && cursorTest();
        } else if (*result.axEditable) {
            // Focus must have moved because of this tap: for one issued at 10.0, a change at 10.1
            // counts, while one at 9.9 was there before.
            const bool focusMoved = result.focusChangedAt && *result.focusChangedAt >= probe->issuedAt &&
                                    *result.focusChangedAt <= end && *result.focusChangedAt <= now;
            // An editable focus alone is not enough, since it may be an old field elsewhere. The
            // tap must hit it, focus must have just moved, or, with the tap target unknown, the
            // cursor must show text.
            accepted = result.tapHitsFocused || focusMoved || (!result.tapTargetEditable && cursorTest());
        }
    }
    if (accepted) {
        result.editable = now <= end;
        return textFocusAnswer(probe, result);
    }
    // Overrides the query's own flag, so if the window closes before the next round,
    // textFocusTapStep() sends a no.
    result.editable = false;
    if (end - now > kTapRetry) {
        env_.main.postAfter(std::chrono::milliseconds(25), [weak = weak_from_this(), probe, result] {
            auto m = weak.lock();
            // Only cancellation is checked here; the next step or the final answer checks the
            // rest.
            if (!m || probe->cancelled) return;
            m->textFocusTapStep(probe, result);
        });
        return;
    }
    textFocusAnswer(probe, result);
}

// The route without retries: one query, whose editable flag is sent unchanged. No issue time is
// passed, so focus changes are not matched against a tap.
void RemoteHostModel::textFocusQuery(std::shared_ptr<TextFocusProbe> probe) {
    const bool tapPolicy = HostTextFocusTapPolicy::enabled(env_.defaults);
    if (probe->point && !finite(*probe->point)) return textFocusAnswer(probe, HostTextFocusResult{});
    env_.services.desk->textFocus(probe->point, probe->bounds.has_value(), std::nullopt, tapPolicy, kQueryBudget,
                                  [weak = weak_from_this(), probe](std::optional<HostTextFocusResult> answer) {
                                      if (auto m = weak.lock()) m->textFocusAnswer(probe, answer.value_or(HostTextFocusResult{}));
                                  });
}

// Both routes end here. The secure entry state arrives by callback, so cancellation, currency and
// display are checked after it, right before sending.
void RemoteHostModel::textFocusAnswer(std::shared_ptr<TextFocusProbe> probe, HostTextFocusResult result) {
    env_.services.desk->secureNow([weak = weak_from_this(), probe, result](bool secure) {
        auto m = weak.lock();
        if (!m) return;
        if (probe->cancelled) {
            focusLog().info("probe dropped reason=cancelledDuringQuery");
            return;
        }
        if (!m->textFocusIsCurrent(*probe)) {
            focusLog().info("probe dropped reason=staleAfterQuery");
            return;
        }
        // The frame was measured against the old bounds; after a move or resize it would point to
        // the wrong place on the phone.
        if (probe->bounds && m->textFocusBounds() != probe->bounds) {
            focusLog().info("probe dropped reason=displayChanged");
            return;
        }
        std::optional<FocusGeometry> rect;
        // A rectangle is sent only for an editable field with a known frame, and only if the probe
        // asked for geometry.
        if (result.editable && result.frame && probe->bounds) {
            rect = FocusGeometry::make(*result.frame, result.anchor, *probe->bounds, probe->bounds->size);
        }
        focusLog().info("probe answered editable={} role={} engine={} activated={} retried={} axDropped={} secure={} rect={}",
                        {pub(flag(result.editable)), pub(std::string(rawValue(result.role))),
                         pub(std::string(rawValue(result.engine))),
                         pub(result.activation ? std::string(rawValue(result.activation->attribute)) : std::string("none")),
                         pub(flag(result.retried)), pub(flag(result.dropped)), pub(flag(secure)), pub(flag(rect.has_value()))});
        RemoteAction answer;
        // The answer travels as a heartbeat action, with the probe's id to match it to the
        // question and the epoch it was asked in.
        answer.action = "heartbeat";
        answer.epoch = probe->epoch;
        answer.textFocusProbe = probe->id;
        answer.textFocusEditable = result.editable;
        answer.textFocusSecure = secure;
        answer.textFocusRect = rect;
        m->connection_->sendControl(answer);
        m->report("textFocus", {{"probe", probe->id}, {"editable", result.editable}, {"secure", secure}});
    });
}

// ---- accessibility prewarm ----

bool RemoteHostModel::axPrewarmSessionActive() const {
    // Needs permission to post events, whereas a probe needs the accessibility permission. A pause
    // by the phone also ends the active state.
    return active_ && !terminating_ && connection_->connected() && !phonePauseSince_ && controlAvailable() && input_ &&
           input_->executor().enabled() && inputAccess_.postEvents == HostPermissionStatus::granted;
}

// May be called repeatedly: the text focus session is set each time, but the prewarm runs only on
// the change from inactive to active.
void RemoteHostModel::reconcileAXPrewarm() {
    const bool controllable = axPrewarmSessionActive();
    env_.services.desk->textFocusSession(controllable && HostTextFocusTapPolicy::enabled(env_.defaults));
    if (!controllable) {
        // Rearms the next prewarm without undoing the last one; endAXPrewarm() does the undoing.
        axPrewarmWasActive_ = false;
        return;
    }
    if (axPrewarmWasActive_) return;
    axPrewarmWasActive_ = true;
    axPrewarms_ += 1;
    env_.services.desk->prewarmForControl();
}

// Clears the flag as well, so a later reconcileAXPrewarm() starts a new prewarm instead of taking
// this one as still in place.
void RemoteHostModel::endAXPrewarm() {
    axPrewarmWasActive_ = false;
    env_.services.desk->textFocusSession(false);
    env_.services.desk->revertPrewarm();
}

}  // namespace morlane
