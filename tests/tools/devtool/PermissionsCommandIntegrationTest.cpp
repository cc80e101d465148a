/*
 * Runs the permissions command against private X servers and checks the facts it prints, one JSON
 * object per line. Each test starts a server, runs the command on that display with a chosen
 * session type, and picks facts out of the output by name. Without Xvfb the tests are skipped.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool permissions` on Xvfb servers that lack one extension each: xdpyinfo, not our
// own code, confirms the extension is missing, and the fact that needs it is denied with a reason
// naming it while the other fact stays granted.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::devtool;

// Returns the first fact line with this name, or a null Json when there is none, so callers check
// for null before they read its fields.
Json fact(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const Json j = parseJson(line);
        if (j.value("event", "") == "fact" && j.value("name", "") == name) return j;
    }
    return nullptr;
}

TEST(PermissionsCommand, AMissingExtensionDeniesItsFactWithAReason) {
    struct Case {
        const char* extension;
        const char* denied;
        const char* kept;
        const char* named;
    };
    const Case cases[] = {
        {"DAMAGE", "screenRecording", "accessibility", "DAMAGE"},
        {"XTEST", "accessibility", "screenRecording", "XTEST"},
        {"RANDR", "screenRecording", "accessibility", "RANDR"},
    };
    for (const auto& c : cases) {
        testing::PrivateXServer x(640, 480, {"-extension", c.extension});
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        const std::string extensions = x.run("xdpyinfo -queryExtensions | sed -n '/number of extensions/,/default screen/p'");
        // An empty listing would let the search below pass without proving anything.
        ASSERT_FALSE(extensions.empty());
        // The spaces around the name make it match a whole entry of the listing, not part of a
        // longer extension name.
        EXPECT_EQ(extensions.find(std::string(" ") + c.extension + "  "), std::string::npos) << extensions;

        int status = -1;
        const std::string output = x.run("XDG_SESSION_TYPE=x11 " + devtool() + " permissions --display " + x.display(), &status);
        EXPECT_EQ(status, 0) << output;
        const Json denied = fact(output, c.denied);
        const Json kept = fact(output, c.kept);
        ASSERT_FALSE(denied.is_null()) << output;
        ASSERT_FALSE(kept.is_null()) << output;
        EXPECT_EQ(denied["status"], "denied") << c.extension;
        EXPECT_NE(denied["reason"].get<std::string>().find(c.named), std::string::npos) << denied.dump();
        EXPECT_EQ(kept["status"], "granted") << output;
    }
}

// Here the server keeps its extensions and only the session type differs, so the denial must come
// from XDG_SESSION_TYPE; accessibility stays granted.
TEST(PermissionsCommand, AWaylandSessionDeniesScreenRecording) {
    testing::PrivateXServer x(640, 480);
    if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
    const std::string output = x.run("XDG_SESSION_TYPE=wayland " + devtool() + " permissions --display " + x.display());
    const Json screen = fact(output, "screenRecording");
    ASSERT_FALSE(screen.is_null()) << output;
    EXPECT_EQ(screen["status"], "denied");
    EXPECT_NE(screen["reason"].get<std::string>().find("Wayland"), std::string::npos);
    EXPECT_EQ(fact(output, "accessibility")["status"], "granted");
}

}  // namespace
}  // namespace morlane
