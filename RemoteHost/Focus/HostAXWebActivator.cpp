/*
 * Decides which processes are asked for their accessibility tree and undoes what was switched on.
 * An application's folder is classified by the files in it; for a web engine, request claims a
 * record in the policy, tries the manual attribute and, if that is unsupported, the enhanced one.
 * Processes whose enhanced interface may have been switched on here are remembered in
 * enhancedByUs_, which revertEnhanced works through later. The operations are passed in as
 * callbacks and run without the lock, so each result is written back in a separate locked step.
 */
#include "RemoteHost/Focus/HostAXWebActivator.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "Platform/Capture/X11Screen.hpp"

namespace morlane {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxRecords = 64;
constexpr std::size_t kMaxEngines = 128;
constexpr int kMaxAttempts = 3;
constexpr double kRetryAfter = 5.0;
// The crash handlers that Chromium-based programs ship beside their executable.
constexpr std::string_view kCrashHandlers[] = {"chrome_crashpad_handler", "crashpad_handler"};

// Looks at the entry itself and doesn't follow a symbolic link, so a dangling link counts as
// present; a path that can't be examined counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error)) && !error;
}
}  // namespace

std::string_view rawValue(HostAppEngine engine) {
    switch (engine) {
    case HostAppEngine::native: return "native";
    case HostAppEngine::electron: return "electron";
    case HostAppEngine::chromium: return "chromium";
    }
    return "native";
}

std::string_view rawValue(HostAXWebAttribute attribute) {
    return attribute == HostAXWebAttribute::manual ? "AXManualAccessibility" : "AXEnhancedUserInterface";
}

std::string_view rawValue(HostAXSetOutcome outcome) {
    switch (outcome) {
    case HostAXSetOutcome::applied: return "applied";
    case HostAXSetOutcome::unsupported: return "unsupported";
    case HostAXSetOutcome::failed: return "failed";
    case HostAXSetOutcome::notAttempted: return "notAttempted";
    }
    return "notAttempted";
}

HostAppEngine classifyEngine(const std::optional<fs::path>& folder) {
    if (!folder) return HostAppEngine::native;
    // Tested first, so a folder that also holds a crash handler and .pak files is still electron.
    if (present(*folder / "resources" / "app.asar")) return HostAppEngine::electron;
    const bool crashHandler = std::any_of(std::begin(kCrashHandlers), std::end(kCrashHandlers),
                                          [&](std::string_view name) { return present(*folder / name); });
    // Without a crash handler the folder isn't listed at all, and .pak files alone don't make an
    // application chromium.
    if (!crashHandler) return HostAppEngine::native;
    std::error_code error;
    // The error-code forms keep an unreadable folder from throwing; the loop ends and the answer
    // is native.
    for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".pak") return HostAppEngine::chromium;
    }
    return HostAppEngine::native;
}

std::optional<fs::path> executableFolder(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || exe.empty()) return std::nullopt;
    // Linux adds " (deleted)" to the link of an executable that was removed or replaced while
    // running; taking the parent drops that together with the file name.
    return exe.parent_path();
}

std::optional<double> processStartTime(std::int32_t pid) {
    const auto launched = processLaunchDate(pid);
    if (!launched) return std::nullopt;
    return *launched + kUnixToReferenceDateSeconds;
}

// Decides and records in one step, so the caller must hold the lock around it. The outer optional
// says whether the request may go out; the inner one is the record it replaced, which request
// needs to undo the claim.
std::optional<std::optional<HostAXWebActivationPolicy::Record>> HostAXWebActivationPolicy::claim(
    const HostAXProcessKey& key, HostAppEngine engine, double now) {
    if (engine == HostAppEngine::native) return std::nullopt;
    std::optional<Record> previous;
    if (auto it = records.find(key); it != records.end()) {
        const Record& r = it->second;
        // After a first failure at 100 s, a claim at 104 s is refused and one at 105 s becomes
        // attempt 2. Once attempt 3 has failed, the process is refused for as long as its record
        // exists.
        if (!(r.failed && r.attempts < kMaxAttempts && now - r.lastAt >= kRetryAfter)) return std::nullopt;
        previous = r;
    } else if (records.size() >= kMaxRecords) {
        // Emptying the table forgets earlier requests, so those processes can be asked again. A
        // key that already has a record never triggers this.
        records.clear();
    }
    // failed starts as false, so a second claim is refused while the first request is still under
    // way.
    records[key] = Record{previous ? previous->attempts + 1 : 1, now, false};
    return std::optional<std::optional<Record>>(previous);
}

HostAXWebActivator::HostAXWebActivator(Classify classify, std::function<double()> clock)
    : classify_(std::move(classify)), clock_(std::move(clock)) {}

HostAXWebActivator& HostAXWebActivator::shared() {
    static HostAXWebActivator* activator =
        new HostAXWebActivator(classifyEngine, [] { return Clock::system().uptimeSeconds(); });
    return *activator;
}

HostAppEngine HostAXWebActivator::engine(const std::optional<fs::path>& folder) {
    if (!folder) return HostAppEngine::native;
    const std::string key = folder->lexically_normal().string();
    {
        MutexLock hold(lock_);
        if (auto it = engines_.find(key); it != engines_.end()) return it->second;
    }
    // Runs without the lock because it reads the disk. Two threads may therefore classify the same
    // folder at once, and the later result is stored. A cached answer is not renewed when the
    // folder's contents change.
    const HostAppEngine found = classify_(folder);
    MutexLock hold(lock_);
    if (engines_.size() >= kMaxEngines) engines_.clear();
    engines_[key] = found;
    return found;
}

HostAXActivationAttempt HostAXWebActivator::request(const HostAXProcessKey& key, HostAppEngine engine,
                                                    bool manualOnly, const SetOperation& set,
                                                    const ReadOperation& isOn) {
    std::optional<HostAXWebActivationPolicy::Record> previous;
    {
        MutexLock hold(lock_);
        auto claimed = policy_.claim(key, engine, clock_());
        if (!claimed) return HostAXAlreadyAsked{};
        previous = *claimed;
    }
    // Takes the claim back, so a request that never went out uses up no attempt. If attempt 1
    // failed at 100 s and the retry at 105 s wasn't sent, the record is again attempt 1 at 100 s,
    // and the next claim is admitted without a new wait.
    auto unsent = [&]() -> HostAXActivationAttempt {
        {
            MutexLock hold(lock_);
            if (previous) {
                policy_.records[key] = *previous;
            } else {
                policy_.records.erase(key);
            }
        }
        log_.info("AX tree request not sent; process stays askable");
        return HostAXNotSent{};
    };

    HostAXWebAttribute attribute = HostAXWebAttribute::manual;
    HostAXSetOutcome outcome = set(HostAXWebAttribute::manual);
    if (outcome == HostAXSetOutcome::notAttempted) return unsent();
    // Only "unsupported" leads on to the enhanced attribute; a failed manual request is left for a
    // later retry.
    if (outcome == HostAXSetOutcome::unsupported && !manualOnly) {
        const HostAXFlagRead state = isOn(HostAXWebAttribute::enhanced);
        if (state == HostAXFlagRead::notAttempted) return unsent();
        // If the flag is already on, nothing is set and the key isn't remembered, so
        // revertEnhanced leaves alone what someone else switched on. The result then stays manual
        // and unsupported. An unknown state is treated like off.
        if (state != HostAXFlagRead::on) {
            outcome = set(HostAXWebAttribute::enhanced);
            if (outcome == HostAXSetOutcome::notAttempted) return unsent();
            attribute = HostAXWebAttribute::enhanced;
            // A failed set is remembered as well, since it may still have taken effect;
            // revertEnhanced reads the flag before it turns anything off.
            if (outcome != HostAXSetOutcome::unsupported) {
                MutexLock hold(lock_);
                enhancedByUs_.insert(key);
            }
        }
    }
    {
        MutexLock hold(lock_);
        // The record can be gone by now: another claim may have emptied the full table, or
        // revertEnhanced may have erased it.
        if (auto it = policy_.records.find(key); it != policy_.records.end()) {
            it->second.failed = outcome == HostAXSetOutcome::failed;
        }
    }
    log_.info("AX tree requested engine={} attribute={} outcome={}",
              {pub(std::string(rawValue(engine))), pub(std::string(rawValue(attribute))), pub(std::string(rawValue(outcome)))});
    return HostAXWebActivation{attribute, outcome};
}

std::vector<HostAXProcessKey> HostAXWebActivator::revertEnhanced(
    const std::function<bool(const HostAXProcessKey&)>& isAliveKey,
    const std::function<HostAXFlagRead(const HostAXProcessKey&)>& isOn,
    const std::function<HostAXSetOutcome(const HostAXProcessKey&)>& turnOff) {
    std::vector<HostAXProcessKey> snapshot;
    {
        MutexLock hold(lock_);
        snapshot.assign(enhancedByUs_.begin(), enhancedByUs_.end());
        // Taking the whole set under one lock lets the callbacks run unlocked, and keys that
        // request adds meanwhile stay for the next call.
        enhancedByUs_.clear();
    }
    std::sort(snapshot.begin(), snapshot.end(), [](const HostAXProcessKey& a, const HostAXProcessKey& b) {
        if (a.pid != b.pid) return a.pid < b.pid;
        return a.launched.value_or(0) < b.launched.value_or(0);
    });
    std::vector<HostAXProcessKey> reverted;
    std::vector<HostAXProcessKey> kept;
    for (const auto& key : snapshot) {
        // A key is kept for another try only while its process lives and the flag couldn't be read
        // or turned off. A process that has ended, a flag already off and an unsupported switch
        // all drop the key.
        bool keep = false;
        if (isAliveKey(key)) {
            switch (isOn(key)) {
            case HostAXFlagRead::unknown:
            case HostAXFlagRead::notAttempted: keep = true; break;
            case HostAXFlagRead::off: break;
            case HostAXFlagRead::on:
                switch (turnOff(key)) {
                case HostAXSetOutcome::applied: reverted.push_back(key); break;
                case HostAXSetOutcome::unsupported: break;
                case HostAXSetOutcome::failed:
                case HostAXSetOutcome::notAttempted: keep = true; break;
                }
                break;
            }
        }
        if (keep) {
            kept.push_back(key);
        } else {
            MutexLock hold(lock_);
            // Dropping the record with the key lets a process that is still running be asked again
            // later. A kept key keeps its record too, so it isn't asked anew.
            policy_.records.erase(key);
        }
    }
    if (!kept.empty()) {
        MutexLock hold(lock_);
        // Inserted rather than assigned, so keys added during the callbacks aren't lost.
        enhancedByUs_.insert(kept.begin(), kept.end());
    }
    if (!snapshot.empty()) {
        log_.info("AX enhanced UI reverted={} kept={}",
                  {pub(std::to_string(reverted.size())), pub(std::to_string(kept.size()))});
    }
    return reverted;
}

bool HostAXWebActivator::isAlive(const HostAXProcessKey& key) {
    std::error_code error;
    if (key.pid <= 0 || !fs::exists("/proc/" + std::to_string(key.pid), error)) return false;
    // Without a start time, any process now running under this pid counts as the same one.
    if (!key.launched) return true;
    // The process can end between the check of its folder and this read; no start time then means
    // not alive.
    const auto launched = processStartTime(key.pid);
    // The kernel gives start times in clock ticks: equal within half a tick is the same process.
    return launched && std::abs(*launched - *key.launched) < 0.005;
}

HostAXWebActivationPolicy HostAXWebActivator::policySnapshot() const {
    // Returns a copy, so the caller can look through it without the lock and doesn't see later
    // changes.
    MutexLock hold(lock_);
    return policy_;
}

std::set<HostAXProcessKey> HostAXWebActivator::enhancedByUs() const {
    MutexLock hold(lock_);
    return enhancedByUs_;
}

}  // namespace morlane
