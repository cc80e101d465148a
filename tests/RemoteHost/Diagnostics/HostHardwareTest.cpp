/*
 * Checks how product name and os-release text become a model and a system version, with "?" when
 * nothing usable is left. The parsers get fixed text; the real lookups at the end of each test
 * depend on the machine, so they must just not be empty.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Diagnostics/HostHardware.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(HostHardware, ModelFromTheProductName) {
    EXPECT_EQ(HostHardware::modelFromProductName("ThinkPad X1 Carbon Gen 11\n"), "ThinkPad X1 Carbon Gen 11");
    EXPECT_EQ(HostHardware::modelFromProductName("  \n"), "?");
    EXPECT_EQ(HostHardware::modelFromProductName(""), "?");
    // The literal is split so that the 1 is not read as part of the hex escape. The invalid byte
    // becomes U+FFFD.
    EXPECT_EQ(HostHardware::modelFromProductName("Box\xff" "1\n"), "Box\uFFFD" "1");
    EXPECT_FALSE(HostHardware::model().empty());
}

TEST(HostHardware, OsVersionFromOsRelease) {
    EXPECT_EQ(HostHardware::osVersionFromOsRelease("NAME=\"Debian GNU/Linux\"\n"
                                                   "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n"
                                                   "VERSION_ID=\"13\"\n"),
              "Debian GNU/Linux 13 (trixie)");
    // Without PRETTY_NAME, the name and version are joined by a space.
    EXPECT_EQ(HostHardware::osVersionFromOsRelease("# comment\nNAME=Fedora\nVERSION='40 (Workstation)'\n"),
              "Fedora 40 (Workstation)");
    EXPECT_EQ(HostHardware::osVersionFromOsRelease("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
    EXPECT_EQ(HostHardware::osVersionFromOsRelease(""), "?");
    EXPECT_FALSE(HostHardware::osVersion().empty());
}

}  // namespace
