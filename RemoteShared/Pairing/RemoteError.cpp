/*
 * Turns an error case into its two strings: the text for the user and the short code name for
 * logs. Both come from a switch over Kind and return static storage, so callers may hold on to the
 * result without copying it. what() takes its C string from errorDescription, so the two give the
 * same text.
 */
#include "RemoteShared/Pairing/RemoteError.hpp"

#include "Foundation/PlatformWords.hpp"

namespace morlane {

// The texts are built together on the first call, whichever case is asked for, and later calls
// only pick one. The language makes concurrent first calls wait for a single initialisation.
const std::string& RemoteError::errorDescription() const noexcept {
    // One fixed text per case; the keychain status never enters the text.
    static const std::string keychainText =
        platformText("Device trust could not be saved in Keychain. Unlock this device and try again.");
    static const std::string invalidPairingText =
        platformText("The pairing code is invalid or expired. Open Pair Phone on your Mac.");
    static const std::string pairingUpgradeRequiredText =
        platformText("Update Morlane on both your Mac and phone, then create a fresh pairing code.");
    static const std::string localPairingRefreshRequiredText = platformText(
        "Local network only requires a fresh owner-approved QR code from your Mac. Connect normally or re-pair to "
        "enable it.");
    static const std::string randomText = "Secure pairing could not be created. Try again.";
    static const std::string invalidMessageText =
        platformText("The connection could not be authenticated. Pair again on your Mac.");
    static const std::string staleText = "An old session message was rejected. Reconnect to continue.";
    static const std::string backpressureText = "The connection is too busy. Control has been paused.";

    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a Kind added without a text.
    switch (kind_) {
    case Kind::keychain: return keychainText;
    case Kind::invalidPairing: return invalidPairingText;
    case Kind::pairingUpgradeRequired: return pairingUpgradeRequiredText;
    case Kind::localPairingRefreshRequired: return localPairingRefreshRequiredText;
    case Kind::random: return randomText;
    case Kind::invalidMessage: return invalidMessageText;
    case Kind::stale: return staleText;
    case Kind::backpressure: return backpressureText;
    }
    // Reached only if kind_ holds a value outside the enumeration. A reference must still be
    // returned, so the general authentication text stands in.
    return invalidMessageText;
}

const char* RemoteError::name(Kind kind) noexcept {
    switch (kind) {
    case Kind::keychain: return "keychain";
    case Kind::invalidPairing: return "invalidPairing";
    case Kind::pairingUpgradeRequired: return "pairingUpgradeRequired";
    case Kind::localPairingRefreshRequired: return "localPairingRefreshRequired";
    case Kind::random: return "random";
    case Kind::invalidMessage: return "invalidMessage";
    case Kind::stale: return "stale";
    case Kind::backpressure: return "backpressure";
    }
    return "unknown";
}

}  // namespace morlane
