/*
 * Pins the user-visible text, the name and the status of the pairing errors. Errors are made
 * through the factory functions of RemoteError and read back through errorDescription(), what(),
 * kind() and status(). The texts are compared character for character, so rewording one means
 * changing the table as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace MORLANE_FILE_NAMESPACE {

using morlane::RemoteError;

TEST(RemoteError, EveryCaseShowsItsFixedText) {
    struct Case {
        RemoteError error;
        const char* name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {RemoteError::keychain(-25300), "keychain",
         "Device trust could not be saved in the keyring. Unlock this device and try again."},
        {RemoteError::invalidPairing(), "invalidPairing",
         "The pairing code is invalid or expired. Open Pair Phone on your computer."},
        {RemoteError::pairingUpgradeRequired(), "pairingUpgradeRequired",
         "Update Morlane on both your computer and phone, then create a fresh pairing code."},
        {RemoteError::localPairingRefreshRequired(), "localPairingRefreshRequired",
         "Local network only requires a fresh owner-approved QR code from your computer. Connect normally or re-pair to "
         "enable it."},
        {RemoteError::random(), "random", "Secure pairing could not be created. Try again."},
        {RemoteError::invalidMessage(), "invalidMessage",
         "The connection could not be authenticated. Pair again on your computer."},
        {RemoteError::stale(), "stale", "An old session message was rejected. Reconnect to continue."},
        {RemoteError::backpressure(), "backpressure", "The connection is too busy. Control has been paused."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text) << c.name;
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(c.error.what(), c.text) << c.name;
        EXPECT_STREQ(RemoteError::name(c.error.kind()), c.name);
    }
}

// The status code stays available to code through status() but must not leak into the text shown
// to people.
TEST(RemoteError, KeychainTextIsTheSameForEveryStatus) {
    const auto locked = RemoteError::keychain(-25244);
    const auto zero = RemoteError::keychain(0);
    EXPECT_EQ(locked.errorDescription(), zero.errorDescription());
    EXPECT_EQ(locked.status(), -25244);
    EXPECT_EQ(zero.status(), 0);
    EXPECT_EQ(locked.errorDescription().find("25244"), std::string::npos);
    // An error made without a status reports 0, the same as keychain(0), so only the kind tells
    // them apart.
    EXPECT_EQ(RemoteError::stale().status(), 0);
}

// The handler names the base class, so the text must arrive through the virtual what().
TEST(RemoteError, IsThrownAndCaughtByValue) {
    try {
        throw RemoteError::stale();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "An old session message was rejected. Reconnect to continue.");
    }
}

}  // namespace
