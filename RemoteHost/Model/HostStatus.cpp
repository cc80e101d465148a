/*
 * Reduces the host's many flags to one status and gives statuses, setup steps and pairing states
 * their text. resolveHostStatus() is a ladder in which the first matching condition wins, so the
 * order of its tests is the priority. title() gives the sentence a person reads, while rawValue()
 * and the name() functions give identifiers spelled like the enumerators. These functions keep no
 * state.
 */
#include "RemoteHost/Model/HostStatus.hpp"

namespace morlane {

HostStatus resolveHostStatus(const HostStatusInputs& in) {
    // A live connection outranks everything, even a missing permission. `controlling` is ignored
    // without one.
    if (in.connected) return in.controlling ? HostStatus::controlling : HostStatus::viewing;
    // Tested before the permission, so a phone waiting for an answer is not hidden behind a
    // missing grant.
    if (in.awaitingApproval) return HostStatus::approvalRequested;
    // Every value other than granted stops here, so the tests below can take the grant as given.
    if (in.screenRecording != HostPermissionStatus::granted) return HostStatus::needsScreenRecording;
    if (in.pairingInProgress) return HostStatus::pairing;
    // A pending approval is shown only to an owner who has a paired phone and wants to share;
    // otherwise the more basic obstacle is named.
    if (in.captureApprovalPending) {
        if (!in.phonePaired) return HostStatus::needsPhone;
        return in.wantsSharing ? HostStatus::captureNeedsApproval : HostStatus::paused;
    }
    if (!in.phonePaired) return HostStatus::needsPhone;
    if (!in.wantsSharing) return HostStatus::paused;
    if (in.active) {
        // Registration wins over `reconnecting`: with both set the result is ready.
        if (in.hostRegistered) return HostStatus::ready;
        return in.reconnecting ? HostStatus::reconnecting : HostStatus::starting;
    }
    // Reached only while sharing is wanted but not active.
    if (in.autoStartSuppressed) return HostStatus::unavailable;
    // A denied permission is covered above; only a list that could not be read is trouble.
    if (in.displayRefresh == HostDisplayRefreshStatus::unavailable ||
        in.displayRefresh == HostDisplayRefreshStatus::failed)
        return HostStatus::unavailable;
    return HostStatus::starting;
}

std::string_view title(HostStatus status) {
    // Without a default case, a compiler that checks enum switches can point out a status added
    // later but not handled here.
    switch (status) {
        case HostStatus::needsScreenRecording: return "Needs Screen Recording";
        case HostStatus::captureNeedsApproval: return "Screen recording needs approval on this computer";
        case HostStatus::needsPhone: return "No phone paired";
        case HostStatus::pairing: return "Waiting for your phone to scan";
        case HostStatus::approvalRequested: return "A phone wants to connect";
        case HostStatus::starting: return "Getting ready…";
        case HostStatus::reconnecting: return "Reconnecting to Morlane service…";
        case HostStatus::ready: return "Ready";
        case HostStatus::paused: return "Sharing is off";
        case HostStatus::unavailable: return "Sharing needs attention";
        case HostStatus::viewing: return "Your phone is viewing this computer";
        case HostStatus::controlling: return "Your phone is controlling this computer";
    }
    return "";
}

std::string_view rawValue(HostStatus status) {
    switch (status) {
        case HostStatus::needsScreenRecording: return "needsScreenRecording";
        case HostStatus::captureNeedsApproval: return "captureNeedsApproval";
        case HostStatus::needsPhone: return "needsPhone";
        case HostStatus::pairing: return "pairing";
        case HostStatus::approvalRequested: return "approvalRequested";
        case HostStatus::starting: return "starting";
        case HostStatus::reconnecting: return "reconnecting";
        case HostStatus::ready: return "ready";
        case HostStatus::paused: return "paused";
        case HostStatus::unavailable: return "unavailable";
        case HostStatus::viewing: return "viewing";
        case HostStatus::controlling: return "controlling";
    }
    return "";
}

std::optional<HostSetupStep> hostSetupStep(int raw) {
    // Both ends are valid: 0 and the value of `done` pass, -1 and the value after `done` give
    // none. The cast relies on `done` being the highest step and on there being no gaps below it.
    if (raw < 0 || raw > rawValue(HostSetupStep::done)) return std::nullopt;
    return static_cast<HostSetupStep>(raw);
}

std::string_view name(HostSetupStep step) {
    switch (step) {
        case HostSetupStep::screenRecording: return "screenRecording";
        case HostSetupStep::accessibility: return "accessibility";
        case HostSetupStep::pairPhone: return "pairPhone";
        case HostSetupStep::done: return "done";
    }
    return "";
}

std::string_view name(HostPairingState::Kind kind) {
    using K = HostPairingState::Kind;
    switch (kind) {
        case K::showingCode: return "showingCode";
        case K::idle: return "idle";
        case K::needsService: return "needsService";
        case K::expired: return "expired";
        case K::confirmReplace: return "confirmReplace";
        case K::awaitingApproval: return "awaitingApproval";
    }
    return "";
}

}  // namespace morlane
