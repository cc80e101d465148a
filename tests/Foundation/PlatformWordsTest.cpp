/*
 * Checks the rewriting of interface text that names Mac features into words that fit a Linux
 * desktop. A table pairs each input with its expected output and runs every pair through
 * platformText, once and then twice. The variant for C strings is checked separately, because the
 * pointer it returns matters as well as the text.
 */
#include <gtest/gtest.h>

#include "Foundation/PlatformWords.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(PlatformWords, NamesThisPlatformAndLeavesOtherWordsAlone) {
    // The replacement depends on the words around a term, not on the term alone. macOS by itself
    // becomes Linux, but "a macOS update" becomes "a system update" and "If macOS asks" becomes
    // "If the desktop asks". Capitals follow the position: Mac at the start of a sentence gives
    // Computer, elsewhere computer. A change to one entry can therefore affect longer phrases that
    // contain the same words.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Pair with your Mac to get started", "Pair with your computer to get started"},
        {"Selected Mac changed. Choose the Mac to forget again.",
         "Selected computer changed. Choose the computer to forget again."},
        {"Mac public thermal state (0\u20133)", "Computer public thermal state (0\u20133)"},
        {"This Mac stays covered. Unlock it at the Mac to continue",
         "This computer stays covered. Unlock it at the computer to continue"},
        {"Removal needs this Mac's saved verification.", "Removal needs this computer's saved verification."},
        {"Device trust could not be saved in Keychain. Unlock", "Device trust could not be saved in the keyring. Unlock"},
        {"Turned off by a macOS update", "Turned off by a system update"},
        {"macOS", "Linux"},
        {"If macOS asks whether it may", "If the desktop asks whether it may"},
        {"macOS was updated and turned off Screen & System Audio Recording and Device Control and Data Access.",
         "The system was updated and turned off Screen Recording and Accessibility."},
        {"No prompt? In Screen & System Audio Recording, switch it on.",
         "No prompt? In the desktop’s screen sharing settings, switch it on."},
        {"Needs approval in System Settings. System Settings, then Login Items.",
         "Needs approval in the desktop’s settings. The desktop’s settings, then startup applications."},
        {"Open Login Items in System Settings", "Open startup applications in the desktop’s settings"},
        {"first. macOS may show a notification that a login item was added. Change it later in System Settings.",
         "first. Morlane adds itself to your desktop’s startup applications. Change it later in the desktop’s settings."},
        {"Skipped for now · pair from the menu bar", "Skipped for now · pair from the tray"},
        {"Windows on other Spaces may stay smaller.", "Windows on other workspaces may stay smaller."},
        {"Morlane never unlocks FileVault.", "Morlane never unlocks disk encryption."},
        {"Hidden; open it from Applications to get here", "Hidden; open it from your applications menu to get here"},
        {"Allow in System Settings…", "Allow in the desktop’s settings…"},
        // Not words of the table: type names, wire words and longer words keep their letters.
        {"MacVitals lockMac Macintosh iMac mac-system-output", "MacVitals lockMac Macintosh iMac mac-system-output"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platformText(c.text), c.shown) << c.text;
        // Text that was already rewritten must come through unchanged, so no replacement may
        // contain something that another rule would match again.
        EXPECT_EQ(platformText(platformText(c.text)), c.shown) << "twice: " << c.text;
    }
    const char* once = platformLiteral("This Mac is being used remotely");
    EXPECT_STREQ(once, "This computer is being used remotely");
    // Compares addresses, unlike EXPECT_STREQ above: a repeated call with equal text has to return
    // the very same pointer.
    EXPECT_EQ(platformLiteral("This Mac is being used remotely"), once);
}

}  // namespace
}  // namespace morlane
