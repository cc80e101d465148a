#include <gtest/gtest.h>

#include <sstream>

#include "tools/devtool/DiagnosticsCommand.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(DiagnosticsCommand, SanitizesLineByLine) {
    std::istringstream in("peer 192.168.1.20:8443 joined\nplain words\n\nmail bob@example.org");
    std::ostringstream out;
    std::ostringstream err;
    char command[] = "diagnostics";
    char sanitize[] = "sanitize";
    char* argv[] = {command, sanitize};
    EXPECT_EQ(runDiagnosticsCommand(2, argv, in, out, err), 0);
    EXPECT_EQ(out.str(), "peer [ip] joined\nplain words\n\nmail [email]\n");
    EXPECT_TRUE(err.str().empty());
}

TEST(DiagnosticsCommand, UnknownSubcommandIsAUsageError) {
    std::istringstream in("x");
    std::ostringstream out;
    std::ostringstream err;
    char command[] = "diagnostics";
    char other[] = "scrub";
    char* argv[] = {command, other};
    EXPECT_EQ(runDiagnosticsCommand(2, argv, in, out, err), 2);
    EXPECT_EQ(runDiagnosticsCommand(1, argv, in, out, err), 2);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
}

}  // namespace
