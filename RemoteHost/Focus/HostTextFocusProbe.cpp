/*
 * Finds out whether the focused or tapped element accepts text, and where its frame and caret are.
 * focus() queues a job that runs either inspect(), which may switch on web accessibility and look
 * again, or inspectTap(), which relates a tap to the focus change it caused. Both put elements
 * through classify() and match points to fields with landsOn(). HostTextFocusChanges keeps the
 * focus history of one process behind a lock, shared between jobs and focus notifications. The
 * calls of a job draw on one budget, so running out of time must be kept apart from a real "no".
 */
#include "RemoteHost/Focus/HostTextFocusProbe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlane {

namespace {

constexpr double kMinimumCallTime = 0.005;
constexpr int kMaxParents = 5;
constexpr double kRetryPoll = 0.05;
constexpr double kRetryWindow = 0.15;
constexpr double kRetryReserve = 0.06;
constexpr double kTapFocusWindow = 0.4;

struct Candidate {
    AXElement element;
    bool editable = false;
    HostTextRoleClass role = HostTextRoleClass::none;
    bool secure = false;
};

// The budget is asked again before each call, so later calls get only what is left. It is held by
// reference and must outlive the returned source.
AXTimeoutSource timeouts(HostAXBudget& budget) {
    return [&budget] { return budget.nextCallTimeout(); };
}

// Five milliseconds or less counts as spent, since a call started that late could hardly finish.
bool exhausted(const HostAXBudget& budget) {
    return budget.isCancelled() || !(budget.remaining() > kMinimumCallTime);
}

// Keeps three states: true, false and not known. Callers treat a clear false differently from a
// missing answer.
std::optional<bool> known(const AXAnswer<bool>& a) { return a.status == AXStatus::ok ? a.value : std::nullopt; }

// An empty result means no verdict, while a candidate with editable false is a firm no. With
// `legacy` (used by inspect) an element must prove itself editable; without it (used by
// inspectTap) weaker evidence is enough.
std::optional<Candidate> classify(Accessibility& ax, const AXElement& element, HostAXBudget& budget, bool legacy) {
    using namespace HostTextFocusPolicy;
    const auto t = timeouts(budget);
    const auto roleAnswer = ax.stringAttribute(element, "AXRole", t);
    if (!roleAnswer.value) return std::nullopt;
    const std::string role = *roleAnswer.value;
    const auto subrole = ax.stringAttribute(element, "AXSubrole", t).value;
    const bool secure = subrole == "AXSecureTextField";
    const bool textRole = isTextRole(role);
    const bool containerRole = isContainerRole(role);
    auto refused = [&] { return Candidate{element, false, roleClass(role, subrole, false), secure}; };
    // Legacy mode admits only listed text and container roles; the other mode refuses only listed
    // non-text roles. A role on neither list therefore goes on only in the second mode.
    if (legacy ? !(textRole || containerRole) : isNonTextRole(role)) return refused();

    const auto enabledAnswer = ax.boolAttribute(element, "AXEnabled", t);
    if (enabledAnswer.status == AXStatus::notAttempted) return std::nullopt;
    const std::optional<bool> enabled = known(enabledAnswer);
    // An unreadable AXEnabled refuses the element in legacy mode but is tolerated otherwise.
    if (enabled == false || (!enabled && legacy)) return refused();

    const std::optional<bool> isEditable = known(ax.boolAttribute(element, "AXIsEditable", t));
    const std::optional<bool> valueSettable = known(ax.isSettable(element, "AXValue", t));
    std::optional<bool> ownRoot;
    std::optional<bool> rangeSettable;
    if (!textRole) {
        const auto ancestor = ax.elementAttribute(element, "AXEditableAncestor", t);
        // A container counts only if it is the root of its editable region; a group nested inside
        // one names another element here.
        if (ancestor.value) ownRoot = *ancestor.value == element;
        // The extra call is spent only when a settable value has not already settled the matter.
        if (ownRoot == true && valueSettable != true) rangeSettable = known(ax.isSettable(element, "AXSelectedTextRange", t));
    }

    bool editable = false;
    if (legacy) {
        if (enabled == true && isEditable != false) {
            if (textRole) {
                editable = isEditable == true || valueSettable == true;
            } else if (containerRole) {
                editable = ownRoot == true && (valueSettable == true || rangeSettable == true);
            }
        }
    } else {
        const bool rangeRead = ax.selectedTextRange(element, t).value.has_value();
        // Evidence may be missing merely because time ran out, so no verdict is drawn from it.
        if (exhausted(budget)) return std::nullopt;
        // An explicit false outweighs a text role or a readable selection, as in a read-only text
        // area.
        if (isEditable == false) {
            editable = false;
        } else if (textRole || rangeRead || valueSettable == true) {
            editable = true;
        } else if (ownRoot == true && rangeSettable == true) {
            editable = true;
        } else {
            // Nothing speaks for or against editing, so the caller gets no verdict instead of a
            // no.
            return std::nullopt;
        }
    }
    return Candidate{element, editable, roleClass(role, subrole, editable), secure};
}

std::optional<Rect> frameOf(Accessibility& ax, const AXElement& element, HostAXBudget& budget) {
    const auto box = ax.frame(element, timeouts(budget));
    if (!box.value || !(box.value->width > 0) || !(box.value->height > 0)) return std::nullopt;
    return Rect(box.value->x, box.value->y, box.value->width, box.value->height);
}

// The caret is taken as the end of the selection: a range starting at 3 with length 4 puts it at
// 7.
std::optional<Point> insertionPoint(Accessibility& ax, const AXElement& element, HostAXBudget& budget) {
    const auto t = timeouts(budget);
    const auto range = ax.selectedTextRange(element, t);
    if (!range.value || range.value->first < 0) return std::nullopt;
    const std::int64_t length = std::max<std::int64_t>(range.value->second, 0);
    // Guards the addition below against signed overflow from a bogus range.
    if (range.value->first > std::numeric_limits<std::int64_t>::max() - length) return std::nullopt;
    const std::int64_t caret = range.value->first + length;
    // Height must be non-zero but width may be zero, since a caret can be reported as a bare line.
    const auto usable = [](const AXAnswer<AXRect>& a) {
        return a.value && std::isfinite(a.value->x) && std::isfinite(a.value->y) && std::abs(a.value->height) > 0;
    };
    const auto atCaret = ax.boundsForRange(element, caret, 0, t);
    if (usable(atCaret)) {
        const Rect r(atCaret.value->x, atCaret.value->y, atCaret.value->width, atCaret.value->height);
        return Point{r.minX(), r.midY()};
    }
    // Some elements give no box for an empty range, so the right edge of the preceding character
    // stands in: for caret 7, the range starting at 6 with length 1. At caret 0 there is no such
    // character.
    if (caret > 0) {
        const auto before = ax.boundsForRange(element, caret - 1, 1, t);
        if (usable(before)) {
            const Rect r(before.value->x, before.value->y, before.value->width, before.value->height);
            return Point{r.maxX(), r.midY()};
        }
    }
    return std::nullopt;
}

// A hit often returns a child of the field, so the editable ancestor is tried first and then up to
// five parents. A target six levels up is not found, and running out of time counts as a miss.
bool landsOn(Accessibility& ax, const AXElement& target, const AXElement& hit, HostAXBudget& budget) {
    if (hit == target) return true;
    const auto t = timeouts(budget);
    const auto ancestor = ax.elementAttribute(hit, "AXEditableAncestor", t);
    if (ancestor.value && *ancestor.value == target) return true;
    AXElement current = hit;
    for (int i = 0; i < kMaxParents; ++i) {
        if (exhausted(budget)) return false;
        const auto parent = ax.elementAttribute(current, "AXParent", t);
        if (!parent.value) return false;
        if (*parent.value == target) return true;
        current = *parent.value;
    }
    return false;
}

// Frame and caret of an editable candidate, when geometry is asked for.
void readGeometry(Accessibility& ax, const Candidate& c, bool geometry, std::optional<Point> point,
                  HostAXBudget& budget, HostTextFocusResult& result) {
    if (!geometry) return;
    result.frame = frameOf(ax, c.element, budget);
    // Without a usable frame no anchor is given either.
    if (!result.frame) return;
    std::optional<Point> caret;
    // The caret of a secure field is not read; the asked-for point, if there is one, becomes the
    // anchor.
    if (!c.secure) caret = insertionPoint(ax, c.element, budget);
    result.anchor = caret ? caret : point;
}

}  // namespace

std::string_view rawValue(HostTextRoleClass roleClass) {
    switch (roleClass) {
    case HostTextRoleClass::none: return "none";
    case HostTextRoleClass::textField: return "textField";
    case HostTextRoleClass::searchField: return "searchField";
    case HostTextRoleClass::textArea: return "textArea";
    case HostTextRoleClass::comboBox: return "comboBox";
    case HostTextRoleClass::contentEditable: return "contentEditable";
    case HostTextRoleClass::other: return "other";
    }
    return "none";
}

namespace HostTextFocusPolicy {

bool isTextRole(const std::string& role) {
    return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" || role == "AXSearchField";
}
bool isContainerRole(const std::string& role) { return role == "AXGroup" || role == "AXWebArea"; }
bool isNonTextRole(const std::string& role) {
    static constexpr std::string_view roles[] = {"AXSlider",      "AXCheckBox",  "AXRadioButton",
                                                 "AXButton",      "AXPopUpButton", "AXMenuItem",
                                                 "AXScrollBar",   "AXProgressIndicator", "AXStaticText"};
    return std::find(std::begin(roles), std::end(roles), role) != std::end(roles);
}

HostTextRoleClass roleClass(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                            bool editable) {
    if (!role) return HostTextRoleClass::none;
    if (*role == "AXTextField") {
        return subrole == "AXSearchField" ? HostTextRoleClass::searchField : HostTextRoleClass::textField;
    }
    if (*role == "AXSearchField") return HostTextRoleClass::searchField;
    if (*role == "AXTextArea") return HostTextRoleClass::textArea;
    if (*role == "AXComboBox") return HostTextRoleClass::comboBox;
    // A container that is not editable falls through to `other`, so callers must pass the final
    // verdict.
    if (isContainerRole(*role) && editable) return HostTextRoleClass::contentEditable;
    return HostTextRoleClass::other;
}

}  // namespace HostTextFocusPolicy

bool HostTextFocusTapPolicy::enabled(const Defaults& defaults) {
    return defaults.boolValue("keyboard.tapFocusEnabled").value_or(true);
}

HostTextFocusChanges& HostTextFocusChanges::shared() {
    // Never deleted, so it stays usable while other static objects are being destroyed at exit.
    static HostTextFocusChanges* changes = new HostTextFocusChanges();
    return *changes;
}

void HostTextFocusChanges::setSessionActive(bool active) {
    MutexLock hold(lock_);
    // Switching off here leaves the watched process and its history in place; stop() clears them.
    sessionActive_ = active;
}

void HostTextFocusChanges::watch(std::int32_t pid) {
    MutexLock hold(lock_);
    // Watching the same process again keeps its history; a new one starts empty, so a change in
    // the old application is not credited to it.
    if (!sessionActive_ || pid_ == pid) return;
    pid_ = pid;
    ++generation_;
    focused_.reset();
    sampledAt_.reset();
    changedAt_.reset();
}

void HostTextFocusChanges::stop() {
    MutexLock hold(lock_);
    sessionActive_ = false;
    pid_ = 0;
    ++generation_;
    focused_.reset();
    sampledAt_.reset();
    changedAt_.reset();
}

void HostTextFocusChanges::focusChanged(std::int32_t pid, double now) {
    MutexLock hold(lock_);
    if (sessionActive_ && pid_ != 0 && pid == pid_) changedAt_ = now;
}

// The outer optional is empty when this process is not the watched one; the inner is empty when it
// is watched but no change has been noted.
std::optional<std::optional<double>> HostTextFocusChanges::sample(std::int32_t pid, const std::optional<AXElement>& focused,
                                                                  std::optional<double> tapIssuedAt, double now) {
    MutexLock hold(lock_);
    if (pid_ != pid || pid == 0) return std::nullopt;
    const bool same = focused_ == focused;
    // A change is inferred only if the previous sample was taken at or after the tap. With a tap
    // at 10.0, field A at 10.1 and field B at 10.2, the change is dated 10.2. An older sample
    // could differ for reasons that predate the tap.
    if (sampledAt_ && tapIssuedAt && *sampledAt_ >= *tapIssuedAt && !same) changedAt_ = now;
    focused_ = focused;
    sampledAt_ = now;
    return std::optional<std::optional<double>>(changedAt_);
}

HostAXJobTicket HostTextFocusProbe::focus(HostAXBroker& broker, Environment env, std::optional<Point> point,
                                          bool geometry, std::optional<double> tapIssuedAt, bool tapFocus,
                                          double budget, std::function<void(std::optional<HostTextFocusResult>)> reply) {
    return broker.run<HostTextFocusResult>(
        budget, tapFocus ? 0.0 : 0.25,
        [env = std::move(env), point, geometry, tapIssuedAt, tapFocus](HostAXBudget& b) -> std::optional<HostTextFocusResult> {
            return tapFocus ? inspectTap(env, point, geometry, tapIssuedAt, b) : inspect(env, point, geometry, b);
        },
        std::move(reply));
}

HostTextFocusResult HostTextFocusProbe::inspect(const Environment& env, std::optional<Point> point, bool geometry,
                                                HostAXBudget& budget) {
    // env.accessibility must be set; it is used unchecked. The clock and sleep functions are
    // needed too once a retry begins.
    Accessibility& ax = *env.accessibility;
    HostTextFocusResult result;
    if (!ax.trusted() || !budget.nextCallTimeout()) return result;
    const auto t = timeouts(budget);
    const auto front = ax.frontmostApplication(t);
    std::optional<std::int32_t> pid;
    std::optional<AXElement> app;
    // Without a valid process id the focus question goes out with no application, and web
    // activation below is skipped.
    if (front.value && front.value->first >= 1) {
        pid = front.value->first;
        app = front.value->second;
    }
    const auto folder = pid ? executableFolder(*pid) : std::nullopt;
    result.engine = env.activator ? env.activator->engine(folder) : HostAppEngine::native;

    // Steps of one examination: the focused element, or what lies under the point.
    auto examine = [&]() -> std::optional<Candidate> {
        const auto focused = ax.focusedElement(app, t).value;
        if (!point) {
            if (!focused) return std::nullopt;
            return classify(ax, *focused, budget, true);
        }
        // A native application that reports no focus is believed. For other engines the element
        // under the point may still reveal a field.
        if (!focused && result.engine == HostAppEngine::native) return std::nullopt;
        const auto hit = ax.elementAtPosition(point->x, point->y, t).value;
        if (!hit) return std::nullopt;
        if (!focused) {
            const auto ancestor = ax.elementAttribute(*hit, "AXEditableAncestor", t).value;
            return classify(ax, ancestor.value_or(*hit), budget, true);
        }
        auto candidate = classify(ax, *focused, budget, true);
        // An editable focus elsewhere on screen does not answer for this point, so it is dropped.
        if (candidate && candidate->editable && !landsOn(ax, candidate->element, *hit, budget)) return std::nullopt;
        return candidate;
    };

    std::optional<Candidate> candidate = examine();
    // Activation is tried only when the first look found nothing editable, time is left and the
    // engine is not native.
    if (!(candidate && candidate->editable) && !exhausted(budget) && app && folder &&
        result.engine != HostAppEngine::native && env.activator) {
        // The start time tells a new process from an earlier one that had the same id.
        const HostAXProcessKey key{*pid, processStartTime(*pid)};
        const auto attempt = env.activator->request(
            key, result.engine, false,
            [&](HostAXWebAttribute a) {
                return env.setAttribute ? env.setAttribute(a, *pid, budget) : HostAXSetOutcome::unsupported;
            },
            [&](HostAXWebAttribute a) {
                return env.readAttribute ? env.readAttribute(a, *pid, budget) : HostAXFlagRead::unknown;
            });
        if (const auto* activation = std::get_if<HostAXWebActivation>(&attempt)) {
            result.activation = *activation;
            if (activation->outcome != HostAXSetOutcome::unsupported) {
                result.retried = true;
                // Holds back 0.06 s for reading geometry afterwards. With 0.13 s left the wait is
                // 0.07 s, room for one 0.05 s poll; with 0.05 s left it is zero and no poll runs.
                const double wait = std::clamp(budget.remaining() - kRetryReserve, 0.0, kRetryWindow);
                const double loopEnd = env.clock() + wait;
                while (!budget.isCancelled() && !(env.clock() + kRetryPoll > loopEnd)) {
                    env.sleep(kRetryPoll);
                    if (budget.isCancelled()) break;
                    // Each look replaces the former one, so the role reported is that of the last
                    // look even if it found nothing.
                    candidate = examine();
                    if (candidate && candidate->editable) break;
                }
            }
        }
    }
    result.role = candidate ? candidate->role : HostTextRoleClass::none;
    if (!(candidate && candidate->editable)) return result;
    result.editable = true;
    readGeometry(ax, *candidate, geometry, point, budget, result);
    return result;
}

HostTextFocusResult HostTextFocusProbe::inspectTap(const Environment& env, std::optional<Point> point, bool geometry,
                                                   std::optional<double> tapIssuedAt, HostAXBudget& budget) {
    Accessibility& ax = *env.accessibility;
    HostTextFocusResult result;
    if (!ax.trusted()) return result;
    const auto t = timeouts(budget);
    const auto front = ax.frontmostApplication(t);
    if (!front.value || !budget.nextCallTimeout()) return result;
    const auto [pid, app] = *front.value;

    // The desktop-wide answer comes first and the front application is the fallback.
    auto focused = ax.focusedElement(std::nullopt, t).value;
    if (!focused) focused = ax.focusedElement(app, t).value;
    // Focus in a process other than the front one, or one whose process cannot be read, ends the
    // inspection with an empty result.
    if (focused && ax.pid(*focused, t).value != pid) return result;

    if (env.changes) {
        // Must come before the timing test below, which depends on the change this sample may
        // record. For an unwatched process the time stays unset.
        if (auto changed = env.changes->sample(pid, focused, tapIssuedAt, env.clock())) result.focusChangedAt = *changed;
    }
    std::optional<Candidate> candidate;
    if (focused) candidate = classify(ax, *focused, budget, false);
    if (candidate) result.axEditable = candidate->editable;
    result.role = candidate ? candidate->role : HostTextRoleClass::none;
    result.engine = env.activator ? env.activator->engine(executableFolder(pid)) : HostAppEngine::native;

    // Both ends are included: after a tap at 10.0, a change at 10.3 is put down to the tap, one at
    // 10.5 is not.
    const bool focusMovedByTap = tapIssuedAt && result.focusChangedAt && *tapIssuedAt <= *result.focusChangedAt &&
                                 *result.focusChangedAt <= *tapIssuedAt + kTapFocusWindow;
    // If the tap moved the focus, the focused field is already its result and the hit test is
    // saved.
    if (point && !focusMovedByTap) {
        // Coordinates go out as whole pixels, as the toolkit's hit test takes them.
        if (const auto hit = ax.elementAtPosition(point->x, point->y, t).value) {
            if (candidate && candidate->editable && landsOn(ax, candidate->element, *hit, budget)) {
                result.tapHitsFocused = true;
            } else if (const auto target = classify(ax, *hit, budget, false)) {
                result.tapTargetEditable = target->editable;
            }
        }
    }
    result.editable = candidate && candidate->editable;
    if (result.editable) readGeometry(ax, *candidate, geometry, point, budget, result);
    return result;
}

// Focus on the application or a window itself does not count, as it names no control inside. A
// failed call or unreadable role also yields false.
bool HostTextFocusProbe::appReportsFocus(Accessibility& ax, std::int32_t pid, HostAXBudget& budget) {
    const auto t = timeouts(budget);
    const auto app = ax.application(pid, t).value;
    if (!app) return false;
    const auto focused = ax.focusedElement(*app, t).value;
    if (!focused) return false;
    const auto role = ax.stringAttribute(*focused, "AXRole", t).value;
    return role && *role != "AXApplication" && *role != "AXWindow";
}

}  // namespace morlane
