/*
 * Runs the signalling client over real web sockets against a fake service in the same process. The
 * fixture connects as host, waits for the registration to arrive, and records delivered messages
 * and close callbacks; the tests then drive either side and pump events until a condition holds.
 * Time for the keepalive comes from a manual executor and moves when a test advances it. Together
 * the tests separate three endings: a refused send and a loss from outside are both reported
 * through `onClose`, while a close by the owner is silent.
 */
#include "RemoteShared/Signaling/SignalingClient.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QWebSocket>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "SignalingTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testsupport::FakeSignalService;
using testsupport::pumpFor;
using testsupport::pumpUntil;
using testsupport::TestCertificates;

// The host's own token. It differs from the invitation's token, so a test can tell which of the
// two was sent.
const std::string kHostToken(64, '1');

// Only the server varies between tests. The far expiry keeps the invitation valid however long a
// run takes.
PairInvitation invitationFor(const std::string& server) {
    PairInvitation invitation;
    invitation.version = 1;
    invitation.server = server;
    invitation.room = std::string(64, 'a');
    invitation.token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    invitation.key = Bytes(32, 7);
    invitation.expires = PairInvitation::distantFuture;
    invitation.name = "Desk";
    return invitation;
}

// A relay message whose JSON text is exactly `size` bytes.
RelayMessage messageOfSize(std::size_t size, const std::string& type = "signal") {
    RelayMessage m;
    m.type = type;
    m.payload = "";
    // The empty payload is already set, so its key and quotes are counted. For type "signal" the
    // base is {"payload":"","type":"signal"}, 30 bytes, and each x adds exactly one because it
    // needs no escape: size 262143 takes 262113 of them. The size must not be below the base, or
    // the subtraction wraps.
    const std::size_t base = m.encode().size();
    m.payload = std::string(size - base, 'x');
    return m;
}

// `client` holds on to the executor and its clock, so `executor` must stay declared before it:
// members are built in this order and destroyed in reverse.
class SignalingClientTest : public ::testing::Test {
protected:
    SignalingClientTest() {
        testsupport::qtApp();
        client.onMessage = [this](const RelayMessage& m) { messages.push_back(m); };
        client.onClose = [this] { ++closes; };
    }

    // Connects as the host to the service and waits until the registration arrived.
    void connectTo(FakeSignalService& service, std::vector<std::string> features = {"renew.1", "route.1"}) {
        // On a second connect the old connection still counts as last and already has texts.
        // Waiting for the count to grow makes sure that the registration seen belongs to the new
        // socket.
        const std::size_t before = service.connections.size();
        client.connect(invitationFor(service.url()), kHostToken, features);
        ASSERT_TRUE(pumpUntil(
            [&] { return service.connections.size() > before && !service.last().texts.empty(); }, &executor));
    }

    bool pump(const std::function<bool()>& done) { return pumpUntil(done, &executor); }

    ManualExecutor executor;
    // The test authority is passed as trusted, which lets TLS connections to the fake service
    // succeed.
    SignalingClient client{executor, executor.clock(), SignalingKeepalive::Timing::host(),
                           QList<QSslCertificate>{TestCertificates::shared().ca}};
    std::vector<RelayMessage> messages;
    int closes = 0;
};

TEST_F(SignalingClientTest, HostRegistrationIsTheFirstFrame) {
    FakeSignalService service;
    connectTo(service);
    const Json first = parseJson(service.last().texts.at(0).toStdString());
    EXPECT_EQ(first["type"], "register");
    EXPECT_TRUE(first["version"].is_number_integer());
    EXPECT_EQ(first["version"], 1);
    EXPECT_EQ(first["role"], "host");
    EXPECT_EQ(first["room"], std::string(64, 'a'));
    EXPECT_EQ(first["token"], kHostToken);
    // The hash covers the token's 64 characters as text, not the 32 bytes they spell. Host and
    // service must agree on this for the client's token to match.
    const QByteArray expectedHash =
        QCryptographicHash::hash(QByteArray::fromStdString(invitationFor("").token), QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(first["clientTokenHash"], expectedHash.toStdString());
    EXPECT_EQ(first["features"], Json::array({"renew.1", "route.1"}));
    EXPECT_EQ(first.size(), 7u);
}

TEST_F(SignalingClientTest, ClientRegistrationAndEmptyFeatures) {
    const auto invitation = invitationFor("ws://127.0.0.1:1/signal");
    // Without a host token the registration takes the client role and sends the invitation's token
    // itself, with no hash. An empty feature list is left out instead of being written as an empty
    // array.
    const Json asClient = SignalingClient::registration(invitation, std::nullopt, {}).toJson();
    EXPECT_EQ(writeJson(asClient, JsonForm::log),
              R"({"role":"client","room":")" + invitation.room + R"(","token":")" + invitation.token +
                  R"(","type":"register","version":1})");
    const Json host = SignalingClient::registration(invitation, kHostToken, {}).toJson();
    EXPECT_FALSE(host.contains("features"));
    EXPECT_TRUE(host.contains("clientTokenHash"));
}

TEST_F(SignalingClientTest, ExchangesMessagesInOrder) {
    FakeSignalService service;
    connectTo(service);
    for (int i = 0; i < 5; ++i) {
        RelayMessage m;
        m.type = "signal";
        m.payload = "p" + std::to_string(i);
        client.send(m);
    }
    // Six texts are the registration and five signals, which is why signal i is found at index i +
    // 1 below.
    ASSERT_TRUE(pump([&] { return service.last().texts.size() == 6; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RelayMessage::decode(service.last().texts[i + 1].toStdString()).payload, "p" + std::to_string(i));
    }
    service.sendText(R"({"type":"peer","online":true})");
    // An unknown type is still a valid message and reaches the handler; it is up to the receiver
    // to ignore it.
    service.sendText(R"({"type":"made-up-kind"})");
    ASSERT_TRUE(pump([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[0].online, true);
    EXPECT_EQ(messages[1].type, "made-up-kind");
    EXPECT_EQ(closes, 0);
}

TEST_F(SignalingClientTest, ReceivedSizeLimit) {
    FakeSignalService service;
    connectTo(service);
    const std::string exact = messageOfSize(SignalingClient::maximumMessageBytes).encode();
    // The receiving limit is inclusive: 262144 bytes are delivered, and one byte more ends the
    // connection without reaching the handler.
    ASSERT_EQ(exact.size(), 262144u);
    service.sendText(QByteArray::fromStdString(exact));
    ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
    EXPECT_EQ(closes, 0);

    const std::string over = messageOfSize(SignalingClient::maximumMessageBytes + 1).encode();
    ASSERT_EQ(over.size(), 262145u);
    service.sendText(QByteArray::fromStdString(over));
    ASSERT_TRUE(pump([&] { return closes == 1; }));
    EXPECT_EQ(client.lastCloseReason(), "closed by the service or network");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(SignalingClientTest, TextThatIsNotARelayMessageEndsTheConnection) {
    FakeSignalService service;
    connectTo(service);
    service.sendText("not json");
    ASSERT_TRUE(pump([&] { return closes == 1; }));
    EXPECT_EQ(client.lastCloseReason(), "closed by the service or network");
    // Gives a second callback time to show up, since one ending must be reported once.
    pumpFor(50ms, &executor);
    EXPECT_EQ(closes, 1);
}

TEST_F(SignalingClientTest, WithoutAMessageHandlerMessagesAreDropped) {
    // With a handler set, the text "not json" ends the connection. Without one it must be dropped
    // with no effect.
    client.onMessage = nullptr;
    FakeSignalService service;
    connectTo(service);
    service.sendText("not json");
    service.sendText(R"({"type":"peer"})");
    // Nothing observable is expected, so there is no condition to wait for and the test waits a
    // fixed time.
    pumpFor(100ms, &executor);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(SignalingClientTest, OutgoingSizeLimit) {
    FakeSignalService service;
    connectTo(service);
    // Sending is one byte stricter than receiving: 262143 bytes go out, but 262144 are refused and
    // end the connection.
    client.send(messageOfSize(262143));
    ASSERT_TRUE(pump([&] { return service.last().texts.size() == 2; }));
    EXPECT_EQ(service.last().texts[1].size(), 262143);
    client.send(messageOfSize(262144));
    // Checked without pumping, so the callback has to run inside `send` itself.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(client.lastCloseReason(), "send refused");
    ASSERT_TRUE(pump([&] { return service.last().closed; }));
}

TEST_F(SignalingClientTest, QueueHoldsAtMostSixtyFourTexts) {
    FakeSignalService service;
    client.connect(invitationFor(service.url()), kHostToken, {});
    RelayMessage m;
    m.type = "renew";
    // Events are not pumped in this test, so the socket cannot finish opening and everything stays
    // queued.
    for (int i = 0; i < 62; ++i) client.send(m);
    EXPECT_EQ(client.pendingCount(), 63u);  // the registration and 62 more
    client.send(m);
    EXPECT_EQ(client.pendingCount(), 64u);
    EXPECT_EQ(closes, 0);
    // The 65th text does not fit. It is not dropped quietly: the connection ends and the waiting
    // texts are discarded.
    client.send(m);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(client.lastCloseReason(), "send refused");
    EXPECT_EQ(client.pendingCount(), 0u);
}

// `sendGuest` answers false where `send` would close the connection, so guest traffic cannot cost
// the host its session. It also stops at 32 waiting texts instead of 64, which leaves the rest of
// the queue to other messages.
TEST_F(SignalingClientTest, GuestMessagesNeverEndTheConnection) {
    FakeSignalService service;
    client.connect(invitationFor(service.url()), kHostToken, {});
    RelayMessage guest;
    guest.type = "guest";
    guest.version = 1;
    guest.guest = GuestRelayFrame{};
    guest.guest->operation = "revoke";
    RelayMessage notGuest;
    notGuest.type = "signal";
    EXPECT_FALSE(client.sendGuest(notGuest));
    RelayMessage renew;
    renew.type = "renew";
    // With the registration this makes 31 waiting texts, so one guest message fits and the next is
    // refused.
    for (int i = 0; i < 30; ++i) client.send(renew);
    EXPECT_TRUE(client.sendGuest(guest));  // 31 waiting before, 32 after
    EXPECT_FALSE(client.sendGuest(guest));
    EXPECT_FALSE(client.sendGuest(messageOfSize(262144, "guest")));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.pendingCount(), 32u);
    // All 32 accepted texts arrive once the socket opens; the refused ones left nothing behind in
    // the queue.
    ASSERT_TRUE(pump([&] { return !service.connections.empty() && service.last().texts.size() == 32; }));
}

TEST_F(SignalingClientTest, SendWithoutConnectionIsRefused) {
    RelayMessage m;
    m.type = "renew";
    // A refused `send` is reported through `onClose` even though no connection was open, so
    // callers must expect the callback in that state. `sendGuest` only returns false.
    client.send(m);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(client.lastCloseReason(), "send refused");
    RelayMessage guest;
    guest.type = "guest";
    EXPECT_FALSE(client.sendGuest(guest));
    EXPECT_EQ(closes, 1);
}

TEST_F(SignalingClientTest, ReconnectClosesTheFirstSocketSilently) {
    FakeSignalService service;
    connectTo(service);
    connectTo(service);
    ASSERT_TRUE(pump([&] { return service.connections[0]->closed; }));
    // 1001 is the WebSocket code for going away. Replacing a connection is the owner's own act, so
    // neither a callback nor a close reason follows.
    EXPECT_EQ(service.connections[0]->closeCode, 1001);
    // A late message on the first socket's server side reaches no one.
    EXPECT_EQ(closes, 0);
    service.sendText(R"({"type":"peer","online":true})", 1);
    ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(client.lastCloseReason());
}

TEST_F(SignalingClientTest, OwnerCloseUsesGoingAwayAndNoCallback) {
    FakeSignalService service;
    connectTo(service);
    client.close();
    ASSERT_TRUE(pump([&] { return service.last().closed; }));
    EXPECT_EQ(service.last().closeCode, 1001);
    EXPECT_EQ(closes, 0);
}

TEST_F(SignalingClientTest, ServiceCloseIsReportedAndReasonOutlivesReconnect) {
    FakeSignalService service;
    connectTo(service);
    service.last().socket->close();
    ASSERT_TRUE(pump([&] { return closes == 1; }));
    EXPECT_EQ(client.lastCloseReason(), "closed by the service or network");
    connectTo(service);
    // The reason describes the last loss and is not cleared by a new connection, so it cannot be
    // used to tell whether the client is connected now.
    EXPECT_EQ(client.lastCloseReason(), "closed by the service or network");
    EXPECT_EQ(closes, 1);
}

TEST_F(SignalingClientTest, InvalidServerThrowsWithoutTouchingTheReason) {
    FakeSignalService service;
    connectTo(service);
    // Refused for plain ws to an address outside this machine, a wrong path, a wrong scheme and an
    // added query.
    for (const char* server : {"ws://192.168.1.10:80/signal", "wss://relay.example/other", "https://relay.example/signal",
                               "wss://relay.example/signal?x=1"}) {
        try {
            client.connect(invitationFor(server), kHostToken, {});
            ADD_FAILURE() << server;
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.kind(), RemoteError::Kind::invalidPairing) << server;
        }
    }
    // The earlier connection is gone although `connect` threw. A caller that catches the error has
    // no old session to fall back on and, as `closes` shows, gets no callback about it.
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(pump([&] { return service.last().closed; }));
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(client.lastCloseReason());
}

TEST_F(SignalingClientTest, TlsVerifiesChainAndHostName) {
    const auto& certs = TestCertificates::shared();
    {
        FakeSignalService service(certs.localhost, certs.localhostKey);
        client.connect(invitationFor(service.url("localhost")), kHostToken, {});
        ASSERT_TRUE(pump([&] { return !service.connections.empty() && !service.last().texts.empty(); }));
        EXPECT_EQ(closes, 0);
        // Closing as the owner keeps `closes` at 0, which the next block needs because it waits
        // for the count to reach 1.
        client.close();
    }
    {
        // The same authority is trusted, but the certificate names another host. The handshake
        // must fail before the service sees a connection.
        FakeSignalService service(certs.otherHost, certs.otherHostKey);
        client.connect(invitationFor(service.url("localhost")), kHostToken, {});
        ASSERT_TRUE(pump([&] { return closes == 1; }));
        EXPECT_EQ(client.lastCloseReason(), "closed by the service or network");
        EXPECT_TRUE(service.connections.empty());
    }
    {
        // Trusting only the system's authorities, the test authority is unknown.
        SignalingClient systemTrust(executor, executor.clock(), SignalingKeepalive::Timing::host());
        // A separate counter is needed because the fixture's count already stands at 1 and belongs
        // to the other client.
        int systemCloses = 0;
        systemTrust.onClose = [&] { ++systemCloses; };
        FakeSignalService service(certs.localhost, certs.localhostKey);
        systemTrust.connect(invitationFor(service.url("localhost")), kHostToken, {});
        ASSERT_TRUE(pump([&] { return systemCloses == 1; }));
        EXPECT_TRUE(service.connections.empty());
    }
}

TEST_F(SignalingClientTest, LivenessProbesAreSpacedAndAnswered) {
    FakeSignalService service;
    connectTo(service);
    auto keepalive = client.keepalive();
    ASSERT_TRUE(keepalive);
    // Starts a probe at once, because none has been sent on this connection yet. `probing` stays
    // true until the pong arrives.
    client.checkLiveness();
    EXPECT_TRUE(keepalive->probing());
    const auto first = keepalive->lastProbe();
    ASSERT_TRUE(pump([&] { return !keepalive->probing(); }));  // the pong came back
    // One second after the first probe is too soon, so the next check sends nothing and the probe
    // time stays the same.
    executor.advance(1s);
    client.checkLiveness();
    EXPECT_FALSE(keepalive->probing());
    EXPECT_EQ(keepalive->lastProbe(), first);
    // The two advances add up to 5 seconds, which is enough for a new probe. The spacing therefore
    // lies above 1 second and no higher than 5.
    executor.advance(4s);
    client.checkLiveness();
    EXPECT_TRUE(keepalive->probing());
    EXPECT_NE(keepalive->lastProbe(), first);
    ASSERT_TRUE(pump([&] { return !keepalive->probing(); }));
    EXPECT_EQ(closes, 0);
}

TEST_F(SignalingClientTest, CheckLivenessWithoutConnectionDoesNothing) {
    client.checkLiveness();
    // The keepalive exists only with a connection, so callers must test it before use.
    EXPECT_FALSE(client.keepalive());
    EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace morlane
