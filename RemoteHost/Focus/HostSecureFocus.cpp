/*
 * Reduces a keyboard grab, the focused element and the active application to one yes or no about
 * secure text entry. check() takes the cheapest certain answer first, then asks the whole desktop
 * for its focus, then the front application. One budget covers all accessibility calls of a check.
 * The connection is kept between checks without a lock, so checks must not overlap.
 */
#include "RemoteHost/Focus/HostSecureFocus.hpp"

namespace morlane {

namespace {
constexpr double kBudget = 0.25;
}

HostSecureFocus::HostSecureFocus(Executor& queue, Sources sources) : queue_(queue), sources_(std::move(sources)) {}

void HostSecureFocus::isSecureNow(std::function<void(bool)> reply) {
    // The task holds a plain `this`, so the object must outlive queued checks.
    queue_.post([this, reply = std::move(reply)] { reply(check()); });
}

HostFocusSubrole HostSecureFocus::focusedSubrole(Accessibility& ax, const std::optional<AXElement>& application,
                                                 HostAXBudget& budget) {
    using Kind = HostFocusSubrole::Kind;
    if (!ax.trusted() || !budget.nextCallTimeout()) return {};
    const AXTimeoutSource t = [&budget] { return budget.nextCallTimeout(); };
    const auto focused = ax.focusedElement(application, t);
    // "No value" is a real answer; other missing values stay undetermined.
    if (focused.status == AXStatus::noValue) return {Kind::none, {}};
    if (!focused.value) return {};
    const auto subrole = ax.stringAttribute(*focused.value, "AXSubrole", t);
    switch (subrole.status) {
    case AXStatus::ok: return subrole.value ? HostFocusSubrole{Kind::subrole, *subrole.value} : HostFocusSubrole{Kind::none, {}};
    case AXStatus::noValue:
    case AXStatus::unsupported: return {Kind::none, {}};
    case AXStatus::failed:
    case AXStatus::notAttempted: return {};
    }
    return {};
}

bool HostSecureFocus::check() {
    HostAXBudget budget(kBudget, sources_.clock);
    if (sources_.keyboardGrabbed && sources_.keyboardGrabbed()) return true;
    // Connected at first use, and again after a failure (the bus may start later).
    if (!accessibility_ && sources_.connect) accessibility_ = sources_.connect();
    if (!accessibility_) return true;
    using Kind = HostFocusSubrole::Kind;
    HostFocusSubrole subrole = focusedSubrole(*accessibility_, std::nullopt, budget);
    const AXTimeoutSource t = [&budget] { return budget.nextCallTimeout(); };
    if (subrole.kind == Kind::undetermined) {
        // The desktop-wide question failed, so the front application is asked directly; a second
        // failure counts as secure.
        const auto front = accessibility_->frontmostApplication(t);
        if (!front.value) return true;
        subrole = focusedSubrole(*accessibility_, front.value->second, budget);
        if (subrole.kind == Kind::undetermined) return true;
    } else if (subrole.kind == Kind::none && sources_.windowFocused && sources_.windowFocused()) {
        // Nothing focused, yet a window has the keyboard: only an application that holds the
        // active window can say so.
        if (!accessibility_->frontmostApplication(t).value) return true;
    }
    // Reaching this with `none` means ordinary focus, hence not secure.
    return subrole.kind == Kind::subrole && subrole.subrole == "AXSecureTextField";
}

}  // namespace morlane
