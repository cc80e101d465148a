#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Log.hpp"
#include "Foundation/Mutex.hpp"

namespace morlane {

// The engine an application is built on; web engines build their accessibility tree only on request.
enum class HostAppEngine { native, electron, chromium };
std::string_view rawValue(HostAppEngine engine);
// Classifies an application by the folder holding its executable: "resources/app.asar" there is
// the Electron kind; "*.pak" files beside a Chromium crash handler are the Chromium kind.
HostAppEngine classifyEngine(const std::optional<std::filesystem::path>& executableFolder);
// The folder of a running process's executable, from /proc; absent when it cannot be read.
std::optional<std::filesystem::path> executableFolder(std::int32_t pid);

// The attribute asked of a web-engine process. On this desktop there is no per-process switch:
// asking for the manual tree is answered "unsupported", and the enhanced interface is the
// desktop's accessibility status flag.
enum class HostAXWebAttribute { manual, enhanced };
std::string_view rawValue(HostAXWebAttribute attribute);
enum class HostAXSetOutcome { applied, unsupported, failed, notAttempted };
std::string_view rawValue(HostAXSetOutcome outcome);
enum class HostAXFlagRead { on, off, unknown, notAttempted };

// A process, told apart from a later one under the same pid by its start time.
struct HostAXProcessKey {
    std::int32_t pid = 0;
    std::optional<double> launched;  // seconds since 1970
    bool operator==(const HostAXProcessKey&) const = default;
    auto operator<=>(const HostAXProcessKey&) const = default;
};
// The start time of a process in seconds since 1970; absent when it cannot be read.
std::optional<double> processStartTime(std::int32_t pid);

struct HostAXWebActivation {
    HostAXWebAttribute attribute = HostAXWebAttribute::manual;
    HostAXSetOutcome outcome = HostAXSetOutcome::notAttempted;
    bool operator==(const HostAXWebActivation&) const = default;
};

struct HostAXAlreadyAsked {
    bool operator==(const HostAXAlreadyAsked&) const = default;
};
struct HostAXNotSent {
    bool operator==(const HostAXNotSent&) const = default;
};
using HostAXActivationAttempt = std::variant<HostAXWebActivation, HostAXAlreadyAsked, HostAXNotSent>;

// Which processes were asked, when, and whether the last request failed. At most 64 records.
struct HostAXWebActivationPolicy {
    struct Record {
        int attempts = 0;
        double lastAt = 0;
        bool failed = false;
        bool operator==(const Record&) const = default;
    };
    std::map<HostAXProcessKey, Record> records;

    // Absent: refused. Present: admitted, carrying the previous record (absent when none).
    // A process is asked once; after a failure again at least 5 s later, 3 attempts in all.
    std::optional<std::optional<Record>> claim(const HostAXProcessKey& key, HostAppEngine engine, double now);
};

// Asks web-engine processes to build their accessibility tree, once per process, and switches
// the enhanced interface off again at session end where this host switched it on. Called from
// accessibility jobs (any thread); its tables are guarded by its lock, never held across a call
// to an operation, a classification or a log line.
class HostAXWebActivator {
public:
    using Classify = std::function<HostAppEngine(const std::optional<std::filesystem::path>&)>;
    HostAXWebActivator(Classify classify, std::function<double()> clock);
    static HostAXWebActivator& shared();

    // Cached by the folder's normalised path (at most 128 entries; emptied whole when full).
    HostAppEngine engine(const std::optional<std::filesystem::path>& executableFolder);

    using SetOperation = std::function<HostAXSetOutcome(HostAXWebAttribute)>;
    using ReadOperation = std::function<HostAXFlagRead(HostAXWebAttribute)>;
    HostAXActivationAttempt request(const HostAXProcessKey& key, HostAppEngine engine, bool manualOnly,
                                    const SetOperation& set, const ReadOperation& isOn);

    // Returns the keys whose enhanced interface was switched off, in pid then launch order.
    std::vector<HostAXProcessKey> revertEnhanced(const std::function<bool(const HostAXProcessKey&)>& isAlive,
                                                 const std::function<HostAXFlagRead(const HostAXProcessKey&)>& isOn,
                                                 const std::function<HostAXSetOutcome(const HostAXProcessKey&)>& turnOff);

    // A key is alive while a process with its pid runs and started at the key's launch date.
    static bool isAlive(const HostAXProcessKey& key);

    HostAXWebActivationPolicy policySnapshot() const;
    std::set<HostAXProcessKey> enhancedByUs() const;

private:
    Classify classify_;
    std::function<double()> clock_;
    Log log_{"textFocus"};
    mutable Mutex lock_;
    HostAXWebActivationPolicy policy_ MORLANE_GUARDED_BY(lock_);
    std::map<std::string, HostAppEngine> engines_ MORLANE_GUARDED_BY(lock_);
    std::set<HostAXProcessKey> enhancedByUs_ MORLANE_GUARDED_BY(lock_);
};

}  // namespace morlane
