/*
 * Runs the devtool's input command on in-memory streams with a table of argument lists, checking
 * the exit status and which option the message names.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(InputCommandTest, OptionsAreCheckedBeforeTheDisplayIsOpened) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* names;  // what the message must name
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: morlane-devtool input"},
        {{"--bogus"}, 2, "--bogus"},
        {{"--display"}, 2, "--display"},
        {{"--scope", "window:"}, 2, "--scope"},
        {{"--scope", "window:12x"}, 2, "--scope"},
        {{"--scope", "screen"}, 2, "--scope"},
        {{"--display", ":0", "--scope"}, 2, "--scope"},
    };
    for (const auto& c : cases) {
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(devtool::input(c.args, in, out, err), c.status) << c.args.front();
        // Help is an ordinary result and goes to out with status 0; option errors go to err with
        // status 2. In the last case the display has its value, so the complaint must be about the
        // scope.
        const std::string& message = c.status == 0 ? out.str() : err.str();
        EXPECT_NE(message.find(c.names), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace morlane
