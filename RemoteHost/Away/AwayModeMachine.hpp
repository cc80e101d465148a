#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

// Away mode's decision core: a plain value without clock, timers or system calls. Its controller
// feeds it conditions, ticks and local-input notices, each with the time in seconds on a
// monotonic clock, and carries out the lock it asks for.

namespace morlane {

// The inputs of one evaluation.
struct AwayConditions {
    bool enabled = false;
    bool sharingWanted = false;
    bool sharingActive = false;
    bool accessibility = false;
    bool onACPower = true;
    std::optional<int> batteryPercent;
    bool managed = false;
    bool screenLocked = false;
    bool phoneConnected = false;
    bool safeMode = false;
    bool recoveryRunning = false;
    bool recoveryRecordReady = true;
    bool inputMonitoring = false;
    bool operator==(const AwayConditions&) const = default;
};

// Why away mode ended; the text is the case name.
enum class AwayEndReason {
    touched,
    screensChanged,
    phoneRequest,
    stopSharing,
    quit,
    expiry,
    battery,
    lostRequirement,
    relaunchedAfterExit
};
inline constexpr std::array<AwayEndReason, 9> kAllAwayEndReasons{
    AwayEndReason::touched,    AwayEndReason::screensChanged, AwayEndReason::phoneRequest,
    AwayEndReason::stopSharing, AwayEndReason::quit,          AwayEndReason::expiry,
    AwayEndReason::battery,    AwayEndReason::lostRequirement, AwayEndReason::relaunchedAfterExit};
std::string_view awayEndReasonText(AwayEndReason reason);

// Why away mode cannot arm; the text is the case name.
enum class AwayUnavailableReason {
    sharingOff,
    macLocked,
    needsAccessibility,
    managed,
    onBattery,
    safeMode,
    needsRecovery,
    needsRecoveryRecord,
    needsInputMonitoring
};
inline constexpr std::array<AwayUnavailableReason, 9> kAllAwayUnavailableReasons{
    AwayUnavailableReason::sharingOff,    AwayUnavailableReason::macLocked,
    AwayUnavailableReason::needsAccessibility, AwayUnavailableReason::managed,
    AwayUnavailableReason::onBattery,     AwayUnavailableReason::safeMode,
    AwayUnavailableReason::needsRecovery, AwayUnavailableReason::needsRecoveryRecord,
    AwayUnavailableReason::needsInputMonitoring};
std::string_view awayUnavailableReasonText(AwayUnavailableReason reason);

// The phase; locking and lockFailed carry the reason of the lock.
struct AwayPhase {
    enum class Case { locking, lockFailed, off, armedPresent, armedCovered };
    Case kind = Case::off;
    AwayEndReason reason = AwayEndReason::touched;  // meaningful for locking and lockFailed only

    static AwayPhase off() { return {Case::off, AwayEndReason::touched}; }
    static AwayPhase armedPresent() { return {Case::armedPresent, AwayEndReason::touched}; }
    static AwayPhase armedCovered() { return {Case::armedCovered, AwayEndReason::touched}; }
    static AwayPhase locking(AwayEndReason r) { return {Case::locking, r}; }
    static AwayPhase lockFailed(AwayEndReason r) { return {Case::lockFailed, r}; }

    bool operator==(const AwayPhase& other) const {
        if (kind != other.kind) return false;
        return (kind != Case::locking && kind != Case::lockFailed) || reason == other.reason;
    }
};

// What the caller must carry out: ask the system to lock the screen now, for the reason.
struct AwayEffect {
    AwayEndReason requestLock;
    bool operator==(const AwayEffect&) const = default;
};

// The state word sent to the phone.
enum class AwayModeState { off, armed, covered };
std::string_view awayModeStateText(AwayModeState state);
std::optional<AwayModeState> awayModeStateFromText(std::string_view text);

// Away mode as the windows show it.
struct HostAwayReadout {
    enum class Phase { off, armed, covered, locking, lockFailed };
    using Date = std::chrono::system_clock::time_point;
    bool available = false;
    bool enabled = false;
    Phase phase = Phase::off;
    std::optional<AwayUnavailableReason> unavailable;
    std::optional<Date> coversAt;
    std::optional<Date> batteryEndsAt;
    bool lowPowerMode = false;
    bool operator==(const HostAwayReadout&) const = default;
};

// Which cover windows the host has excluded from capture.
struct AwayExclusionReceipt {
    std::set<std::uint32_t> windowIDs;
    std::uint64_t captureAttempt = 0;
    bool operator==(const AwayExclusionReceipt&) const = default;
};
struct AwayExclusionState {
    std::uint64_t generation = 0;
    std::optional<AwayExclusionReceipt> receipt;
    bool operator==(const AwayExclusionState&) const = default;
};

struct AwayModeMachine {
    AwayPhase phase = AwayPhase::off();
    AwayConditions conditions;
    double lastLocalInputAt = 0;
    double lastPhoneAt = 0;
    std::optional<double> onBatterySince;
    std::optional<double> lockRequestedAt;
    bool lockCovers = false;
    bool operator==(const AwayModeMachine&) const = default;

    std::optional<AwayEffect> update(const AwayConditions& c, double now);
    std::optional<AwayEffect> tick(double now);
    std::optional<AwayEffect> localInput(double now);
    std::optional<AwayEffect> end(AwayEndReason reason, double now);
    void coverNow(double now);
    std::optional<AwayEffect> turnOff(double now);

    static std::optional<AwayUnavailableReason> unavailableReason(const AwayConditions& c);

    AwayModeState wireState() const;
    bool wantsCover() const;
    bool holdsDisplayAwake() const;
    HostAwayReadout::Phase readoutPhase() const;

private:
    std::optional<AwayEffect> startLock(AwayEndReason reason, double now, std::optional<bool> covers = std::nullopt);
    bool armed() const {
        return phase.kind == AwayPhase::Case::armedPresent || phase.kind == AwayPhase::Case::armedCovered;
    }
    void goOff() {
        phase = AwayPhase::off();
        lockCovers = false;
    }
};

}  // namespace morlane
