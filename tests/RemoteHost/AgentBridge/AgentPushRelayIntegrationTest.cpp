// The push relay against a stand-in HTTPS service (python3's http.server with ssl, certificate
// from openssl).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <fstream>

#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "AgentBridgeTestSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::quoted;

// Parses each line of the stub's log as one JSON value. A file that cannot be opened gives an
// empty list, so a request that never arrived shows up in the caller's count of lines.
std::vector<Json> logLines(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// Sends the same alert through deliver once for each stub mode, with a new process, log and relay
// each time, so that nothing carries over from one answer to the next.
TEST(AgentPushRelayIntegration, AgainstAnHttpsService) {
    testing::ensureApplication();
    testing::TemporaryFolder tmp;
    const std::string cert = (tmp.path() / "cert.pem").string(), key = (tmp.path() / "key.pem").string();
    int status = -1;
    testing::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null",
                        &status);
    ASSERT_EQ(status, 0);
    // fromPath gives an empty list for a file it cannot read, so the count check stops the test
    // here and not later in a failed connection.
    const auto trusted = QSslCertificate::fromPath(QString::fromStdString(cert));
    ASSERT_EQ(trusted.size(), 1);

    QtMainExecutor main;
    // Sixty-four lowercase hex digits are a shape that make accepts; 63 of them, or capitals, give
    // no relay.
    const std::string token(64, 'd');
    AgentAlert alert{"h_0123456789ab", AgentKind::codex, AgentAlertEvent::needsUser, "0123456789abcdef", 1000};

    struct Case {
        const char* mode;
        AgentPushOutcome expected;
    };
    const std::vector<Case> cases{
        {"accepted202", AgentPushOutcome::ok()},
        {"held202", AgentPushOutcome::failed(HTTPAgentPushRelay::kHeld)},
        {"accepted200", AgentPushOutcome::failed(HTTPAgentPushRelay::kNotAccepted)},
        {"redirect307", AgentPushOutcome::failed(HTTPAgentPushRelay::kNotAccepted)},
        // An answer past its bound is not read on, however it ends or whether it ends at all.
        {"long202", AgentPushOutcome::failed(HTTPAgentPushRelay::kNotAccepted)},
        {"endless202", AgentPushOutcome::failed(HTTPAgentPushRelay::kNotAccepted)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto log = tmp.path() / (std::string(c.mode) + ".log");
        QProcess stub;
        stub.start("/usr/bin/python3", {QString(MORLANE_SOURCE_DIR "/tests/RemoteHost/AgentBridge/push_stub.py"),
                                        QString::fromStdString(cert), QString::fromStdString(key), c.mode,
                                        QString::fromStdString(log.string())});
        // The stub's first line of output is its port, which the pairing's address needs, so this
        // wait has to come before the pairing is built.
        ASSERT_TRUE(stub.waitForReadyRead(20000));
        const std::string port = stub.readLine().trimmed().toStdString();

        HostPair pair;
        pair.paired = true;
        pair.hostToken = token;
        // The room has to be the digest of the token, or make returns null. The server is given as
        // the wss signalling address; the relay turns it into https with the same host and port
        // and the path /v1/push/event.
        pair.invitation.room = SecureRandom::digest(token);
        pair.invitation.server = "wss://127.0.0.1:" + port + "/signal";
        auto relay = HTTPAgentPushRelay::make(main, pair, trusted);
        ASSERT_TRUE(relay);
        std::optional<AgentPushOutcome> outcome;
        relay->deliver(alert, [&](AgentPushOutcome o) { outcome = o; });
        // The outcome comes through this thread's event loop, so the loop has to be kept turning
        // here; a plain blocking wait would never see it. An outcome that never came stays empty
        // and fails the comparison below.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!outcome && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        EXPECT_EQ(outcome, c.expected) << "waited 30 s for the relay's outcome";

        stub.kill();
        stub.waitForFinished();
        // Read after the stub has ended, so no line can be added while the log is parsed.
        const auto lines = logLines(log);
        ASSERT_EQ(lines.size(), 1U);  // a redirect is never followed
        EXPECT_EQ(lines[0]["path"], "/v1/push/event");
        EXPECT_EQ(lines[0]["contentType"], "application/json");
        // Compared as text, so the order of the keys counts as well as their values. raisedAt is
        // the alert's 1000 plus 978307200, which gives 978308200.
        EXPECT_EQ(lines[0]["body"].dump(), R"({"room":")" + SecureRandom::digest(token) + R"(","hostToken":")" + token +
                                               R"(","id":"h_0123456789ab","kind":"codex","event":"needs_user",)"
                                               R"("sessionHash":"0123456789abcdef","raisedAt":978308200})");
    }
}

// Uses the stub mode that ends in ok above, but does not give its self-signed certificate to make.
// The failure therefore comes from the TLS handshake, before a request is sent, and is reported as
// kUnavailable; kNotAccepted is for a service that did answer.
TEST(AgentPushRelayIntegration, UntrustedServiceIsUnavailable) {
    testing::ensureApplication();
    testing::TemporaryFolder tmp;
    const std::string cert = (tmp.path() / "cert.pem").string(), key = (tmp.path() / "key.pem").string();
    int status = -1;
    testing::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null",
                        &status);
    ASSERT_EQ(status, 0);
    const auto log = tmp.path() / "log";
    QProcess stub;
    stub.start("/usr/bin/python3", {QString(MORLANE_SOURCE_DIR "/tests/RemoteHost/AgentBridge/push_stub.py"),
                                    QString::fromStdString(cert), QString::fromStdString(key), "accepted202",
                                    QString::fromStdString(log.string())});
    ASSERT_TRUE(stub.waitForReadyRead(20000));
    const std::string port = stub.readLine().trimmed().toStdString();

    QtMainExecutor main;
    const std::string token(64, 'e');
    HostPair pair;
    pair.paired = true;
    pair.hostToken = token;
    pair.invitation.room = SecureRandom::digest(token);
    pair.invitation.server = "wss://127.0.0.1:" + port + "/signal";
    auto relay = HTTPAgentPushRelay::make(main, pair);  // system roots only
    ASSERT_TRUE(relay);
    std::optional<AgentPushOutcome> outcome;
    relay->deliver({"h_0123456789ab", AgentKind::codex, AgentAlertEvent::needsUser, "0123456789abcdef", 0},
                   [&](AgentPushOutcome o) { outcome = o; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!outcome && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(outcome, AgentPushOutcome::failed(HTTPAgentPushRelay::kUnavailable));
    stub.kill();
    stub.waitForFinished();
    EXPECT_FALSE(std::filesystem::exists(log));  // nothing, not even the token, reached it
}

}  // namespace
}  // namespace morlane
