/*
 * Checks how os-release text becomes an OsVersion, first with fixed texts and then by comparing
 * this machine's file with what a shell gets by sourcing it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Platform/Session/HostFacts.hpp"
#include "Support/CommandSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(HostFacts, OsReleaseValuesFollowTheFilesQuoting) {
    struct Case {
        const char* text;
        OsVersion expected;
    };
    // The name shown is PRETTY_NAME, else NAME, else "Linux". The number is the leading part of
    // VERSION_ID: "22.04" gives 22, while "rolling" gives none but is kept as text. Inside double
    // quotes a backslash before a quote or a dollar sign is dropped.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         {"Debian GNU/Linux 12 (bookworm)", "12", 12}},
        {"# comment\nNAME=Fedora\nVERSION_ID=39\nPRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n",
         {"Fedora Linux 39 (Workstation Edition)", "39", 39}},
        {"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\n", {"Ubuntu 22.04.3 LTS", "22.04", 22}},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", {"Say \"hi\" $HOME", "", std::nullopt}},
        {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", {"Arch Linux", "", std::nullopt}},
        {"VERSION_ID=rolling\n", {"Linux", "rolling", std::nullopt}},
        {"", {"Linux", "", std::nullopt}},
    };
    const auto file = std::filesystem::temp_directory_path() / ("morlane-os-release-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Opening truncates the text of the previous case, and the temporary closes before the
        // file is read.
        std::ofstream(file) << c.text;
        EXPECT_EQ(readOsVersion(file), c.expected);
    }
    std::filesystem::remove(file);
}

TEST(HostFacts, ThisMachinesOsReleaseReadsAsTheShellReadsIt) {
    // Two values joined by one line break and none at the end, the same form as the string built
    // below.
    const auto shell = testing::commandOutput(
        "f=/etc/os-release; [ -r $f ] || f=/usr/lib/os-release; . $f; printf '%s\\n%s' \"$PRETTY_NAME\" \"$VERSION_ID\"");
    if (!shell) GTEST_SKIP() << "no os-release";
    const auto version = readOsVersion();
    EXPECT_EQ(version.prettyName + "\n" + version.versionId, *shell);
}

}  // namespace
}  // namespace morlane
