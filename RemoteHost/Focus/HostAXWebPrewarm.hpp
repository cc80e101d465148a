#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteHost/Focus/HostAXBroker.hpp"
#include "RemoteHost/Focus/HostAXWebActivator.hpp"

namespace morlane {

// What a prewarm did; logged by its name.
struct HostAXPrewarmOutcome {
    enum class Kind { requested, noSession, notTrusted, native, alreadyAsked, alreadyAccessible, laneBusy, timedOut, notSent };
    Kind kind = Kind::native;
    std::optional<HostAXWebActivation> activation;  // with `requested`
    std::string_view name() const;
    bool operator==(const HostAXPrewarmOutcome&) const = default;
};

struct HostAXRevertResult {
    enum class Kind { reverted, screenReader, newSession, laneBusy };
    Kind kind = Kind::laneBusy;
    std::vector<HostAXProcessKey> keys;  // with `reverted`
    std::string reason() const;
    bool operator==(const HostAXRevertResult&) const = default;
};

// One rising edge of "a controlling session is live" starts one control-start prewarm.
struct HostAXPrewarmEdge {
    bool wasActive = false;
};

// The frontmost application as the prewarm sees it.
struct HostAXApplication {
    std::int32_t pid = 0;
    std::optional<double> launched;                      // seconds since 1970
    std::optional<std::filesystem::path> executableFolder;
};

// Prepares the accessibility tree of web-engine applications when control starts or another
// application becomes active, and switches the enhanced interface off again at session end.
// Holds no state between calls; its jobs run on the broker's queue and its replies arrive there.
struct HostAXWebPrewarm {
    HostAXWebActivator* activator = &HostAXWebActivator::shared();
    HostAXBroker* broker = &HostAXBroker::shared();
    std::function<HostAXSetOutcome(HostAXWebAttribute, bool on, std::int32_t pid, HostAXBudget&)> set;
    std::function<HostAXFlagRead(HostAXWebAttribute, std::int32_t pid, HostAXBudget&)> isOn;
    std::function<bool()> trusted = [] { return true; };
    std::function<bool(const HostAXProcessKey&)> isAlive = HostAXWebActivator::isAlive;
    std::function<bool()> sessionIsCurrent = [] { return true; };
    std::function<bool(std::int32_t pid, HostAXBudget&)> reportsFocus;
    // Watches the process's focus changes (tap focus on); called when `manualOnly`.
    std::function<void(std::int32_t pid)> watch;
    bool manualOnly = true;
    std::int32_t ownPid = 0;

    // The desktop's operations: the manual tree has no per-process switch here ("unsupported");
    // the enhanced interface is the desktop's accessibility status flag.
    static HostAXWebPrewarm desktop(const Defaults& defaults);

    void appActivated(const HostAXApplication& app, bool sessionActive, std::function<void(HostAXPrewarmOutcome)> reply) const;
    void controlStarted(const std::optional<HostAXApplication>& frontmost,
                        std::function<void(HostAXPrewarmOutcome)> reply) const;
    void sessionEnded(bool screenReaderOn, std::function<bool()> stillCurrent,
                      std::function<void(HostAXRevertResult)> reply) const;
};

}  // namespace morlane
