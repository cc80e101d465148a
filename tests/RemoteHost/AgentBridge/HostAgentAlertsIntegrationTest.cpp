// HostAgentAlertsService with its real bridge: alerts cross from the bridge's thread to the main
// executor (a Qt event loop here) and their answers go back to curl.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <fstream>
#include <future>

#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"
#include "AgentBridgeTestSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::quoted;

// Runs curl on another thread while the main executor's loop keeps turning.
std::string curlWhilePumping(const std::string& arguments) {
    // The service answers curl through the main executor, whose loop runs on this thread. Blocking
    // here would leave the request unanswered, so curl gets a thread of its own. -w puts a space
    // and the status code after the body, as in {"state":"disabled"} 503.
    auto answer = std::async(std::launch::async, [arguments] {
        return testing::runCommand("curl -s --max-time 20 -w ' %{http_code}' " + arguments);
    });
    // A wait of zero only asks whether curl has finished; the time is spent turning the loop, in
    // slices of up to 20 ms.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return answer.get();
}

TEST(HostAgentAlertsIntegration, AlertsCrossToTheMainExecutorAndBack) {
    testing::ensureApplication();
    testing::TemporaryFolder tmp;
    const auto folder = tmp.path() / "Morlane";
    const auto file = folder / "agent-bridge.json";
    QtMainExecutor main;
    MemoryDefaults defaults;
    defaults.set(HostAgentAlertsService::kPreferenceKey, true);
    HostAgentAlertsService alerts(main, defaults, folder);
    std::vector<std::string> log;
    std::vector<AgentAlertFrame> frames;
    alerts.record = [&](const std::string& line) { log.push_back(line); };
    alerts.hasPairedPhone = [] { return true; };
    alerts.isPhoneLive = [] { return true; };
    alerts.deliverToPhone = [&](const AgentAlertFrame& frame) {
        frames.push_back(frame);
        return true;
    };

    // The callbacks are set before this call, because alerts can come in as soon as the bridge
    // listens.
    alerts.startBridge();
    ASSERT_TRUE(alerts.listening());
    EXPECT_EQ(alerts.statusLine(0), "Listening on this computer only");
    // Reads the port and token from the file on each call. A request built after resetLink
    // therefore carries the new token, while a string kept from before still carries the old one.
    auto event = [&] {
        const auto port = testing::commandOutput("jq -j .port " + quoted(file.string())).value_or("0");
        const auto token = testing::commandOutput("jq -j .token " + quoted(file.string())).value_or("");
        return "-H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' -d " +
               quoted(R"({"type":"needs_user","agent":{"kind":"codex","sessionHash":"00aa00aa00aa"}})") +
               " http://127.0.0.1:" + port + "/agent/v1/event";
    };
    // date drops the fraction of the second and the request takes time, so raisedAt may differ by
    // up to 2 s. The frame's time is compared in Unix seconds.
    const double before = std::stod(testing::commandOutput("date +%s").value_or("0"));
    EXPECT_EQ(curlWhilePumping(event()), R"({"state":"forwarded"} 200)");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].kind, "codex");
    EXPECT_EQ(frames[0].event, "needs_user");
    // The length of "h_" and twelve more characters, as in h_0123456789ab.
    EXPECT_EQ(frames[0].id.size(), 14U);
    EXPECT_NEAR(static_cast<double>(frames[0].raisedAt), before, 2.0);
    // The same agent kind and session hash again: curl still gets status 200, but the log below
    // shows that the phone was told only once.
    EXPECT_EQ(curlWhilePumping(event()), R"({"state":"duplicate"} 200)");
    EXPECT_EQ(log, (std::vector<std::string>{"Agent alerts on: listening on this computer only",
                                             "Told your iPhone that Codex needs you"}));

    // A new token is written and the old one no longer works.
    const std::string old = event();
    alerts.resetLink();
    EXPECT_EQ(curlWhilePumping(old), R"({"error":"unauthorized"} 401)");
    EXPECT_EQ(log.back(), "Agent alert link reset");

    alerts.setOn(false);
    // Switching alerts off leaves the bridge listening, so a request with the current token is
    // still answered, with 503. stopBridge then leaves the file in place with port 0.
    EXPECT_EQ(curlWhilePumping(event()), R"({"state":"disabled"} 503)");
    alerts.stopBridge();
    EXPECT_EQ(testing::commandOutput("jq -j .port " + quoted(file.string())), "0");
}

TEST(HostAgentAlertsIntegration, BridgeThatCannotStartIsShownAsAFailure) {
    testing::ensureApplication();
    testing::TemporaryFolder tmp;
    // A regular file stands where a parent folder is needed, so "file/Morlane" cannot be created,
    // whatever rights the test runs with.
    std::ofstream(tmp.path() / "file") << "x";
    QtMainExecutor main;
    MemoryDefaults defaults;
    defaults.set(HostAgentAlertsService::kPreferenceKey, true);
    HostAgentAlertsService alerts(main, defaults, tmp.path() / "file" / "Morlane");
    std::vector<std::string> log;
    alerts.record = [&](const std::string& line) { log.push_back(line); };
    alerts.startBridge();
    EXPECT_FALSE(alerts.listening());
    EXPECT_EQ(alerts.statusLine(0), "Agent alerts could not start listening.");
    EXPECT_EQ(log, std::vector<std::string>{"Agent alerts could not start"});
}

}  // namespace
}  // namespace morlane
