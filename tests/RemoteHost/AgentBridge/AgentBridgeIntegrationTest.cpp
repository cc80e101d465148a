// The bridge in this process, driven from outside by curl, raw sockets and the notifier script.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/AgentBridge/AgentAlertBridge.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"
#include "AgentBridgeTestSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::commandOutput;
using testing::quoted;
using testing::runCommand;

// A bridge whose handler answers every alert with `answer` and keeps the alerts.
struct LiveBridge {
    // Starts the bridge in the constructor's body, once all members exist, so port and token are
    // those of a running bridge when a test first sees them.
    explicit LiveBridge(std::filesystem::path folder, double deadline = 3)
        : ready((testing::ensureApplication(), true)),
          bridge(std::move(folder), deadline, [this](AgentAlert alert, AgentAlertBridge::Reply reply) {
              // The same mutex guards the alerts and the answer, so a test can read one or change
              // the other while the bridge is serving. The reply is given with the lock still
              // held, so it must not lead back into this handler or received().
              std::lock_guard lock(mutex);
              alerts.push_back(std::move(alert));
              reply(answer);
          }) {
        port = bridge.start();
        token = bridge.token();
    }
    std::vector<AgentAlert> received() {
        // Returns a copy, so the caller can look at it after the lock is released.
        std::lock_guard lock(mutex);
        return alerts;
    }
    // Members are initialised in the order they are declared. This one comes first so that the
    // application object exists before the bridge is built.
    bool ready;
    std::mutex mutex;
    std::vector<AgentAlert> alerts;
    AgentAlertDisposition answer = AgentAlertDisposition::forwarded;
    // Declared after the mutex, alerts and answer its handler uses: they are built before the
    // bridge and destroyed after it, so a late alert never meets a dead member.
    AgentAlertBridge bridge;
    std::uint16_t port = 0;
    std::string token;
};

// Gives a connected socket that the caller must close, or -1. A failed socket() ends up there too,
// because connect then fails on the bad descriptor.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv to 20 seconds, so a silent bridge fails a test instead of hanging it.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes; nothing when it times out.
std::optional<std::string> readAll(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return out;
        // A reset counts as a close, since the peer may drop the connection with our bytes still
        // unread. Other errors, the receive timeout among them, give nullopt, which keeps "closed
        // without a byte" apart from "never answered".
        if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(AgentBridgeIntegration, AnswersCurlByTheRules) {
    testing::TemporaryFolder tmp;
    LiveBridge live(tmp.path() / "alerts");
    const std::string p = std::to_string(live.port);
    const std::string url = "http://127.0.0.1:" + p;
    const std::string auth = quoted("Authorization: Bearer " + live.token);
    const std::string json = quoted("Content-Type: application/json");
    // One byte over the largest accepted body of 4096.
    std::ofstream(tmp.path() / "big.json") << std::string(4097, ' ');

    struct Case {
        const char* name;
        std::string arguments;
        std::string expected;  // body, a space, status
    };
    // The cases also fix the order of the checks. An unknown path without a token gives 401, not
    // 404, so a caller without the token can't learn which paths exist. A foreign host or an
    // Origin header gives 403 even with the right token. The empty 'Expect:' stops curl from
    // asking for permission before it sends the large body.
    const std::vector<Case> cases{
        {"health", "-H " + auth + " " + url + "/agent/v1/health", R"({"ok":true} 200)"},
        {"health as localhost", "-H " + auth + " -H 'Host: localhost:" + p + "' " + url + "/agent/v1/health",
         R"({"ok":true} 200)"},
        {"IPv6 host", "-H " + auth + " -H 'Host: [::1]:" + p + "' " + url + "/agent/v1/health",
         R"({"error":"forbidden"} 403)"},
        {"origin", "-H " + auth + " -H 'Origin: null' " + url + "/agent/v1/health", R"({"error":"forbidden"} 403)"},
        {"no token, unknown path", url + "/x", R"({"error":"unauthorized"} 401)"},
        {"wrong token", "-H 'Authorization: Bearer " + std::string(64, '0') + "' " + url + "/agent/v1/health",
         R"({"error":"unauthorized"} 401)"},
        {"GET event", "-H " + auth + " " + url + "/agent/v1/event", R"({"error":"method_not_allowed"} 405)"},
        {"POST health", "-X POST -H " + auth + " " + url + "/agent/v1/health", R"({"error":"method_not_allowed"} 405)"},
        {"one letter more", "-X POST -H " + auth + " " + url + "/agent/v1/eventx", R"({"error":"not_found"} 404)"},
        {"chunked", "-H " + auth + " -H " + json + " -H 'Transfer-Encoding: chunked' -d '{}' " + url + "/agent/v1/event",
         "{} 400"},
        {"4097-byte body", "-H " + auth + " -H " + json + " -H 'Expect:' --data-binary @" +
                               quoted((tmp.path() / "big.json").string()) + " " + url + "/agent/v1/event",
         "{} 413"},
        {"plain text", "-H " + auth + " -H 'Content-Type: text/plain' -d '{}' " + url + "/agent/v1/event",
         R"({"error":"unsupported_media_type"} 415)"},
        {"not JSON", "-H " + auth + " -H " + json + " -d 'x' " + url + "/agent/v1/event", R"({"error":"invalid_body"} 400)"},
        {"type with a space", "-H " + auth + " -H " + json + R"( -d '{"type":"needs user"}' )" + url + "/agent/v1/event",
         R"({"error":"invalid_body"} 400)"},
        {"stopped", "-H " + auth + " -H " + json + R"( -d '{"type":"stopped"}' )" + url + "/agent/v1/event",
         R"({"state":"ignored"} 200)"},
        {"capital hash", "-H " + auth + " -H " + json +
                             R"( -d '{"type":"needs_user","agent":{"kind":"codex","sessionHash":"ABCDEF01"}}' )" + url +
                             "/agent/v1/event",
         R"({"error":"invalid_session"} 400)"},
        {"needs_user without agent", "-H " + auth + " -H 'Content-Type: application/json; charset=utf-8'" +
                                         R"( -d '{"type":"needs_user"}' )" + url + "/agent/v1/event",
         R"({"state":"forwarded"} 200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The -w option makes curl print a space and the status after the body, which is the form
        // `expected` has.
        EXPECT_EQ(runCommand("curl -s --max-time 20 -w ' %{http_code}' " + c.arguments), c.expected);
    }
    // An HTTP/1.0 request is answered in HTTP/1.1.
    EXPECT_EQ(commandOutput("curl -s -i --http1.0 -H " + auth + " " + url + "/agent/v1/health | head -1"),
              "HTTP/1.1 200 OK\r\n");

    const auto alerts = live.received();
    // Of all the requests only the last case reaches the handler; the "stopped" event is answered
    // without it. Having named no agent, that alert gets the kind `other` and a hash of eight
    // zeros.
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].kind, AgentKind::other);
    EXPECT_EQ(alerts[0].sessionHash, "00000000");

    // The discovery file and its folder are private.
    EXPECT_EQ(commandOutput("stat -c %a " + quoted((tmp.path() / "alerts").string()) + " " +
                            quoted((tmp.path() / "alerts" / "agent-bridge.json").string())),
              "700\n600\n");
}

TEST(AgentBridgeIntegration, DispositionsBecomeStatuses) {
    testing::TemporaryFolder tmp;
    LiveBridge live(tmp.path() / "alerts");
    const std::string command = "curl -s --max-time 20 -w ' %{http_code}' -H 'Authorization: Bearer " + live.token +
                                "' -H 'Content-Type: application/json' -d '{\"type\":\"needs_user\"}' "
                                "http://127.0.0.1:" + std::to_string(live.port) + "/agent/v1/event";
    for (auto d : allCases<AgentAlertDisposition>()) {
        SCOPED_TRACE(std::string(rawValue(d)));
        {
            // The bridge is already running, so the answer may only change under the handler's
            // lock.
            std::lock_guard lock(live.mutex);
            live.answer = d;
        }
        // The expectation comes from the bridge's own table, so this checks that each status and
        // body arrives unchanged over HTTP, not that the table holds particular values.
        const auto [status, body] = AgentAlertBridge::answerFor(d);
        EXPECT_EQ(runCommand(command), body + " " + std::to_string(status));
    }
}

TEST(AgentBridgeIntegration, IdleConnectionGets408AfterTheDeadline) {
    testing::TemporaryFolder tmp;
    LiveBridge live(tmp.path() / "alerts");
    // Taken before connecting, so the measured time can't come out shorter than the bridge's own
    // wait because of a slow connect.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectTo(live.port);
    ASSERT_GE(fd, 0);
    const auto answer = readAll(fd);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n{}"));
    // The deadline is 3 seconds by default; the 0.05 allows for timer rounding.
    EXPECT_GE(elapsed, 2.95);  // never before the deadline; no upper bound but the socket's own
}

TEST(AgentBridgeIntegration, NinthConnectionIsClosedWithoutAByte) {
    testing::TemporaryFolder tmp;
    LiveBridge live(tmp.path() / "alerts", 60);  // the eight stay idle for the whole test
    std::vector<int> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(connectTo(live.port));
    for (int fd : eight) ASSERT_GE(fd, 0);
    // Connecting still succeeds, because the kernel completes the handshake before the bridge
    // decides. The refusal shows only in the read: an empty string means closed, where nullopt
    // would mean left waiting.
    const int ninth = connectTo(live.port);
    ASSERT_GE(ninth, 0);
    EXPECT_EQ(readAll(ninth), "");
    ::close(ninth);

    ::close(eight.back());
    eight.pop_back();
    const std::string health = "curl -s --max-time 20 -H 'Authorization: Bearer " + live.token +
                               "' http://127.0.0.1:" + std::to_string(live.port) + "/agent/v1/health";
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The bridge notices the closed connection a little later, so the freed slot is polled for.
    // Until then a request may be turned away and give an empty answer.
    while ((answer = runCommand(health)) != R"({"ok":true})" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, R"({"ok":true})");
    for (int fd : eight) ::close(fd);
}

TEST(AgentBridgeIntegration, TokenSurvivesRestartAndStopLeavesPortZero) {
    testing::TemporaryFolder tmp;
    const auto file = tmp.path() / "alerts" / "agent-bridge.json";
    std::string first;
    {
        // The inner block ends this bridge before the file is read again: its destruction leaves
        // the port at 0 but keeps the token for the next start.
        LiveBridge live(tmp.path() / "alerts");
        first = live.token;
        EXPECT_EQ(commandOutput("jq -r .token " + quoted(file.string())), first + "\n");
    }
    EXPECT_EQ(commandOutput("jq -c '[.version,.port]' " + quoted(file.string())), "[1,0]\n");
    LiveBridge again(tmp.path() / "alerts");
    EXPECT_EQ(again.token, first);
    // Rotating while the bridge runs must rewrite the file at once, as that is where clients find
    // the token.
    const std::string rotated = again.bridge.rotateToken();
    EXPECT_NE(rotated, first);
    EXPECT_EQ(commandOutput("jq -r .token " + quoted(file.string())), rotated + "\n");

    // A token that is not 64 lowercase hexadecimal digits is not reused.
    again.bridge.stop();
    // One digit short of 64, with everything else well formed, so the length alone must cause a
    // new token.
    std::ofstream(file) << R"({"version":1,"port":0,"token":")" << std::string(63, 'a')
                        << R"(","pid":1,"startedAt":1})";
    LiveBridge fresh(tmp.path() / "alerts");
    EXPECT_EQ(fresh.token.size(), 64U);
    EXPECT_NE(fresh.token, std::string(63, 'a'));
}

TEST(AgentBridgeIntegration, AnotherUserWithTheTokenIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user";
    testing::TemporaryFolder tmp;
    LiveBridge live(tmp.path() / "alerts");
    // The token is the right one and only the uid differs, yet the answer is the same 401 that a
    // wrong token gets.
    EXPECT_EQ(runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 20 -w ' %{http_code}' "
                         "-H 'Authorization: Bearer " + live.token + "' http://127.0.0.1:" +
                         std::to_string(live.port) + "/agent/v1/health"),
              R"({"error":"unauthorized"} 401)");
}

TEST(AgentBridgeIntegration, AnotherUserHoldingConnectionsNeverKeepsTheOwnerOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testing::TemporaryFolder tmp;
    auto sink = std::make_shared<CapturingLogSink>();
    Log::setSink(sink);
    LiveBridge live(tmp.path() / "alerts", 60);  // an idle connection would keep its slot a minute

    // Another uid opens three times the owner's slots and holds them until its input closes.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    // Close-on-exec matters here: dup2 clears the flag on the child's copies, so it keeps just its
    // standard input and output. If it also kept the write end of its own input, it would never
    // see that input close and waitpid would hang.
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    // Prints its line only after all 24 connections are open, then blocks on its input so that
    // they stay open.
    const std::string script =
        "import socket,sys\n"
        "held=[socket.create_connection(('127.0.0.1'," + std::to_string(live.port) + ")) for _ in range(24)]\n"
        "print('holding',flush=True)\n"
        "sys.stdin.read()\n";
    // The script text is built before the fork, leaving the child nothing to do but redirect and
    // exec.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string said;
    char c = 0;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') said.push_back(c);
    // If the child could not start or connect, its output closes without this word and the test
    // stops here rather than passing with no connections held.
    ASSERT_EQ(said, "holding") << "the other user's connections were not all accepted by the kernel";

    const std::string health = "curl -s --max-time 20 -H 'Authorization: Bearer " + live.token +
                               "' http://127.0.0.1:" + std::to_string(live.port) + "/agent/v1/health";
    // Ten requests in a row, each needing a slot while the other user's connections are still
    // open.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(runCommand(health), R"({"ok":true})") << "owner's request " << i;

    ::close(toChild[1]);
    ::close(fromChild[0]);
    // Closing the write end above ends the script's read, so the child exits and can be reaped
    // here.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The global sink is restored before the check; the shared pointer held here keeps the
    // captured lines readable.
    Log::setSink(nullptr);
    EXPECT_TRUE(sink->contains("another local user"));
}

// The notifier script from the hook JSON, run as an agent would, in a folder whose name holds
// a quote, a command substitution, a backquote and a space.
TEST(AgentBridgeIntegration, NotifierScriptFromTheHookJson) {
    testing::TemporaryFolder tmp;
    const auto folder = tmp.path() / "da\"ta $(touch marker) `touch marker` x" / "Morlane";
    ManualExecutor main;
    MemoryDefaults defaults;
    HostAgentAlertsService service(main, defaults, folder);
    const auto script = service.installScript(std::filesystem::path(MORLANE_SOURCE_DIR) / "share/morlane/agent-hooks/morlane-notify");
    ASSERT_TRUE(script);
    // Uses the same folder as the service, so the installed script finds this bridge's port and
    // token in the discovery file there.
    LiveBridge live(folder);

    const auto hooks = tmp.path() / "hooks.json";
    std::ofstream(hooks) << HostAgentAlertsService::hooksJSON("codex", script->string());
    const std::string cd = "cd " + quoted(tmp.path().string()) + " && ";
    // The command is taken out of the JSON by jq and passed whole to a second shell, so the
    // folder's odd name must survive both the JSON escaping and the shell quoting.
    const std::string run = cd + "jq -r '.hooks.PermissionRequest[0].hooks[0].command' hooks.json > command.txt && "
                                 "echo '{\"session_id\":\"s-1\",\"cwd\":\"/secret\"}' | sh -c \"$(cat command.txt)\"";
    // Starts at -1 so that a status that was never filled in can't pass for success.
    int status = -1;
    EXPECT_EQ(runCommand(run + " 2>answer.txt", &status), "");  // standard output stays empty for the agent
    EXPECT_EQ(status, 0);
    EXPECT_EQ(commandOutput(cd + "cat answer.txt"), "{\"state\":\"forwarded\"}\n");
    // Commands run in this folder, so a substitution in the path that did get executed would leave
    // its file here.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "marker"));

    const auto alerts = live.received();
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].kind, AgentKind::codex);
    // The hash is the first 16 hexadecimal digits of the session id's SHA-256. printf is used
    // because echo would add a newline to the hashed text.
    EXPECT_EQ(alerts[0].sessionHash + "\n", commandOutput("printf s-1 | sha256sum | cut -c1-16"));

    // --print-hooks gives the same document.
    std::ofstream(tmp.path() / "claude.json") << HostAgentAlertsService::hooksJSON("claude-code", script->string());
    // jq -S sorts the keys on both sides, so only content is compared, not key order or layout.
    EXPECT_EQ(commandOutput(quoted(script->string()) + " --print-hooks claude-code | jq -S ."),
              commandOutput(cd + "jq -S . claude.json"));

    // Alerts off (port 0): quiet, status 0, nothing sent.
    live.bridge.stop();
    // Both streams are merged here, so the empty result covers error output as well.
    EXPECT_EQ(runCommand(cd + "echo '{}' | sh -c \"$(cat command.txt)\" 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(live.received().size(), 1U);
}

}  // namespace
}  // namespace morlane
