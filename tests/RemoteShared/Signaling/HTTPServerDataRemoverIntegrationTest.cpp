/*
 * Sends room removal requests over real TLS connections on the local machine and checks which
 * error kind comes back. A test starts a server with a chosen certificate and answer, runs the
 * remover, and pumps the Qt event loop until the callback has run. The requests recorded by the
 * server then show whether anything was sent, and how often.
 */
#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"

#include <gtest/gtest.h>

#include "Platform/Qt/QtMainExecutor.hpp"
#include "SignalingTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testsupport::TestCertificates;
using testsupport::TestHttpsServer;
using K = ServerDataRemovalError::Kind;

const std::string kRoom(64, 'a');
const std::string kToken(64, '7');

class RemoverTest : public ::testing::Test {
protected:
    RemoverTest() { testsupport::qtApp(); }

    // The default host is the name the matching test certificate is used with. The origin ends at
    // the port, with no slash.
    ServerDataRemovalRequest requestFor(quint16 port, const std::string& host = "localhost") {
        return {ServerDataRemovalRequest::Kind::room, "https://" + host + ":" + std::to_string(port), kRoom, kToken};
    }

    // Runs one removal against the server and returns its outcome.
    std::optional<ServerDataRemovalError> removeOnce(const ServerDataRemovalRequest& request) {
        // The test authority is passed in as trusted, so the server's own certificate decides
        // whether the handshake succeeds.
        HTTPServerDataRemover remover(executor, QList<QSslCertificate>{TestCertificates::shared().ca});
        bool finished = false;
        std::optional<ServerDataRemovalError> result;
        remover.remove(request, [&](std::optional<ServerDataRemovalError> error) {
            finished = true;
            result = error;
        });
        // An empty result means success, but it is also the value before the callback runs; this
        // check tells the two apart.
        EXPECT_TRUE(testsupport::pumpUntil([&] { return finished; }));
        return result;
    }

    QtMainExecutor executor;
};

// Success is 204 alone. Even a 200 is reported as an invalid response.
TEST_F(RemoverTest, StatusCodesOverTls) {
    const auto& certs = TestCertificates::shared();
    const std::vector<std::pair<int, std::optional<K>>> cases = {
        {204, std::nullopt}, {200, K::invalidResponse}, {401, K::unauthorized}, {403, K::blocked},
        {429, K::rateLimited}, {503, K::unavailable},
    };
    for (const auto& [status, expected] : cases) {
        TestHttpsServer server(certs.localhost, certs.localhostKey);
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by name.
        server.respond = [status = status](const TestHttpsServer::Request&) {
            TestHttpsServer::Response r;
            r.status = status;
            r.reason = "Answer";
            // HTTP allows no body in a 204 answer.
            if (status != 204) r.body = R"({"state":"x"})";
            return r;
        };
        const auto result = removeOnce(requestFor(server.port()));
        ASSERT_EQ(result.has_value(), expected.has_value()) << status;
        if (result) {
            EXPECT_EQ(result->kind(), *expected) << status;
        }
        // Exactly one request per removal: 429 and 503 are reported without a retry. The check
        // also guards the index below.
        ASSERT_EQ(server.requests.size(), 1u) << status;
        const auto& request = server.requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/rooms/forget");
        EXPECT_EQ(request.contentType, "application/json");
        const Json body = parseJson(request.body.toStdString());
        EXPECT_EQ(body["room"], kRoom);
        EXPECT_EQ(body["token"], kToken);
    }
}

TEST_F(RemoverTest, RedirectIsJudgedNotFollowed) {
    const auto& certs = TestCertificates::shared();
    TestHttpsServer server(certs.localhost, certs.localhostKey);
    server.respond = [&](const TestHttpsServer::Request&) {
        TestHttpsServer::Response r;
        r.status = 302;
        r.reason = "Found";
        // Points back at the same server, so a followed redirect would show up in its request
        // list.
        r.headers.push_back({"Location", "https://localhost:" + QByteArray::number(server.port()) + "/elsewhere"});
        return r;
    };
    const auto result = removeOnce(requestFor(server.port()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), K::invalidResponse);
    // The callback has already run; the extra 200 ms give a second request time to arrive before
    // the count is checked.
    testsupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(server.requests.size(), 1u);
}

TEST_F(RemoverTest, CertificateForAnotherHostIsRefused) {
    const auto& certs = TestCertificates::shared();
    // The client still connects to localhost, so the name in this certificate does not match.
    TestHttpsServer server(certs.otherHost, certs.otherHostKey);
    const auto result = removeOnce(requestFor(server.port()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), K::unavailable);
    // The handshake fails before any HTTP is sent, so the room and token never reach the server.
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(RemoverTest, UntrustedAuthorityIsRefused) {
    const auto& certs = TestCertificates::shared();
    TestHttpsServer server(certs.localhost, certs.localhostKey);
    // Built here and not through removeOnce(), which would add the test authority. The server
    // certificate is the one that succeeds in the status test.
    HTTPServerDataRemover remover(executor);  // the system's authorities only
    bool finished = false;
    std::optional<ServerDataRemovalError> result;
    remover.remove(requestFor(server.port()), [&](auto error) {
        finished = true;
        result = error;
    });
    ASSERT_TRUE(testsupport::pumpUntil([&] { return finished; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), K::unavailable);
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(RemoverTest, NothingIsSentForAnInvalidRequest) {
    const auto& certs = TestCertificates::shared();
    TestHttpsServer server(certs.localhost, certs.localhostKey);
    auto request = requestFor(server.port());
    // One trailing slash is enough to make the origin invalid. The request is turned down locally
    // with invalidProof, before any connection could report unavailable.
    request.serviceOrigin += "/";
    const auto result = removeOnce(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), K::invalidProof);
    testsupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(RemoverTest, NoServerIsUnavailable) {
    // Nothing listens on the port, so the connection is refused, and the caller sees the same kind
    // as for a failed handshake.
    const auto result = removeOnce(requestFor(testsupport::freeLoopbackPort()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), K::unavailable);
}

}  // namespace
}  // namespace morlane
