// morlane-devtool agent-bridge as a process, reached by the hook script the build stages beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "JsonLineProcess.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A hook event travels from the script's standard input to the bridge, whose fixed answer comes
// back as the script's output while the bridge prints the alert as a JSON line; the test checks
// both ends.
TEST(AgentBridgeCommandE2E, TheStagedScriptReachesTheBridge) {
    testing::TemporaryFolder tmp;
    const auto folder = tmp.path() / "Morlane";
    testsupport::JsonLineProcess bridge("tools/devtool/morlane-devtool",
                                        {"agent-bridge", "--folder", folder.string(), "--answer", "no_phone"});
    ASSERT_TRUE(bridge.waitFor("listening")) << bridge.transcript();

    // The test never creates this folder itself, so the copy relies on the bridge having made it
    // by the time it reports listening.
    const auto script = folder / "morlane-notify";
    std::filesystem::copy_file(MORLANE_BINARY_DIR "/tools/devtool/share/morlane/agent-hooks/morlane-notify", script);
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    int status = -1;
    // Merging standard error into the output makes any stray diagnostic fail the exact match.
    EXPECT_EQ(testing::runCommand("echo '{\"session_id\":\"abc\"}' | '" + script.string() + "' --agent claude-code 2>&1",
                                  &status),
              "{\"state\":\"no_phone\"}\n");
    EXPECT_EQ(status, 0);

    const auto line = bridge.waitFor("agentAlert");
    ASSERT_TRUE(line) << bridge.transcript();
    const Json& alert = (*line)["agentAlert"];
    EXPECT_EQ(alert["kind"], "claude_code");
    EXPECT_EQ(alert["event"], "needs_user");
    EXPECT_TRUE(std::regex_match(alert["id"].get<std::string>(), std::regex("h_[0-9a-f]{12}")));
    // The expected hash is the first 16 hex digits of SHA-256 of "abc", ba7816bf8f01cfea; printf
    // adds no newline, which would change the digest, while cut ends its line with one, hence the
    // appended "\n".
    EXPECT_EQ((*line)["sessionHash"].get<std::string>() + "\n",
              testing::commandOutput("printf abc | sha256sum | cut -c1-16"));
    bridge.terminate();
    bridge.waitForExit();
}

}  // namespace
}  // namespace morlane
