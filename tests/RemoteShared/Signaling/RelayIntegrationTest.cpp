// The cloud client and the removal client against morlane-relay run as a subprocess.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QWebSocket>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"
#include "RemoteShared/Signaling/ServerRoutePolicy.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"
#include "SignalingTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testsupport::pumpFor;
using testsupport::RelayProcess;
using testsupport::TestCertificates;

// Seconds since the Unix epoch with a fraction, the form in which the tests pass the current time
// to ServerRoutePolicy::accept.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One side of a pairing: its tokens and the invitation that names the relay.
struct Pairing {
    std::string hostToken;
    PairInvitation invitation;

    // The seed sets both tokens, and the room follows from the host token. Pairings with different
    // seeds therefore live in different rooms, while the same seed gives the same room again.
    explicit Pairing(const std::string& server, char seed = '1') {
        hostToken = std::string(64, seed);
        invitation.version = 1;
        invitation.server = server;
        // The room is the digest of the host token. The relay refuses a host whose token does not
        // hash to it, so these two must be changed together.
        invitation.room = SecureRandom::digest(hostToken);
        // 64 characters like the host token, but a different value: the phone proves itself with
        // this one.
        invitation.token = std::string(63, 'e') + seed;
        invitation.key = Bytes(32, 9);
        invitation.expires = PairInvitation::distantFuture;
        invitation.name = "Desk";
    }
};

// A SignalingClient with its received messages and closes.
struct Endpoint {
    // The callbacks capture this, so an Endpoint has to stay where it was constructed; a copied or
    // moved one would still write to the old object. The test CA is handed to the client so that
    // wss relays with the test certificate are accepted.
    Endpoint(Executor& executor, Clock& clock)
        : client(executor, clock, SignalingKeepalive::Timing::host(),
                 QList<QSslCertificate>{TestCertificates::shared().ca}) {
        client.onMessage = [this](const RelayMessage& m) { messages.push_back(m); };
        client.onClose = [this] { ++closes; };
    }
    // Searches from the newest message back and returns a copy, or nullopt when no message of that
    // type has arrived.
    std::optional<RelayMessage> lastOf(const std::string& type) const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->type == type) return *it;
        }
        return std::nullopt;
    }
    // Counts over the whole life of the Endpoint. Nothing clears the list on a reconnect, so
    // messages from an earlier connection still count.
    std::size_t countOf(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& m : messages) n += m.type == type;
        return n;
    }
    SignalingClient client;
    std::vector<RelayMessage> messages;
    int closes = 0;
};

RelayMessage signal(const std::string& payload) {
    RelayMessage m;
    m.type = "signal";
    m.payload = payload;
    return m;
}

class RelayTest : public ::testing::Test {
protected:
    // Qt's sockets and event loop need an application object, so it is set up before a test body
    // creates a client.
    RelayTest() { testsupport::qtApp(); }
    // Returns whether the condition came true. Callers wrap it in ASSERT_TRUE so that a test stops
    // there rather than reading messages that never came.
    bool pump(const std::function<bool()>& done) { return testsupport::pumpUntil(done, &executor); }

    ManualExecutor executor;
};

TEST_F(RelayTest, HostAndPhoneRegisterAndExchangeWithinTheirRoom) {
    RelayProcess relay;
    Pairing pairing(relay.signalUrl(), '1');
    Endpoint host(executor, executor.clock());
    Endpoint phone(executor, executor.clock());

    host.client.connect(pairing.invitation, pairing.hostToken, {"renew.1", "route.1", "guest-v1"});
    // The route is awaited, and "registered" is then expected to be present already, which fixes
    // the order in which the relay sends them.
    ASSERT_TRUE(pump([&] { return host.countOf("route") == 1; }));
    const auto registered = host.lastOf("registered");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->features, (std::vector<std::string>{"renew.1", "route.1", "guest-v1"}));
    ASSERT_TRUE(registered->renew);
    EXPECT_GT(registered->renew->renewAfterSeconds, 0);
    // There is no earlier route to compare with, hence nullopt. The accepted route is kept because
    // the one sent after the renewal is judged against it.
    const auto first = ServerRoutePolicy::accept(*host.lastOf("route"), pairing.invitation.room, std::nullopt, unixNow());
    ASSERT_TRUE(first);

    // Without a host token the client joins as the phone, using the token in the invitation.
    phone.client.connect(pairing.invitation, std::nullopt, {});
    ASSERT_TRUE(pump([&] { return host.countOf("peer") == 1 && phone.countOf("peer") == 1; }));
    EXPECT_EQ(host.lastOf("peer")->online, true);
    EXPECT_EQ(host.countOf("ice"), 1u);
    EXPECT_EQ(host.lastOf("ice")->policy, "all");

    host.client.send(signal("to-phone"));
    phone.client.send(signal("to-host"));
    ASSERT_TRUE(pump([&] { return host.countOf("signal") == 1 && phone.countOf("signal") == 1; }));
    EXPECT_EQ(phone.lastOf("signal")->payload, "to-phone");
    EXPECT_EQ(host.lastOf("signal")->payload, "to-host");

    // A second pairing on the same relay hears nothing of the first room.
    Pairing other(relay.signalUrl(), '2');
    Endpoint otherHost(executor, executor.clock());
    otherHost.client.connect(other.invitation, other.hostToken, {"renew.1"});
    ASSERT_TRUE(pump([&] { return otherHost.countOf("registered") == 1; }));
    phone.client.send(signal("still-to-host"));
    ASSERT_TRUE(pump([&] { return host.countOf("signal") == 2; }));
    // A message that must not arrive cannot be waited for. The host already has its second signal,
    // so 100 ms more gives a stray copy time to reach the other room.
    pumpFor(100ms, &executor);
    EXPECT_EQ(otherHost.countOf("signal"), 0u);
    EXPECT_EQ(otherHost.countOf("route"), 0u);  // it did not announce "route.1"

    RelayMessage renew;
    renew.type = "renew";
    host.client.send(renew);
    // One renewal brings two answers, "renewed" and a fresh route, which raises the route count
    // from 1 to 2.
    ASSERT_TRUE(pump([&] { return host.countOf("renewed") == 1 && host.countOf("route") == 2; }));
    EXPECT_TRUE(host.lastOf("renewed")->renewAfterSeconds);
    EXPECT_TRUE(ServerRoutePolicy::accept(*host.lastOf("route"), pairing.invitation.room, first, unixNow()));

    phone.client.close();
    ASSERT_TRUE(pump([&] { return host.countOf("peer") == 2; }));
    EXPECT_EQ(host.lastOf("peer")->online, false);
    // The phone has closed its own client by now, so a zero sum also shows that a local close does
    // not call onClose.
    EXPECT_EQ(host.closes + phone.closes + otherHost.closes, 0);
}

TEST_F(RelayTest, TokensThatDoNotHashToTheRoomAreRefused) {
    RelayProcess relay;
    Pairing pairing(relay.signalUrl());
    Endpoint host(executor, executor.clock());
    // Sixty-four nines do not hash to the room, which was derived from sixty-four ones.
    host.client.connect(pairing.invitation, std::string(64, '9'), {});
    ASSERT_TRUE(pump([&] { return host.closes == 1; }));
    // The error message has to come ahead of the close, or the client could not tell a refusal
    // from a lost connection: the close reason below is the same text as when the relay goes away.
    EXPECT_EQ(host.lastOf("error")->code, "unauthorized");
    EXPECT_EQ(host.client.lastCloseReason(), "closed by the service or network");

    // The same client connects again after being refused, this time with the right token.
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    ASSERT_TRUE(pump([&] { return host.countOf("registered") == 1; }));

    Endpoint phone(executor, executor.clock());
    Pairing wrongPhone = pairing;
    // Only the phone's token is wrong; room and server stay right, so the refusal can come only
    // from the token check.
    wrongPhone.invitation.token = std::string(64, 'd');
    phone.client.connect(wrongPhone.invitation, std::nullopt, {});
    ASSERT_TRUE(pump([&] { return phone.closes == 1; }));
    EXPECT_EQ(phone.lastOf("error")->code, "unauthorized");
    // A refused phone must not be announced to the host as a peer.
    EXPECT_EQ(host.countOf("peer"), 0u);
}

TEST_F(RelayTest, MalformedAndOversizeFramesGetErrorsNotACrash) {
    RelayProcess relay;
    Pairing pairing(relay.signalUrl());
    std::vector<QString> replies;
    bool closed = false;
    QWebSocket raw;
    raw.setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
    QObject::connect(&raw, &QWebSocket::textMessageReceived, [&](const QString& t) { replies.push_back(t); });
    QObject::connect(&raw, &QWebSocket::disconnected, [&] { closed = true; });
    // Decodes the reply at index i and returns its error code. The index counts from the last
    // replies.clear().
    auto code = [&](std::size_t i) { return RelayMessage::decode(replies.at(i).toStdString()).code; };

    // Before registering, anything but "register" ends the connection.
    raw.open(QUrl(QString::fromStdString(relay.signalUrl())));
    ASSERT_TRUE(pump([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
    raw.sendTextMessage("{not json");
    ASSERT_TRUE(pump([&] { return closed; }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(code(0), "invalid_message");

    // Both lambdas write to these variables for either connection, so they are reset before the
    // socket is reopened. A stale closed would defeat the check that the errors below leave the
    // connection open.
    replies.clear();
    closed = false;
    raw.open(QUrl(QString::fromStdString(relay.signalUrl())));
    ASSERT_TRUE(pump([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
    // Registers by hand with the message that SignalingClient would build, because the frames
    // below cannot be sent through its typed interface.
    raw.sendTextMessage(QString::fromStdString(SignalingClient::registration(pairing.invitation, pairing.hostToken, {}).encode()));
    ASSERT_TRUE(pump([&] { return replies.size() == 1; }));
    EXPECT_EQ(RelayMessage::decode(replies[0].toStdString()).type, "registered");

    // Six bad or undeliverable frames follow, sent without waiting. Answers come in the order
    // sent, so code(1) to code(6) belong to them, after "registered" at index 0.
    raw.sendTextMessage("[1,2,3]");
    raw.sendTextMessage(R"({"type":"route","revision":"x"})");
    // 262145 characters is one more than 256 * 1024.
    raw.sendTextMessage(QString(262145, 'x'));
    raw.sendBinaryMessage(QByteArray("\xff\xfe", 2));
    // Well formed, but no phone is in the room, so the answer is about the missing peer and not
    // the format.
    raw.sendTextMessage(QString::fromStdString(signal("nobody").encode()));
    // Valid JSON with an unknown type gets "unsupported", whereas broken content gets
    // "invalid_message".
    raw.sendTextMessage(R"({"type":"teleport"})");
    // One "registered" plus six errors makes seven.
    ASSERT_TRUE(pump([&] { return replies.size() == 7; }));
    EXPECT_EQ(code(1), "invalid_message");
    EXPECT_EQ(code(2), "invalid_message");
    EXPECT_EQ(code(3), "message_too_large");
    EXPECT_EQ(code(4), "invalid_message");
    EXPECT_EQ(code(5), "peer_unavailable");
    EXPECT_EQ(code(6), "unsupported");
    // After registration an error costs only the frame, while before it the first bad frame ended
    // the connection.
    EXPECT_FALSE(closed);

    // Far over any limit: the socket itself gives up on the frame; the relay lives on.
    raw.sendTextMessage(QString(2 * 1024 * 1024, 'y'));
    ASSERT_TRUE(pump([&] { return closed; }));
    // A new client that can register shows that the relay process outlived the dropped connection.
    Endpoint host(executor, executor.clock());
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    ASSERT_TRUE(pump([&] { return host.countOf("registered") == 1; }));
}

TEST_F(RelayTest, SilentRelayEndsTheConnectionByKeepalive) {
    RelayProcess relay;
    Pairing pairing(relay.signalUrl());
    Endpoint host(executor, executor.clock());
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    ASSERT_TRUE(pump([&] { return host.countOf("registered") == 1; }));

    executor.advance(25s);  // first probe, answered
    // The probe is due by the manual clock, but its answer crosses a real socket, so the event
    // loop has to run before probing() can turn false.
    ASSERT_TRUE(pump([&] { return !host.client.keepalive()->probing(); }));

    // Pausing leaves the connection open, so no socket error reports the silence and only the
    // keepalive can end it.
    relay.pause();
    executor.advance(25s);  // second probe, never answered
    ASSERT_TRUE(host.client.keepalive()->probing());
    // Real time passes here while the manual clock stands still, so an answer would have had its
    // chance to arrive without using up the timeout.
    pumpFor(100ms, &executor);
    // The limit is 10 s from the probe: at 9.999 s the connection must still be open, and the last
    // millisecond closes it.
    executor.advance(10s - 1ms);
    EXPECT_EQ(host.closes, 0);
    executor.advance(1ms);
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(host.client.lastCloseReason(), "keepalive timed out");
    relay.resume();
}

TEST_F(RelayTest, RelayThatGoesAwayIsReported) {
    RelayProcess relay;
    Pairing pairing(relay.signalUrl());
    Endpoint host(executor, executor.clock());
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    ASSERT_TRUE(pump([&] { return host.countOf("registered") == 1; }));
    // Here the connection itself ends, so the close is noticed without moving the manual clock,
    // and the reason differs from the keepalive's.
    relay.kill();
    ASSERT_TRUE(pump([&] { return host.closes == 1; }));
    EXPECT_EQ(host.client.lastCloseReason(), "closed by the service or network");
}

TEST_F(RelayTest, TlsRelayRegistersAndForgetsItsRoom) {
    const auto& certs = TestCertificates::shared();
    RelayProcess relay({"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")});
    // rfind with position 0 matches only at the start, so this tests for the prefix.
    ASSERT_EQ(relay.signalUrl().rfind("wss://", 0), 0u);
    Pairing pairing(relay.signalUrl());
    Endpoint host(executor, executor.clock());
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    ASSERT_TRUE(pump([&] { return host.countOf("registered") == 1; }));

    QtMainExecutor main;
    // The remover runs its work on Qt's own event loop, not on the manual executor, and gets the
    // same test CA as the host.
    HTTPServerDataRemover remover(main, QList<QSslCertificate>{certs.ca});
    // Runs one removal to its end and returns its error, or nullopt when the room was removed. The
    // room stays the same and only the proof varies.
    auto removeWith = [&](const std::string& proof) {
        ServerDataRemovalRequest request{ServerDataRemovalRequest::Kind::room,
                                         *ServerDataRemovalRequest::service(relay.signalUrl()),
                                         pairing.invitation.room, proof};
        bool finished = false;
        std::optional<ServerDataRemovalError> result;
        remover.remove(request, [&](auto error) {
            finished = true;
            result = error;
        });
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_TRUE(pump([&] { return finished; }));
        return result;
    };
    const auto refused = removeWith(std::string(64, '0'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ServerDataRemovalError::Kind::unauthorized);
    // A refused removal must leave the room and its connected host alone.
    EXPECT_EQ(host.closes, 0);

    // No error means success: the host token is the proof that allows removal. The relay then
    // tells the connected host "room_forgotten" and closes it.
    EXPECT_FALSE(removeWith(pairing.hostToken));
    ASSERT_TRUE(pump([&] { return host.closes == 1; }));
    EXPECT_EQ(host.lastOf("error")->code, "room_forgotten");

    // The room is gone: its phone is no longer admitted.
    Endpoint phone(executor, executor.clock());
    phone.client.connect(pairing.invitation, std::nullopt, {});
    ASSERT_TRUE(pump([&] { return phone.closes == 1; }));
    EXPECT_EQ(phone.lastOf("error")->code, "unauthorized");
}

TEST_F(RelayTest, TlsRelayKeepsAcceptingAfterClientsThatLeaveOrStallBeforeTheHandshake) {
    const auto& certs = TestCertificates::shared();
    RelayProcess relay({"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")});
    // Opens a plain TCP connection and sends no TLS bytes. The caller owns the descriptor and must
    // close it.
    auto connectRaw = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval patience{2, 0};  // a relay that stopped accepting leaves connect() waiting
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(relay.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "the relay stopped taking connections";
        return fd;
    };
    // Twice as many as Qt's default of pending connections leave before saying anything, and
    // as many again connect and stay silent while the checks run.
    for (int i = 0; i < 60; ++i) ::close(connectRaw());
    // Kept open until the end of the test, so the relay has 60 connections with no handshake while
    // curl and the host try to get in.
    std::vector<int> silent;
    for (int i = 0; i < 60; ++i) silent.push_back(connectRaw());

    // The independent client: curl over TLS gets an answer (a refused push is one).
    const std::string command = "curl -sk --max-time 20 -o /dev/null -w '%{http_code}' -X POST --data '{}' " +
                                relay.httpBase() + "/v1/push/event";
    FILE* pipe = ::popen(command.c_str(), "r");
    char status[8] = {};
    // The write-out format prints a three-digit status, and the zeroed buffer has room for it.
    const std::size_t read = std::fread(status, 1, 3, pipe);
    ::pclose(pipe);
    // Any 4xx will do, since it proves that a whole request was answered. When curl gets no answer
    // it prints 000, which fails here.
    EXPECT_EQ(std::string(status, read).substr(0, 1), "4") << "no HTTP answer over TLS within 20 s";

    // And a host still registers over wss.
    Pairing pairing(relay.signalUrl());
    Endpoint host(executor, executor.clock());
    host.client.connect(pairing.invitation, pairing.hostToken, {});
    EXPECT_TRUE(pump([&] { return host.countOf("registered") == 1; })) << "the host was not registered";
    for (int fd : silent) ::close(fd);
}

TEST_F(RelayTest, PushEventsAreAppendedToTheLog) {
    // The process id keeps test processes running at the same time from sharing a log.
    const std::string log = testing::TempDir() + "relay-push-" + std::to_string(::getpid()) + ".jsonl";
    // The relay appends, so lines left in an old file with this name would spoil the count below.
    std::remove(log.c_str());
    RelayProcess relay({"--push-log", log});
    Pairing pairing(relay.signalUrl());
    // Posts one event and returns the HTTP status as text. The room is fixed and the token is a
    // parameter, so a wrong token can be tried against a real room.
    auto post = [&](const std::string& hostToken, const std::string& id) {
        const std::string body = R"({"room":")" + pairing.invitation.room + R"(","hostToken":")" + hostToken +
                                 R"(","id":")" + id +
                                 R"(","kind":"codex","event":"needs_user","sessionHash":"s1","raisedAt":1700000000})";
        // The body stands in single quotes for the shell, so none of the values put into it may
        // contain one.
        const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
                                    "--data '" + body + "' " + relay.httpBase() + "/v1/push/event";
        FILE* pipe = ::popen(command.c_str(), "r");
        char status[8] = {};
        const std::size_t read = std::fread(status, 1, 3, pipe);
        ::pclose(pipe);
        return std::string(status, read);
    };
    EXPECT_EQ(post(pairing.hostToken, "h_000000000001"), "202");
    EXPECT_EQ(post(pairing.hostToken, "h_000000000002"), "202");
    EXPECT_EQ(post(pairing.hostToken, "h_000000000002"), "202");  // held as a repeat, not logged
    EXPECT_EQ(post(std::string(64, '0'), "h_000000000003"), "401");

    std::ifstream in(log);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(parseJson(line));
    // Four posts leave two lines: the repeated id is answered with 202 but not written again, and
    // the one with the wrong token is refused with 401.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["id"], "h_000000000001");
    EXPECT_EQ(lines[1]["id"], "h_000000000002");
    EXPECT_EQ(lines[1]["room"], pairing.invitation.room);
    EXPECT_EQ(lines[1]["raisedAt"], 1700000000);
    // The host token gives control of the room, so it must not end up in the log.
    EXPECT_FALSE(lines[1].contains("hostToken"));
    std::remove(log.c_str());
}

}  // namespace
}  // namespace morlane
