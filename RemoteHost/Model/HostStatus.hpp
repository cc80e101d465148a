#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "RemoteHost/Model/HostPermissionState.hpp"

namespace morlane {

// The one word every window uses to say what the host is doing. Derived, never stored.
enum class HostStatus {
    needsScreenRecording,
    captureNeedsApproval,
    needsPhone,
    pairing,
    approvalRequested,
    starting,
    reconnecting,
    ready,
    paused,
    unavailable,
    viewing,
    controlling,
};

// The facts the status is derived from, gathered by the model from its own state and the
// session coordinator.
struct HostStatusInputs {
    HostPermissionStatus screenRecording = HostPermissionStatus::unchecked;
    bool phonePaired = false;
    bool pairingInProgress = false;
    bool wantsSharing = false;
    bool active = false;
    bool hostRegistered = false;
    bool reconnecting = false;
    bool connected = false;
    bool awaitingApproval = false;
    bool captureApprovalPending = false;
    bool controlling = false;
    bool autoStartSuppressed = false;
    HostDisplayRefreshStatus displayRefresh = HostDisplayRefreshStatus::notChecked;
    bool operator==(const HostStatusInputs&) const = default;
};

// The first rule that applies decides: a live session wins over everything, an approval request
// over a missing permission, a missing screen permission over pairing.
HostStatus resolveHostStatus(const HostStatusInputs& in);
// The one-line title shown for a status.
std::string_view title(HostStatus status);
// The status's name as a word ("needsPhone").
std::string_view rawValue(HostStatus status);

// Setup steps in their order; 0 to 3 are the only raw values.
constexpr int rawValue(HostSetupStep step) { return static_cast<int>(step); }
std::optional<HostSetupStep> hostSetupStep(int raw);
std::string_view name(HostSetupStep step);

// What the pairing panel shows. `code` and `expires` (wall seconds) belong to `showingCode`
// only; two states are equal when they are the same case and, showing a code, both the code and
// the expiry instant are equal.
struct HostPairingState {
    enum class Kind { showingCode, idle, needsService, expired, confirmReplace, awaitingApproval };
    Kind kind = Kind::idle;
    std::string code;
    double expires = 0;

    static HostPairingState showingCode(std::string code, double expires) {
        return {Kind::showingCode, std::move(code), expires};
    }
    static HostPairingState of(Kind kind) { return {kind, {}, 0}; }
    bool operator==(const HostPairingState&) const = default;
};
std::string_view name(HostPairingState::Kind kind);

}  // namespace morlane
