// The installed layout and the package, checked from outside: cmake --install into a fresh
// prefix, the programs run from there, desktop-file-validate, jq and dpkg-deb.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <string>

#include "Support/CommandSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

// Both tests start from this build tree, one through cmake --install and one through its
// CPackConfig.cmake. It is joined into shell commands unquoted, so its path must hold no spaces.
const std::string kBuild = MORLANE_BINARY_DIR;

// Needs jq, desktop-file-validate, identify and man on the PATH: a missing tool fails its
// expectation, it does not skip the test.
TEST(HostInstall, ThePrefixHoldsTheProgramsTheirFilesAndAValidDesktopEntry) {
    // Removed with everything in it when the test returns, also after a failed ASSERT.
    QTemporaryDir folder;
    const std::string prefix = folder.filePath("prefix").toStdString();
    int status = 0;
    testing::runCommand("cmake --install " + kBuild + " --prefix " + prefix + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    // Paths are relative to the prefix. EXPECT rather than ASSERT lets one run name every missing
    // file.
    for (const char* file : {"bin/morlane", "bin/morlane-watchdog", "share/morlane/Info.json", "share/morlane/ThirdPartyNotices.txt",
                             "share/morlane/fonts/DotoBlack.ttf", "share/morlane/fonts/InstrumentSerif-Italic.ttf",
                             "share/morlane/agent-hooks/morlane-notify", "share/morlane/systemd/morlane-watchdog.service",
                             "share/applications/com.tavrel.Quillbox.RemoteHost.desktop",
                             "share/icons/hicolor/256x256/apps/com.tavrel.Quillbox.RemoteHost.png",
                             "share/man/man1/morlane.1", "share/man/man1/morlane-watchdog.1"}) {
        EXPECT_TRUE(fs::exists(fs::path(prefix) / file)) << file;
    }
    // With -r jq prints the bare string without its JSON quotes, then a newline.
    EXPECT_EQ(testing::runCommand("jq -r .identifier " + prefix + "/share/morlane/Info.json"), "com.tavrel.Quillbox.RemoteHost\n");
    EXPECT_EQ(testing::runCommand(prefix + "/bin/morlane --version"), "morlane " MORLANE_VERSION "\n");
    testing::runCommand("desktop-file-validate " + prefix + "/share/applications/com.tavrel.Quillbox.RemoteHost.desktop", &status);
    EXPECT_EQ(status, 0);
    // This format ends without a newline, so the expected text has none either, unlike the rows
    // above.
    EXPECT_EQ(testing::runCommand("identify -format '%w %h' " + prefix +
                                  "/share/icons/hicolor/256x256/apps/com.tavrel.Quillbox.RemoteHost.png"),
              "256 256");
    // The manual page renders and names every option the program's usage names.
    const std::string page = testing::runCommand("MANWIDTH=200 man -l " + prefix + "/share/man/man1/morlane.1 2>&1");
    const std::string usage = testing::runCommand(prefix + "/bin/morlane --help");
    // Steps through the usage from one "--" to the next; at + 2 moves past the dashes just found.
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        // In "[--version]" the option starts at 1 and the bracket is at 10, so 9 characters are
        // taken: "--version". With no delimiter left, substr stops at the end of the text.
        const std::string option = usage.substr(at, usage.find_first_of(" ]\n", at) - at);
        EXPECT_NE(page.find(option), std::string::npos) << option << " is not in the manual page:\n" << page;
    }
    EXPECT_NE(testing::runCommand("MANWIDTH=200 man -l " + prefix + "/share/man/man1/morlane-watchdog.1 2>&1").find("watchdog.json"),
              std::string::npos);
    // A wrong option is refused with the usage.
    testing::runCommand(prefix + "/bin/morlane --bogus 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST(HostInstall, TheDebianPackageCarriesTheLayoutAndItsRuntimeDependencies) {
    // This tool derives library dependencies from linked binaries. Asking for it first gives a
    // plain message instead of a puzzling failure at Depends below.
    ASSERT_EQ(testing::runCommand("command -v dpkg-shlibdeps >/dev/null && echo y"), "y\n") << "dpkg-dev is missing";
    QTemporaryDir folder;
    const std::string out = folder.path().toStdString();
    int status = 0;
    testing::runCommand("cpack -G DEB --config " + kBuild + "/CPackConfig.cmake -B " + out + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    // The glob spares the test the rest of the file name. Without a match the output is empty,
    // which the next line catches.
    const std::string deb = testing::runCommand("ls " + out + "/morlane_*.deb 2>/dev/null | head -1");
    ASSERT_FALSE(deb.empty());
    // Drops the newline that ends the line from head; the check above keeps size() - 1 from
    // wrapping.
    const std::string path = deb.substr(0, deb.size() - 1);
    const std::string contents = testing::runCommand("dpkg-deb -c " + path);
    // dpkg-deb lists members with a leading "./", and the package installs under /usr.
    for (const char* file : {"./usr/bin/morlane", "./usr/bin/morlane-watchdog", "./usr/share/morlane/Info.json",
                             "./usr/share/applications/com.tavrel.Quillbox.RemoteHost.desktop",
                             "./usr/share/man/man1/morlane.1"}) {
        EXPECT_NE(contents.find(file), std::string::npos) << file;
    }
    const std::string depends = testing::runCommand("dpkg-deb -f " + path + " Depends");
    // These are searched as parts of names, so "libx264-" matches whatever number follows it, and
    // "libssl3" also matches "libssl3t64".
    for (const char* package : {"libqt6widgets6", "libssl3", "libx264-", "libsecret-1-0", "libavahi-client3"}) {
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    }
}

}  // namespace
}  // namespace morlane
