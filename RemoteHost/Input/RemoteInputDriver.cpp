/*
 * Turns remote actions into mouse, scroll, text and key calls on an event sink, and keeps the
 * state that decides whether the next action fits. handle() screens an action, then passes a Call
 * to one helper, which finds the valid area, resolves the event point, posts, and records what was
 * posted. Moves, clicks and presses share the last point, the recent posts and the click sequence;
 * scrolls share the active stream with the momentum gate and the coast. Configuring releases a
 * held button and resets the sequences before the new bounds apply. The class takes no lock, so
 * its callers must serialize access.
 */
#include "RemoteHost/Input/RemoteInputDriver.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/Defaults.hpp"
#include "Foundation/Text.hpp"

namespace morlane {

namespace {

using MouseEvent = RemoteInputEventSink::MouseEvent;
using HoldEvent = RemoteInputOutcome::HoldEvent;

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Also rejects infinite and NaN sizes, which would otherwise spread through the union and the
// clamping.
bool isUsable(const Rect& r) {
    return r.size.width > 0 && r.size.height > 0 && std::isfinite(r.origin.x) && std::isfinite(r.origin.y) &&
           std::isfinite(r.size.width) && std::isfinite(r.size.height);
}

// The point limited to the rectangle, the maximum edges themselves excluded.
Point clampInto(Point p, const Rect& r) {
    if (!isFinite(p)) p = {r.midX(), r.midY()};
    // The largest allowed x is the double just below the edge, so on a 0 to 1920 display a target
    // of 2000 ends just under 1920. The inner std::max keeps the upper limit from falling below
    // the lower one, which std::clamp does not permit.
    const double maxX = std::nextafter(r.maxX(), -std::numeric_limits<double>::infinity());
    const double maxY = std::nextafter(r.maxY(), -std::numeric_limits<double>::infinity());
    return {std::clamp(p.x, r.minX(), std::max(r.minX(), maxX)), std::clamp(p.y, r.minY(), std::max(r.minY(), maxY))};
}

// Needs at least one rectangle. The result can cover gaps that belong to no display, which is why
// clamped() goes back to the separate rectangles when there are several.
Rect unionOf(const std::vector<Rect>& rects) {
    double minX = rects.front().minX(), minY = rects.front().minY();
    double maxX = rects.front().maxX(), maxY = rects.front().maxY();
    for (const auto& r : rects) {
        minX = std::min(minX, r.minX());
        minY = std::min(minY, r.minY());
        maxX = std::max(maxX, r.maxX());
        maxY = std::max(maxY, r.maxY());
    }
    return Rect(minX, minY, maxX - minX, maxY - minY);
}

bool isMomentumPhase(const std::optional<std::string>& phase) {
    return phase && scrollMomentumPhase(*phase).has_value();
}

// Two absent interactions match, but one absent and one present do not. A field left out of this
// comparison does not stop moves from being merged.
bool sameApartFromToken(const std::optional<NativeInteraction>& a, const std::optional<NativeInteraction>& b) {
    if (!a || !b) return !a && !b;
    return a->version == b->version && a->hold == b->hold && a->clickCount == b->clickCount &&
           a->phase == b->phase && a->stream == b->stream && a->doubleClickInterval == b->doubleClickInterval;
}

RemoteInputOutcome accepted(HoldEvent hold = HoldEvent::none) {
    RemoteInputOutcome outcome;
    outcome.accepted = true;
    outcome.holdEvent = hold;
    return outcome;
}

}  // namespace

void RemoteInputLease::record(std::string_view action, bool wasAccepted, double at) {
    // Refused input must not extend the lease. Moves and renewals extend a deadline that a
    // dragDown has set, but cannot create one.
    if (!wasAccepted) return;
    if (action == "dragDown") {
        deadline = at + duration;
    } else if ((action == "move" || action == "moveTo" || action == "holdRenew") && deadline) {
        deadline = at + duration;
    }
}

void RemoteInputDriver::Environment::readSwitches(const Defaults& defaults) {
    hostMomentum = defaults.boolValue("input.hostMomentum").value_or(true);
    eventDeltas = defaults.boolValue("input.eventDeltas").value_or(true);
}

// One handle() call: the action and the event point, computed at most once.
struct RemoteInputDriver::Call {
    // Held by reference, so a Call must not outlive the action it was made from.
    const RemoteAction& action;
    bool upgraded;
    double now;
    // When present, this replaces the live pointer lookup and the chaining in resolvedBase().
    std::optional<Point> snapshot;
    EventFlags flags = 0;
    // Must be filled from validBounds() before eventPoint() runs, which dereferences it unchecked.
    std::optional<Rect> area;
    std::optional<Point> point;
};

RemoteInputDriver::RemoteInputDriver(RemoteInputEventSink eventSink, std::function<bool()> isTrusted,
                                     Environment environment)
    : eventSink_(std::move(eventSink)), isTrusted_(std::move(isTrusted)), environment_(std::move(environment)) {}

void RemoteInputDriver::configure(const InputCaptureTarget& target) {
    // The button goes up while the old sequence is still in place; release() posts at lastPoint_
    // and needs no bounds.
    release();
    resetNativeSequence();
    displayRects_.clear();
    if (target.style == InputCaptureTarget::Style::display) {
        displayBounds_ = target.displayFrame;
        windowID_.reset();
    } else {
        displayBounds_.reset();
        windowID_ = target.windowID;
    }
}

void RemoteInputDriver::configure(const std::vector<Rect>& displays) {
    release();
    resetNativeSequence();
    displayRects_.clear();
    for (const auto& r : displays) {
        if (isUsable(r)) displayRects_.push_back(r);
    }
    // With no usable display there are no bounds, so pointer and scroll actions are refused, while
    // text and keys, which need no area, still pass.
    displayBounds_ = displayRects_.empty() ? std::nullopt : std::optional<Rect>(unionOf(displayRects_));
    windowID_.reset();
}

std::optional<Rect> RemoteInputDriver::validBounds() const {
    if (displayBounds_ && isUsable(*displayBounds_)) return displayBounds_;
    // The window's bounds are asked for at each use, so an action follows a window that has moved
    // or changed size since configuring.
    if (windowID_ && environment_.windowBounds) {
        const auto bounds = environment_.windowBounds(*windowID_);
        if (bounds && bounds->size.width > 0 && bounds->size.height > 0) return bounds;
    }
    return std::nullopt;
}

// Picks the nearest point inside one of the rectangles. With displays spanning x 0 to 100 and 200
// to 300, x = 160 is about 60 from the first and 40 from the second, so it becomes 200. On a tie
// the earlier rectangle wins.
Point RemoteInputDriver::clamp(Point p, const std::vector<Rect>& rects) {
    if (rects.empty()) return p;
    if (!isFinite(p)) return {rects.front().midX(), rects.front().midY()};
    Point best = clampInto(p, rects.front());
    double bestDistance = distance(best, p);
    for (std::size_t i = 1; i < rects.size(); ++i) {
        const Point candidate = clampInto(p, rects[i]);
        const double d = distance(candidate, p);
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

Point RemoteInputDriver::clamped(Point p, const Rect& area) const {
    if (displayRects_.size() > 1) return clamp(p, displayRects_);
    return clampInto(p, area);
}

// Chooses where a relative action starts. The live location can lag behind posted events, so if
// the last post is recent and the live point is near a remembered one, the chain continues from
// lastPoint_. Say 110 and 120 were posted and the live pointer still reads 110: a move of 10 then
// goes to 130, not back to 120. A live point away from the remembered ones means something else
// moved the pointer, and it becomes the base.
RemoteInputDriver::Base RemoteInputDriver::resolvedBase(double now, const Rect& area) const {
    const Point live = clamped(eventSink_.pointerLocation ? eventSink_.pointerLocation() : Point{}, area);
    if (now >= lastPostedAt_ && now - lastPostedAt_ < chainWindow &&
        std::any_of(recentPosts_.begin(), recentPosts_.end(),
                    [&](Point p) { return distance(p, live) <= chainRadius; })) {
        return {clamped(lastPoint_, area), true};
    }
    return {live, false};
}

void RemoteInputDriver::remember(Point p) {
    recentPosts_.push_back(p);
    // Drops the oldest points, so a live location can match only a recent stretch of the path.
    if (recentPosts_.size() > recentPostLimit) {
        recentPosts_.erase(recentPosts_.begin(), recentPosts_.end() - recentPostLimit);
    }
}

Point RemoteInputDriver::eventPoint(Call& call) {
    // A second lookup could return another live location, so the checks and the posted event of
    // one call share the first result.
    if (call.point) return *call.point;
    if (call.snapshot) {
        call.point = clamped(*call.snapshot, *call.area);
        remember(*call.point);
    } else {
        const Base base = resolvedBase(call.now, *call.area);
        call.point = base.point;
        // Remembering a fresh start lets the next call still chain if the pointer is read before
        // it has moved from here. A chained base is not added again.
        if (!base.chained) remember(base.point);
    }
    return *call.point;
}

// With the count at zero, the next click counts as 1 even when it comes within the double-click
// interval.
void RemoteInputDriver::resetClickSequence() {
    clicks_ = 0;
    lastButton_.reset();
    lastSemanticPoint_.reset();
}

// Keeps the set for lookup and the order for eviction in step; a known ID is left where it is.
// Past retiredLimit the oldest ID is forgotten and is no longer refused as used.
void RemoteInputDriver::retire(std::set<std::string>& set, std::vector<std::string>& order, const std::string& id) {
    if (!set.insert(id).second) return;
    order.push_back(id);
    if (order.size() > retiredLimit) {
        set.erase(order.front());
        order.erase(order.begin());
    }
}

// Ties an upgraded action to the current hold by both ID and click count, so late input from an
// earlier hold cannot drag or release this one.
bool RemoteInputDriver::holdMatches(const RemoteAction& action) const {
    if (!action.interaction) return false;
    if (action.interaction->hold != externalHoldID_) return false;
    return action.interaction->clickCount && *action.interaction->clickCount == heldClickCount_;
}

bool RemoteInputDriver::post(std::vector<MouseEvent> events) {
    return eventSink_.mouseSequence && eventSink_.mouseSequence(events);
}

RemoteInputOutcome RemoteInputDriver::handle(const RemoteAction& action, bool upgraded, double now,
                                             std::optional<Point> pointerSnapshot) {
    RemoteInputOutcome refused;
    // Refusals carry the request ID too, so the sender can tell which text failed.
    if (action.action == "text") refused.textRequestID = action.key;
    const std::string& name = action.action;

    if (action.pencil) {
        if (!upgraded) return refused;
        // validate() reports a bad frame by throwing; that becomes a plain refusal here.
        try {
            action.pencil->validate(name, action.interaction);
        } catch (...) {
            return refused;
        }
        switch (action.pencil->phase) {
        case PencilFrame::Phase::began: break;
        case PencilFrame::Phase::hover:
            if (held_) return refused;
            break;
        default:
            // Phases other than began and hover continue a stroke, so they need a held button and
            // the same pencil stream.
            if (!held_ || !activePencil_ || activePencil_->stream != action.pencil->stream) return refused;
        }
    }
    // While a pencil holds the button, plain pointer input may not move or end its stroke. The
    // "release" action is not in this list and still gets through.
    if (activePencil_ && !action.pencil && (name == "move" || name == "moveTo" || name == "dragUp")) return refused;

    const bool momentumScroll = name == "scroll" && action.interaction && isMomentumPhase(action.interaction->phase);
    // Comes before the permission checks, so an action refused further down has already stopped
    // the momentum. A renewal only keeps a hold alive, and a momentum scroll is judged by the gate
    // in scroll().
    if (name != "holdRenew" && !momentumScroll) endMomentum();

    // Handled ahead of the enabled and trust checks so that they cannot block letting go of a
    // button. Releasing with nothing held is accepted; only a held button whose up event failed
    // gives a refusal.
    if (name == "release") {
        const bool wasHeld = held_;
        const bool released = release();
        RemoteInputOutcome outcome;
        outcome.accepted = released || !wasHeld;
        outcome.holdEvent = wasHeld && !released ? HoldEvent::none : HoldEvent::ended;
        return outcome;
    }

    if (!enabled || !isTrusted_ || !isTrusted_() || !std::isfinite(action.x) || !std::isfinite(action.y)) {
        return refused;
    }
    // Other upgraded input interrupts a scroll gesture. Retiring its stream makes later "changed"
    // events, or a second "began" with that ID, fail.
    if (upgraded && name != "scroll" && activeScroll_) {
        retire(retiredScrolls_, retiredScrollOrder_, *activeScroll_);
        activeScroll_.reset();
    }

    Call call{action, upgraded, now, pointerSnapshot, RemoteInputKeys::flags(action.modifiers), std::nullopt,
              std::nullopt};

    RemoteInputOutcome outcome;
    if (name == "move" || name == "moveTo") outcome = move(call);
    else if (name == "click" || name == "right" || name == "double") outcome = click(call);
    else if (name == "middle") outcome = otherClick(call, RemoteMouseButton::middle);
    else if (name == "auxClick") {
        const auto button = RemoteMouseButtons::auxiliary(action.key);
        if (!button) return refused;
        outcome = otherClick(call, *button);
    } else if (name == "dragDown") outcome = press(call);
    else if (name == "dragUp") {
        // If nothing is held, this check is passed over and release() below returns false, so the
        // action is refused anyway.
        if (upgraded && held_ && !holdMatches(action)) return refused;
        if (!release()) return refused;
        outcome = accepted(HoldEvent::ended);
    } else if (name == "holdRenew") {
        // Posts no event; the refreshed outcome is the whole effect.
        if (!upgraded || !held_ || !holdMatches(action)) return refused;
        outcome = accepted(HoldEvent::refreshed);
    } else if (name == "text") outcome = text(call);
    else if (name == "key") outcome = key(call);
    else if (name == "scroll") outcome = scroll(call);
    else return refused;

    // The helpers return fresh outcomes without the request ID, so it is copied back for accepted
    // and refused text alike.
    outcome.textRequestID = refused.textRequestID;
    if (!outcome.accepted) return outcome;
    if (report) report("Input accepted for injection: " + name);
    return outcome;
}

RemoteInputOutcome RemoteInputDriver::move(Call& call) {
    const RemoteAction& action = call.action;
    call.area = validBounds();
    if (!call.area) return {};
    // A held button turns this move into a drag, so the action must name the current hold.
    if (call.upgraded && held_ && !holdMatches(action)) return {};
    Point target;
    Point deltaBase;
    if (action.action == "move") {
        deltaBase = eventPoint(call);
        target = clamped({deltaBase.x + action.x, deltaBase.y + action.y}, *call.area);
    } else {
        // Offsets are measured from the area's top left corner. Negative ones are refused instead
        // of clamped, while too large ones end at the far edge.
        if (!(action.x >= 0) || !(action.y >= 0)) return {};
        target = clamped({call.area->minX() + action.x, call.area->minY() + action.y}, *call.area);
        // Needed only for the delta, since the target is absolute. It bypasses eventPoint(), so
        // this base is not remembered as a post.
        deltaBase = call.snapshot ? clamped(*call.snapshot, *call.area) : resolvedBase(call.now, *call.area).point;
    }
    MouseEvent event;
    event.point = target;
    event.flags = call.flags;
    event.pencil = action.pencil;
    if (held_) {
        event.type = MouseEventType::leftMouseDragged;
        event.count = heldClickCount_;
    } else {
        event.type = MouseEventType::mouseMoved;
        event.count = environment_.eventDeltas ? 0 : 1;
    }
    // Uses the clamped target, so the delta matches the real travel: from x = 1915 on a 0 to 1920
    // display, a move of 10 reports about 5.
    if (environment_.eventDeltas) event.delta = {target.x - deltaBase.x, target.y - deltaBase.y};
    if (!post({event})) return {};

    // Keeps the newest moved frame, from which release() builds the closing one. A hover frame
    // must not be stored, or it would look like a stroke in progress.
    if (action.pencil && action.pencil->phase == PencilFrame::Phase::moved) activePencil_ = action.pencil;
    lastPoint_ = target;
    lastPostedAt_ = call.now;
    remember(target);
    if (held_) return accepted(HoldEvent::refreshed);
    // Small drift between clicks keeps the sequence alive; leaving the radius means the next
    // upgraded click must start again at 1.
    if (lastSemanticPoint_ && distance(*lastSemanticPoint_, target) > clickRadius) resetClickSequence();
    return accepted();
}

RemoteInputOutcome RemoteInputDriver::click(Call& call) {
    const RemoteAction& action = call.action;
    if (held_) return {};
    call.area = validBounds();
    if (!call.area) return {};
    const Point p = eventPoint(call);
    lastPoint_ = p;
    const bool right = action.action == "right";
    const RemoteMouseButton button = right ? RemoteMouseButton::right : RemoteMouseButton::left;
    const int pairs = action.action == "double" ? 2 : 1;
    auto pair = [&](std::int64_t count) {
        MouseEvent down{RemoteMouseButtons::downType(button), p, RemoteMouseButtons::button(button), count,
                        call.flags, std::nullopt, {}};
        MouseEvent up = down;
        up.type = RemoteMouseButtons::upType(button);
        return std::vector<MouseEvent>{down, up};
    };

    RemoteInputOutcome outcome = accepted();
    outcome.clickPoint = p;
    // Upgraded clicks bring their own count, which must continue the sequence kept here. A count
    // of 2 needs one earlier click with the same button within clickRadius. A "double" must start
    // at 1: it posts counts 1 and 2 and leaves clicks_ at 2, so a following "click" with count 3
    // fits.
    if (call.upgraded) {
        if (!action.interaction || !action.interaction->clickCount) return {};
        const std::int64_t n = *action.interaction->clickCount;
        if (n < 1 || n > 3) return {};
        if (n >= 2 && (n != clicks_ + 1 || lastButton_ != button || !lastSemanticPoint_ ||
                       distance(*lastSemanticPoint_, p) > clickRadius || action.action != "click")) {
            return {};
        }
        std::vector<MouseEvent> events;
        for (int i = 0; i < pairs; ++i) {
            const auto more = pair(n + i);
            events.insert(events.end(), more.begin(), more.end());
        }
        if (!post(std::move(events))) return {};
        clicks_ = n + pairs - 1;
        lastButton_ = button;
        lastSemanticPoint_ = p;
        return outcome;
    }
    std::vector<MouseEvent> events;
    for (int m = 1; m <= pairs; ++m) {
        const double t = environment_.mediaTime ? environment_.mediaTime() : 0;
        const double interval = environment_.doubleClickInterval ? environment_.doubleClickInterval() : 0.5;
        // Without a supplied count, timing decides: four quick clicks count 1, 2, 3, 3, and a
        // pause of the full interval starts again at 1. A "double" ignores this and posts 1, then
        // 2.
        const std::int64_t c = t - lastClick_ < interval ? std::min<std::int64_t>(clicks_ + 1, 3) : 1;
        const std::int64_t state = pairs == 2 ? m : c;
        clicks_ = state;
        lastClick_ = t;
        const auto more = pair(state);
        events.insert(events.end(), more.begin(), more.end());
    }
    if (!post(std::move(events))) return {};
    lastPoint_ = p;
    lastPostedAt_ = call.now;
    remember(p);
    return outcome;
}

RemoteInputOutcome RemoteInputDriver::otherClick(Call& call, RemoteMouseButton button) {
    const RemoteAction& action = call.action;
    if (held_) return {};
    call.area = validBounds();
    if (!call.area) return {};
    // An absent click count also compares unequal to 1, so it is refused as well.
    if (call.upgraded && (!action.interaction || action.interaction->clickCount != 1)) return {};
    const Point p = eventPoint(call);
    const int number = RemoteMouseButtons::button(button);
    const MouseEvent down{MouseEventType::otherMouseDown, p, number, 1, call.flags, std::nullopt, {}};
    MouseEvent up = down;
    up.type = MouseEventType::otherMouseUp;
    if (!post({down, up})) return {};
    lastPoint_ = p;
    lastPostedAt_ = call.now;
    remember(p);
    // Another button breaks the run of clicks, so a later count of 2 cannot join clicks from
    // before it.
    resetClickSequence();
    RemoteInputOutcome outcome = accepted();
    outcome.clickPoint = p;
    return outcome;
}

RemoteInputOutcome RemoteInputDriver::press(Call& call) {
    const RemoteAction& action = call.action;
    if (held_) return {};
    call.area = validBounds();
    if (!call.area) return {};
    std::int64_t n = 1;
    if (call.upgraded) {
        const auto& interaction = action.interaction;
        // An upgraded press needs a fresh hold ID. One that has already begun a hold is retired,
        // so a repeated press cannot push the button down twice.
        if (!interaction || !interaction->hold || interaction->hold->empty() ||
            retiredHolds_.count(*interaction->hold) || !interaction->clickCount) {
            return {};
        }
        n = *interaction->clickCount;
        if (n != 1 && n != 2) return {};
        // Count 2 is a press that follows a click, as in a double-click drag, so exactly one left
        // click must have landed within clickRadius.
        if (n == 2) {
            const Point p = eventPoint(call);
            if (clicks_ != 1 || lastButton_ != RemoteMouseButton::left || !lastSemanticPoint_ ||
                distance(*lastSemanticPoint_, p) > clickRadius) {
                return {};
            }
        }
    }
    const Point p = eventPoint(call);
    MouseEvent down{MouseEventType::leftMouseDown, p, 0, n, call.flags, action.pencil, {}};
    // The hold state below changes only once the down event is out; a refused press leaves nothing
    // to release.
    if (!post({down})) return {};
    activePencil_ = action.pencil;
    lastPoint_ = p;
    lastPostedAt_ = call.now;
    remember(p);
    held_ = true;
    heldClickCount_ = n;
    externalHoldID_.reset();
    if (call.upgraded) {
        externalHoldID_ = action.interaction->hold;
        // Retired at the start of the hold, not at its end, so the ID is used up however the hold
        // finishes.
        retire(retiredHolds_, retiredHoldOrder_, *externalHoldID_);
    }
    // Wraps from the maximum to 1, so 0 is not handed out as a hold ID.
    nextHoldID_ = (nextHoldID_ == 0 || nextHoldID_ == std::numeric_limits<std::uint64_t>::max()) ? 1 : nextHoldID_ + 1;
    holdID_ = nextHoldID_;
    return accepted(HoldEvent::began);
}

// Lifts the button at the last point with the click count of its press. Returns false when nothing
// is held or the sink refuses; in the second case the hold stays as it was, so a later call can
// try again.
bool RemoteInputDriver::release() {
    if (!held_) return false;
    MouseEvent up{MouseEventType::leftMouseUp, lastPoint_, 0, heldClickCount_, 0, std::nullopt, {}};
    // A pencil stroke is closed with a copy of its last stored frame, marked cancelled and without
    // pressure.
    if (activePencil_) {
        PencilFrame pencil = *activePencil_;
        pencil.phase = PencilFrame::Phase::cancelled;
        pencil.pressure = 0;
        up.pencil = pencil;
    }
    if (!post({up})) return false;
    held_ = false;
    activePencil_.reset();
    holdID_.reset();
    externalHoldID_.reset();
    heldClickCount_ = 1;
    resetClickSequence();
    return true;
}

RemoteInputOutcome RemoteInputDriver::text(Call& call) {
    const RemoteAction& action = call.action;
    // The key serves as the request ID and must have 1 to 32 bytes. Checking the byte length first
    // also bounds the work of the conversion.
    if (action.key.empty() || action.key.size() > 32 || action.text.size() > 4096) return {};
    const std::u16string units = text::toUtf16(action.text);
    // A separate limit, in UTF-16 units: 600 emoji of 4 bytes and 2 units each make 2400 bytes,
    // which pass above, but 1200 units, which fail here.
    if (units.size() > 1024) return {};
    if (!eventSink_.text || !eventSink_.text(units)) return {};
    resetClickSequence();
    return accepted();
}

RemoteInputOutcome RemoteInputDriver::key(Call& call) {
    const auto& keys = RemoteInputKeys::keys();
    const auto found = keys.find(call.action.key);
    if (found == keys.end()) return {};
    // Flags that belong to the key itself are combined with the sender's modifiers.
    const EventFlags flags = RemoteInputKeys::intrinsicFlags(call.action.key) | call.flags;
    if (!eventSink_.key || !eventSink_.key(found->second, flags)) return {};
    resetClickSequence();
    return accepted();
}

RemoteInputOutcome RemoteInputDriver::scroll(Call& call) {
    const RemoteAction& action = call.action;
    call.area = validBounds();
    if (!call.area) return {};
    if (!call.upgraded) {
        const Point p = eventPoint(call);
        lastPoint_ = p;
        if (!eventSink_.scroll || !eventSink_.scroll(p, action.x, action.y)) return {};
        return accepted();
    }
    if (!action.interaction || !action.interaction->stream || !action.interaction->phase) return {};
    const std::string& stream = *action.interaction->stream;
    const std::string& phase = *action.interaction->phase;
    const double now = call.now;

    if (const auto momentumPhase = scrollMomentumPhase(phase)) {
        if (momentum_.admit(*momentumPhase, stream, now) == ScrollMomentumGate::Verdict::drop) return {};
        if (*momentumPhase == ScrollMomentumPhase::momentumEnded) coast_.cancel();
        // With host momentum on, the action's x and y go to the coast as its starting velocity.
        // They are not a distance to scroll, so the event posted for this phase carries zeros and
        // stepHostMomentum() supplies the movement.
        if (*momentumPhase == ScrollMomentumPhase::momentumBegan && environment_.hostMomentum &&
            (action.x != 0 || action.y != 0)) {
            if (!coast_.start({action.x, action.y}, now)) {
                momentum_.interrupt();
                return {};
            }
            RemoteAction still = action;
            still.x = 0;
            still.y = 0;
            Call zero{still, call.upgraded, now, call.snapshot, call.flags, call.area, call.point};
            const auto outcome = postScroll(zero);
            // Hands back the point resolved by the copy, so the original call does not look it up
            // again.
            call.point = zero.point;
            return outcome;
        }
        return postScroll(call);
    }

    // A gesture silent until its deadline is over. Its stream is retired before the phase is
    // checked, so a late "changed" cannot revive it.
    if (activeScroll_ && now >= scrollDeadline_) {
        retire(retiredScrolls_, retiredScrollOrder_, *activeScroll_);
        activeScroll_.reset();
    }
    if (phase != "began" && !(activeScroll_ == stream && now < scrollDeadline_)) return {};
    if (phase == "began") {
        // A stream may begin once. A new one replaces the active gesture, whose ID is retired so
        // that its remaining events are refused.
        if (activeScroll_ == stream || retiredScrolls_.count(stream)) return {};
        if (activeScroll_) retire(retiredScrolls_, retiredScrollOrder_, *activeScroll_);
        activeScroll_ = stream;
    }
    scrollDeadline_ = now + scrollLapse;
    if (phase == "ended") {
        retire(retiredScrolls_, retiredScrollOrder_, stream);
        activeScroll_.reset();
        // Only a normal end is reported to the momentum gate; a cancelled gesture is not.
        momentum_.gestureEnded(stream, now);
    } else if (phase == "cancelled") {
        retire(retiredScrolls_, retiredScrollOrder_, stream);
        activeScroll_.reset();
    }
    // Nothing to move, but the deadline above has been extended, so a resting finger keeps its
    // gesture alive.
    if (phase == "changed" && action.x == 0 && action.y == 0) return accepted();
    return postScroll(call);
}

// Needs an interaction with a phase, which scroll() has checked. Where the sink has no detailed
// scroll, the plain call is used and the phase is dropped.
RemoteInputOutcome RemoteInputDriver::postScroll(Call& call) {
    const Point p = eventPoint(call);
    lastPoint_ = p;
    const RemoteAction& action = call.action;
    if (eventSink_.scrollDetailed) {
        if (!eventSink_.scrollDetailed(p, action.x, action.y, *action.interaction->phase)) {
            // If the sink refuses while a coast is set up, the coast must not go on posting steps
            // for it.
            if (coast_.velocity) {
                coast_.cancel();
                momentum_.interrupt();
            }
            return {};
        }
        return accepted();
    }
    if (!eventSink_.scroll || !eventSink_.scroll(p, action.x, action.y)) return {};
    return accepted();
}

// Forgets the sequences and the used IDs but not the held button, so configure() calls release()
// first.
void RemoteInputDriver::resetNativeSequence() {
    endMomentum();
    resetClickSequence();
    // Makes the time since the last post infinite, so the next relative action starts from the
    // live pointer instead of a chain.
    lastPostedAt_ = -std::numeric_limits<double>::infinity();
    recentPosts_.clear();
    externalHoldID_.reset();
    retiredHolds_.clear();
    retiredHoldOrder_.clear();
    activeScroll_.reset();
    retiredScrolls_.clear();
    retiredScrollOrder_.clear();
    scrollDeadline_ = 0;
}

void RemoteInputDriver::endMomentum() {
    coast_.cancel();
    momentum_.candidate.reset();
    // The closing event goes out only for active momentum, so calling this again posts nothing
    // more.
    if (momentum_.active) {
        momentum_.active.reset();
        if (eventSink_.scrollDetailed) eventSink_.scrollDetailed(lastPoint_, 0, 0, "momentumEnded");
    }
}

// Advances the coast by one tick. True asks for further ticks; false means the coast is over.
bool RemoteInputDriver::stepHostMomentum(double now) {
    if (!coast_.velocity || !momentum_.active) {
        coast_.cancel();
        return false;
    }
    if (!enabled || !isTrusted_ || !isTrusted_()) {
        endMomentum();
        return false;
    }
    const auto step = coast_.step(now);
    // No step is due yet, so nothing is posted and the coast stays alive.
    if (!step) return true;
    if (std::holds_alternative<ScrollMomentum::Finished>(*step)) {
        momentum_.active.reset();
        if (eventSink_.scrollDetailed) eventSink_.scrollDetailed(lastPoint_, 0, 0, "momentumEnded");
        return false;
    }
    const Size delta = std::get<Size>(*step);
    // Each timely step moves the deadline on by frameWindow. A step that comes too late posts
    // nothing and cancels the coast, so a stall is not followed by a sudden jump.
    if (now < momentum_.deadline) {
        momentum_.deadline = now + ScrollMomentumGate::frameWindow;
        if (delta.width == 0 && delta.height == 0) return true;
        if (eventSink_.scrollDetailed &&
            eventSink_.scrollDetailed(lastPoint_, delta.width, delta.height, "momentumChanged")) {
            return true;
        }
        coast_.cancel();
        momentum_.candidate.reset();
        momentum_.active.reset();
        return false;
    }
    coast_.cancel();
    return false;
}

// Unlike endMomentum(), drops the coast without posting a closing event, and leaves momentum alone
// when no coast is running.
void RemoteInputDriver::abandonHostMomentum() {
    if (!coast_.velocity) return;
    coast_.cancel();
    momentum_.candidate.reset();
    momentum_.active.reset();
}

// Merges a run of relative moves into one, or returns nothing when a single event could act
// differently from the run. The base comes back with the merged action because its offset is valid
// only from that point.
std::optional<RemoteInputDriver::Coalesced> RemoteInputDriver::coalescedCouchMotion(
    const std::vector<RemoteAction>& actions, double now) {
    if (displayRects_.empty() || actions.size() < 2) return std::nullopt;
    const auto area = validBounds();
    if (!area) return std::nullopt;
    const auto& first = actions.front();
    for (const auto& a : actions) {
        if (a.action != "move" || a.pencil || !std::isfinite(a.x) || !std::isfinite(a.y) ||
            a.modifiers != first.modifiers || !sameApartFromToken(a.interaction, first.interaction)) {
            return std::nullopt;
        }
    }
    const Point base = resolvedBase(now, *area).point;
    Point q = base;
    bool leftCircle = false;
    for (const auto& a : actions) {
        // Clamps after each move, as separate posting would. From x = 1910 on a 0 to 1920 display,
        // +20 then -20 ends near 1900, so the merged offset is about -10, where a plain sum would
        // give 0.
        q = clamped({q.x + a.x, q.y + a.y}, *area);
        if (!held_ && lastSemanticPoint_ && distance(q, *lastSemanticPoint_) > clickRadius) leftCircle = true;
    }
    // Posted one by one, the moves would have left the click radius and reset the click sequence.
    // A merged move shows only the end point, back inside, so this run must stay separate.
    if (leftCircle && distance(q, *lastSemanticPoint_) <= clickRadius) return std::nullopt;
    RemoteAction merged = actions.back();
    merged.x = q.x - base.x;
    merged.y = q.y - base.y;
    return Coalesced{std::move(merged), base};
}

}  // namespace morlane
