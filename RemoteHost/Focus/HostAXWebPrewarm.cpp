/*
 * Switches web accessibility on for an application when control starts or it becomes active, and
 * takes the enhanced part back when the session ends. controlStarted hands over to appActivated;
 * that and sessionEnded answer simple refusals at once and give the rest to the broker as a job
 * with one time budget. The jobs reach the platform through the functions that desktop fills in,
 * while the activator handles the requests and the revert. Each job works on a copy of the struct,
 * so the original may go away, but activator and broker are plain pointers and must outlive the
 * job.
 */
#include "RemoteHost/Focus/HostAXWebPrewarm.hpp"

#include <unistd.h>

#include <atomic>

#include "Foundation/Defaults.hpp"
#include "Foundation/Log.hpp"
#include "Platform/Accessibility/AccessibilityStatus.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "RemoteHost/Focus/HostTextFocusProbe.hpp"

namespace morlane {

namespace {
constexpr double kBudget = 0.25;
constexpr double kLaneWait = 0.25;

const Log& textFocusLog() {
    static const Log log("textFocus");
    return log;
}

// The result holds the budget by reference and must not outlive the job. It asks anew for each
// call, so several bus calls share one allowance.
AXTimeoutSource timeouts(HostAXBudget& budget) {
    return [&budget] { return budget.nextCallTimeout(); };
}
}  // namespace

std::string_view HostAXPrewarmOutcome::name() const {
    switch (kind) {
    case Kind::requested: return "requested";
    case Kind::noSession: return "noSession";
    case Kind::notTrusted: return "notTrusted";
    case Kind::native: return "native";
    case Kind::alreadyAsked: return "alreadyAsked";
    case Kind::alreadyAccessible: return "alreadyAccessible";
    case Kind::laneBusy: return "laneBusy";
    case Kind::timedOut: return "timedOut";
    case Kind::notSent: return "notSent";
    }
    return "native";
}

std::string HostAXRevertResult::reason() const {
    switch (kind) {
    case Kind::reverted: return "reverted=" + std::to_string(keys.size());
    case Kind::screenReader: return "skippedScreenReader";
    case Kind::newSession: return "skippedNewSession";
    case Kind::laneBusy: return "laneBusy";
    }
    return "laneBusy";
}

// trusted and sessionIsCurrent keep their defaults here, which return true, so those checks in
// appActivated pass until a caller replaces them.
HostAXWebPrewarm HostAXWebPrewarm::desktop(const Defaults& defaults) {
    HostAXWebPrewarm prewarm;
    prewarm.set = [](HostAXWebAttribute attribute, bool on, std::int32_t, HostAXBudget& budget) {
        // The pid is ignored because the status flag covers the whole desktop. The manual case
        // still consults the budget, so a spent one reads as notAttempted and not as unsupported.
        if (attribute == HostAXWebAttribute::manual) {
            return budget.nextCallTimeout() ? HostAXSetOutcome::unsupported : HostAXSetOutcome::notAttempted;
        }
        switch (AccessibilityStatus::setEnabled(on, timeouts(budget))) {
        case AXStatus::ok: return HostAXSetOutcome::applied;
        case AXStatus::unsupported: return HostAXSetOutcome::unsupported;
        case AXStatus::notAttempted: return HostAXSetOutcome::notAttempted;
        case AXStatus::noValue:
        case AXStatus::failed: return HostAXSetOutcome::failed;
        }
        return HostAXSetOutcome::failed;
    };
    prewarm.isOn = [](HostAXWebAttribute attribute, std::int32_t, HostAXBudget& budget) {
        if (!budget.nextCallTimeout()) return HostAXFlagRead::notAttempted;
        if (attribute == HostAXWebAttribute::manual) return HostAXFlagRead::unknown;
        const auto flag = AccessibilityStatus::isEnabled(timeouts(budget));
        if (flag.status == AXStatus::notAttempted) return HostAXFlagRead::notAttempted;
        // A read that gave no value is unknown, not off.
        if (!flag.value) return HostAXFlagRead::unknown;
        return *flag.value ? HostAXFlagRead::on : HostAXFlagRead::off;
    };
    prewarm.reportsFocus = [](std::int32_t pid, HostAXBudget& budget) {
        // The broker's thread keeps its own connection to the accessibility bus.
        thread_local std::unique_ptr<AtspiAccessibility> accessibility;
        // Connects on this thread's first use and tries again on a later call if that failed.
        // Without a connection the answer is false and the prewarm goes on to its request.
        if (!accessibility) accessibility = AtspiAccessibility::connect(kBudget);
        return accessibility && HostTextFocusProbe::appReportsFocus(*accessibility, pid, budget);
    };
    prewarm.watch = [](std::int32_t pid) { HostTextFocusChanges::shared().watch(pid); };
    prewarm.manualOnly = defaults.boolValue("keyboard.tapFocusEnabled").value_or(true);
    prewarm.ownPid = ::getpid();
    return prewarm;
}

void HostAXWebPrewarm::appActivated(const HostAXApplication& app, bool sessionActive,
                                    std::function<void(HostAXPrewarmOutcome)> reply) const {
    using Kind = HostAXPrewarmOutcome::Kind;
    auto finish = [reply = std::move(reply)](HostAXPrewarmOutcome outcome) {
        textFocusLog().info("prewarm {}", {pub(std::string(outcome.name()))});
        reply(outcome);
    };
    // These two refusals call reply on the caller's thread before appActivated returns.
    if (!sessionActive) return finish({Kind::noSession, std::nullopt});
    if (app.pid <= 0 || app.pid == ownPid) return finish({Kind::native, std::nullopt});
    // Shared by the job and its completion to explain a missing outcome: still false means the job
    // never began (laneBusy), true means it began but gave no result (timedOut).
    auto started = std::make_shared<std::atomic<bool>>(false);
    HostAXWebPrewarm self = *this;
    broker->run<HostAXPrewarmOutcome>(
        kBudget, kLaneWait,
        [self, app, started](HostAXBudget& budget) -> std::optional<HostAXPrewarmOutcome> {
            started->store(true);
            // The session may have ended while the job waited in the queue.
            if (!self.sessionIsCurrent()) return HostAXPrewarmOutcome{Kind::noSession, std::nullopt};
            if (!self.trusted()) return HostAXPrewarmOutcome{Kind::notTrusted, std::nullopt};
            // Comes before the engine check, so native applications are watched as well.
            if (self.manualOnly && self.watch) self.watch(app.pid);
            const HostAppEngine engine = self.activator->engine(app.executableFolder);
            if (engine == HostAppEngine::native) return HostAXPrewarmOutcome{Kind::native, std::nullopt};
            if (self.manualOnly && self.reportsFocus && self.reportsFocus(app.pid, budget)) {
                return HostAXPrewarmOutcome{Kind::alreadyAccessible, std::nullopt};
            }
            // Asked again because the focus probe takes time, and the session may have ended
            // meanwhile.
            if (!self.sessionIsCurrent()) return HostAXPrewarmOutcome{Kind::noSession, std::nullopt};
            // The launch time goes with the pid because the system reuses pids. Both callbacks
            // borrow the job's budget and are valid only while the job runs.
            const auto attempt = self.activator->request(
                {app.pid, app.launched}, engine, self.manualOnly,
                [&](HostAXWebAttribute a) { return self.set(a, true, app.pid, budget); },
                [&](HostAXWebAttribute a) { return self.isOn(a, app.pid, budget); });
            if (std::holds_alternative<HostAXAlreadyAsked>(attempt)) return HostAXPrewarmOutcome{Kind::alreadyAsked, std::nullopt};
            if (std::holds_alternative<HostAXNotSent>(attempt)) return HostAXPrewarmOutcome{Kind::notSent, std::nullopt};
            // std::get throws on a mismatch, so a new alternative in the variant needs its own
            // line above.
            return HostAXPrewarmOutcome{Kind::requested, std::get<HostAXWebActivation>(attempt)};
        },
        [finish, started](std::optional<HostAXPrewarmOutcome> outcome) {
            if (outcome) return finish(*outcome);
            finish({started->load() ? Kind::timedOut : Kind::laneBusy, std::nullopt});
        });
}

void HostAXWebPrewarm::controlStarted(const std::optional<HostAXApplication>& frontmost,
                                      std::function<void(HostAXPrewarmOutcome)> reply) const {
    if (!frontmost) return reply({HostAXPrewarmOutcome::Kind::native, std::nullopt});
    appActivated(*frontmost, true, std::move(reply));
}

void HostAXWebPrewarm::sessionEnded(bool screenReaderOn, std::function<bool()> stillCurrent,
                                    std::function<void(HostAXRevertResult)> reply) const {
    using Kind = HostAXRevertResult::Kind;
    auto finish = [reply = std::move(reply)](HostAXRevertResult result) {
        textFocusLog().info("session-end revert {}", {pub(result.reason())});
        reply(std::move(result));
    };
    // With desktop's set the flag is shared by the whole desktop, so clearing it would also take
    // it from the screen reader.
    if (screenReaderOn) return finish({Kind::screenReader, {}});
    if (!stillCurrent()) return finish({Kind::newSession, {}});
    HostAXWebPrewarm self = *this;
    broker->run<HostAXRevertResult>(
        kBudget, kLaneWait,
        [self, stillCurrent](HostAXBudget& budget) -> std::optional<HostAXRevertResult> {
            // A new session can start while the job waits; clearing the flag then would undo what
            // that session relies on.
            if (!stillCurrent()) return HostAXRevertResult{Kind::newSession, {}};
            auto keys = self.activator->revertEnhanced(
                self.isAlive,
                [&](const HostAXProcessKey& k) { return self.isOn(HostAXWebAttribute::enhanced, k.pid, budget); },
                [&](const HostAXProcessKey& k) { return self.set(HostAXWebAttribute::enhanced, false, k.pid, budget); });
            return HostAXRevertResult{Kind::reverted, std::move(keys)};
        },
        [finish](std::optional<HostAXRevertResult> result) {
            finish(result ? std::move(*result) : HostAXRevertResult{Kind::laneBusy, {}});
        });
}

}  // namespace morlane
