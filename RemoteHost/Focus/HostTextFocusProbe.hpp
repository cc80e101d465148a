#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/Mutex.hpp"
#include "Platform/Accessibility/Accessibility.hpp"
#include "RemoteHost/Focus/HostAXBroker.hpp"
#include "RemoteHost/Focus/HostAXWebActivator.hpp"
#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

enum class HostTextRoleClass { none, textField, searchField, textArea, comboBox, contentEditable, other };
std::string_view rawValue(HostTextRoleClass roleClass);

namespace HostTextFocusPolicy {
bool isTextRole(const std::string& role);
bool isContainerRole(const std::string& role);
bool isNonTextRole(const std::string& role);
HostTextRoleClass roleClass(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                            bool editable);
}  // namespace HostTextFocusPolicy

// "keyboard.tapFocusEnabled": on unless it holds false.
namespace HostTextFocusTapPolicy {
bool enabled(const Defaults& defaults);
}

struct HostTextFocusResult {
    bool editable = false;
    std::optional<Rect> frame;
    std::optional<Point> anchor;
    HostTextRoleClass role = HostTextRoleClass::none;
    HostAppEngine engine = HostAppEngine::native;
    std::optional<HostAXWebActivation> activation;
    bool retried = false;
    bool dropped = false;
    std::optional<bool> axEditable;
    bool tapHitsFocused = false;
    std::optional<bool> tapTargetEditable;
    std::optional<double> focusChangedAt;
    bool operator==(const HostTextFocusResult&) const = default;
};

// What the tap probe last saw focused in the watched process, and when that focus changed.
// Reached from broker jobs and the main thread; every field under its lock.
class HostTextFocusChanges {
public:
    static HostTextFocusChanges& shared();
    void setSessionActive(bool active);
    // Watches one process (its focus samples count from now); nothing while no session is active.
    void watch(std::int32_t pid);
    void stop();
    // A focus event of a process (AtspiFocusEvents): recorded for the watched one while a
    // session is active.
    void focusChanged(std::int32_t pid, double now);

    // The tap probe's bookkeeping for `pid`: returns the last change time, or nothing when
    // another process is watched.
    std::optional<std::optional<double>> sample(std::int32_t pid, const std::optional<AXElement>& focused,
                                                std::optional<double> tapIssuedAt, double now);

private:
    Mutex lock_;
    std::int32_t pid_ MORLANE_GUARDED_BY(lock_) = 0;
    bool sessionActive_ MORLANE_GUARDED_BY(lock_) = false;
    std::uint64_t generation_ MORLANE_GUARDED_BY(lock_) = 0;
    std::optional<AXElement> focused_ MORLANE_GUARDED_BY(lock_);
    std::optional<double> sampledAt_ MORLANE_GUARDED_BY(lock_);
    std::optional<double> changedAt_ MORLANE_GUARDED_BY(lock_);
};

// Finds whether an editable text input has keyboard focus, and where it and its caret are.
// Each probe is one broker job (runs on the broker's queue); every accessibility call takes its
// time-out from the job's budget.
class HostTextFocusProbe {
public:
    struct Environment {
        Accessibility* accessibility = nullptr;
        HostAXWebActivator* activator = nullptr;
        HostTextFocusChanges* changes = nullptr;
        std::function<double()> clock;  // uptime seconds
        // Sleeps on the job's thread (the activation retry polls).
        std::function<void(double)> sleep;
        // Applies an activation attribute to a process (see HostAXWebActivator).
        std::function<HostAXSetOutcome(HostAXWebAttribute, std::int32_t, HostAXBudget&)> setAttribute;
        std::function<HostAXFlagRead(HostAXWebAttribute, std::int32_t, HostAXBudget&)> readAttribute;
    };

    // Runs a probe as one broker job and answers through `reply` (nothing when the broker gives
    // nothing). The tap variant waits 0 s for the lane, the focus variant 0.25 s.
    static HostAXJobTicket focus(HostAXBroker& broker, Environment env, std::optional<Point> point, bool geometry,
                                 std::optional<double> tapIssuedAt, bool tapFocus, double budget,
                                 std::function<void(std::optional<HostTextFocusResult>)> reply);

    static HostTextFocusResult inspect(const Environment& env, std::optional<Point> point, bool geometry,
                                       HostAXBudget& budget);
    static HostTextFocusResult inspectTap(const Environment& env, std::optional<Point> point, bool geometry,
                                          std::optional<double> tapIssuedAt, HostAXBudget& budget);
    // The application already reports a focused element other than itself or a window.
    static bool appReportsFocus(Accessibility& accessibility, std::int32_t pid, HostAXBudget& budget);
};

}  // namespace morlane
