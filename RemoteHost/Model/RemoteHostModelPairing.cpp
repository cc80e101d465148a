#include "Foundation/LaunchTrace.hpp"
#include "Foundation/Text.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {
// Password managers' convention for a secret on the clipboard; history keepers skip it.
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
}  // namespace

void RemoteHostModel::beginPairing() {
    if (pendingRemovalBlocks()) return;
    const auto& invitation = connection_->invitation();
    const auto address = HostPreferences::resolveServiceAddress(
        preferences_.serviceAddress(), invitation ? std::optional<std::string>(invitation->server) : std::nullopt,
        env_.bundledServiceAddress);
    if (!address) {
        changed();
        return;
    }
    if (env_.services.browser->running()) {
        detail_ = kBrowserBlocksPairing;
        pairingRefusal_ = kBrowserBlocksPairing;
        changed();
        return;
    }
    pairingRefusal_.reset();
    const auto display = canPair() ? validatedSelectedDisplay() : std::nullopt;
    if (!display) {
        detail_ = "Morlane needs screen access and a display to share before pairing.";
        changed();
        return;
    }
    releaseRemoteInput(true);
    std::string name = env_.computerName ? env_.computerName().value_or("") : std::string();
    if (name.empty()) name = "My computer";
    try {
        const PairInvitation created = connection_->createPair(*address, name);
        env_.defaults.set(HostPreferences::serviceAddressKey, *address);
        localPairRemovalMessage_.reset();
        pairingCode_ = created.pairingCode();
        markLaunchStep("pairing code made");
        pairingExpires_ = created.expires;
        pairingExpired_ = false;
        // The copied secret of the code this one replaces leaves the clipboard with it.
        clearOwnClipboardCode();
    } catch (const RemoteError& error) {
        detail_ = error.errorDescription();
        changed();
        return;
    } catch (const std::exception& error) {
        detail_ = error.what();
        changed();
        return;
    }
    cancelTimedPause();
    setWantsSharing(true);
    autoStart_.suppressed = false;
    setActive(false);
    start(*display);
    changed();
}

void RemoteHostModel::requestPairing() {
    if (pendingRemovalBlocks()) return;
    pairingRequested_ = true;
    clearDeferredPairing();
    changed();
}

void RemoteHostModel::clearDeferredPairing() {
    if (!pairingDeferred_) return;
    pairingDeferred_ = false;
    env_.defaults.set("setupPairingDeferred", false);
    changed();
}

void RemoteHostModel::setServiceAddress(const std::string& address) {
    if (pendingRemovalBlocks()) return;
    const std::string trimmed = text::trimmingWhitespace(address);
    if (!PairInvitation::validServer(trimmed)) return;
    env_.defaults.set(HostPreferences::serviceAddressKey, trimmed);
    changed();
    beginPairing();
}

// The code carries the pairing secret: it goes on the clipboard marked as a secret and as
// transient, so clipboard history keepers and sync leave it alone, and it is taken off again
// when it expires, when pairing ends or when a new code replaces it, unless something else was
// copied since.
void RemoteHostModel::copyPairingCode() {
    if (pairingCode_.empty() || !env_.pasteboard) return;
    std::vector<PasteboardItem> items;
    for (const char* type : SystemHostPasteboard::plainTextTypes) items.push_back({type, toBytes(pairingCode_)});
    items.push_back({kPasswordManagerHint, toBytes("secret")});
    items.push_back({"org.nspasteboard.ConcealedType", {}});
    items.push_back({"org.nspasteboard.TransientType", {}});
    items.push_back({SystemHostPasteboard::sourceMarker, toBytes(SystemHostPasteboard::bundleIdentifier)});
    if (env_.pasteboard->write(std::move(items))) {
        clipboardCodeChangeCount_ = env_.pasteboard->changeCount();
    } else {
        clipboardCodeChangeCount_.reset();
    }
}

void RemoteHostModel::clearOwnClipboardCode() {
    if (!clipboardCodeChangeCount_ || !env_.pasteboard) return;
    const std::int64_t ours = *clipboardCodeChangeCount_;
    clipboardCodeChangeCount_.reset();
    if (env_.pasteboard->changeCount() != ours) return;
    std::vector<PasteboardItem> empty;
    for (const char* type : SystemHostPasteboard::plainTextTypes) empty.push_back({type, {}});
    env_.pasteboard->write(std::move(empty));
}

void RemoteHostModel::markPairingExpired() {
    pairingExpired_ = true;
    clearOwnClipboardCode();
    changed();
}

void RemoteHostModel::declinePhone() {
    // The coordinator tells a phone that waits for approval when it holds the enrollment keys,
    // and fails the attempt in every case.
    connection_->decline();
    connection_->fail("Pairing was declined on the computer. Create a fresh code.");
    markPairingExpired();
}

void RemoteHostModel::approvePhone() {
    if (connection_->awaitingApproval()) connection_->approve();
}

void RemoteHostModel::clearPairingCode() {
    // Pairing ended (paired, stopped, forgotten): a copied code still on the clipboard goes too.
    clearOwnClipboardCode();
    pairingCode_.clear();
    pairingExpires_.reset();
    pairingExpired_ = false;
    changed();
}

void RemoteHostModel::revoke() {
    if (pendingRemovalBlocks()) return;
    localPairRemovalMessage_.reset();
    cancelTimedPause();
    setWantsSharing(false);
    if (!env_.services.browser->running()) stop();
    const bool gone = connection_->revoke(std::nullopt);
    localPairRemovalMessage_ = gone ? "Phone pairing removed from this computer."
                                    : "Couldn’t confirm removal. Phone sharing is off. Unlock this computer and retry Remove.";
    clearPairingCode();
    pairingRequested_ = false;
    changed();
}

void RemoteHostModel::loadPendingServerRemoval() {
    std::optional<PendingHostRoomRemoval> record;
    try {
        record = env_.serverRemovalStore->read<PendingHostRoomRemoval>();
    } catch (const std::exception&) {
        // An unreadable record (a keyring still locked at login, say) keeps sharing off for now
        // without rewriting the stored wish: the next good read brings it back.
        serverRemovalReadFailed_ = true;
        serverRemovalPending_ = true;
        wantsSharing_ = false;
        serverRemovalMessage_ = "Couldn’t read the saved room removal. Unlock this computer and retry; sharing stays off.";
        changed();
        return;
    }
    const bool wasUnreadable = serverRemovalReadFailed_;
    pendingServerRemoval_ = record;
    serverRemovalReadFailed_ = false;
    serverRemovalPending_ = record.has_value();
    if (record) {
        setWantsSharing(false);
        serverRemovalMessage_ = record->serverConfirmed ? "Server removal was confirmed. Retry to finish local pairing cleanup."
                                                        : "Room removal is pending. Sharing is off; retry from Server Data.";
    } else if (wasUnreadable) {
        wantsSharing_ = env_.defaults.boolValue("sharingEnabled").value_or(false) && !captureScopeNeedsSelection_;
        serverRemovalMessage_.reset();
        later([](RemoteHostModel& self) { self.reconcileSharing(); });
    }
    changed();
}

}  // namespace morlane
