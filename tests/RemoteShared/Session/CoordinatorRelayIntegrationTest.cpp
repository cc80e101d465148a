// The coordinator over real sockets: morlane-relay on loopback, the cloud client as the host's
// transport, and a phone-role client (our own records, sender "client") that pairs and asks for
// a session. The relay's event log gives its own accept and close times for the back-off.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <fstream>

#include "CoordinatorSupport.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"
#include "SignalingTestSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testsupport::pumpUntil;
using testsupport::RelayProcess;

// The phone: a cloud client registered as the room's client, and the sealed exchange.
struct Phone {
    // Keeps signal messages alone, so that registration, route and other relay messages never take
    // a place in the queue that next() reads. The callback captures this, so a Phone must stay at
    // one address while its client can still call back.
    explicit Phone(Executor& main) : client(main, Clock::system(), SignalingKeepalive::Timing::host()) {
        client.onMessage = [this](const RelayMessage& m) {
            if (m.type == "signal") received.push_back(m);
        };
    }
    // The next host message, opened with the current cipher.
    std::optional<ProtectedMessage> next(PhoneSide& side) {
        // The cursor lets a message that came in before the call be returned at once. It moves on
        // even when the message does not open, so a bad message is not tried twice. A timeout
        // gives nullopt and leaves the cursor alone.
        if (!pumpUntil([&] { return read < received.size(); })) return std::nullopt;
        return side.open(received[read++]);
    }
    SignalingClient client;
    std::vector<RelayMessage> received;
    std::size_t read = 0;
};

// The time is in seconds, since differences between two events are compared directly with the
// back-off steps.
struct Event {
    std::string name;
    double at;
};

// Reads one JSON object per line. A line without an event or time throws, while a file that cannot
// be opened gives an empty list, which the test then catches by its count of gaps.
std::vector<Event> readEvents(const std::string& path) {
    std::vector<Event> out;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const Json json = parseJson(line);
        out.push_back({json.at("event").get<std::string>(), json.at("at").get<double>()});
    }
    return out;
}

// Asks the relay to drop the host's socket and succeeds only on a finished reply with status 204.
// The request is pumped to its end here because the manager that owns the reply dies on return.
// Room and token go into the JSON text unescaped, so they must be plain text such as hex.
bool closeHost(const RelayProcess& relay, const std::string& room, const std::string& token) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(relay.httpBase() + "/v1/dev/close-host")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const std::string body = R"({"room":")" + room + R"(","token":")" + token + R"("})";
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(body));
    const bool done = pumpUntil([&] { return reply->isFinished(); });
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return done && status == 204;
}

TEST(CoordinatorRelayIntegrationTest, PairRequestASessionAndReconnectWithBackOff) {
    // Qt's sockets and timers need the application object, so it comes before everything that uses
    // them.
    testsupport::qtApp();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string eventLog = folder.filePath("events.jsonl").toStdString();
    // The folder is declared before the relay, so it is destroyed after it and the log's directory
    // exists for as long as the relay object does.
    RelayProcess relay({"--event-log", eventLog});

    QtMainExecutor main;
    ManualExecutor proofQueue;
    MemoryDefaults defaults;
    auto store = std::make_shared<MemoryPairStore>();
    auto cloud = std::make_shared<SignalingClient>(main, Clock::system(), SignalingKeepalive::Timing::host());
    // Media is faked here: the engine records each session it is asked to make, and that count
    // shows when the coordinator has moved on to media.
    auto engine = std::make_shared<FakeMediaEngine>();
    RemoteCoordinator::Environment environment{main,
                                               proofQueue,
                                               Clock::system(),
                                               defaults,
                                               store,
                                               nullptr,
                                               cloud,
                                               std::make_shared<FakeTransport>(),
                                               std::make_shared<SystemRenewalScheduler>(main, Clock::system()),
                                               engine,
                                               nullptr};
    auto logs = std::make_shared<CapturingLogSink>();
    // Installed before the coordinator exists, so that the trail holds its very first status,
    // which is checked at the end.
    Log::setSink(logs);
    RemoteCoordinator coordinator(environment);
    // Filters the captured log down to status changes, in order. The prefix "host status: " is 13
    // characters long, so substr(13) leaves just the status text.
    auto trail = [&] {
        std::vector<std::string> out;
        for (const auto& record : logs->records()) {
            if (record.message.rfind("host status: ", 0) == 0) out.push_back(record.message.substr(13));
        }
        return out;
    };

    // ---- first pairing ----
    const PairInvitation shown = coordinator.createPair(relay.signalUrl(), "Desk");
    coordinator.start(true);
    // The host has to be in the room before the phone joins, and the phone's request has to wait
    // for the route. A peer without an authorized route is a session failure.
    ASSERT_TRUE(pumpUntil([&] { return coordinator.hostRegistered(); }));
    Phone phone(main);
    phone.client.connect(shown, std::nullopt, {});
    EnrollingPhone enrolling(shown, "Ana's phone");
    ASSERT_TRUE(pumpUntil([&] { return coordinator.routeAuthorized(); }));
    phone.client.send(enrolling.requestMessage());
    auto challenge = phone.next(enrolling.side);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->kind, "enrollmentChallenge");
    enrolling.challenged(*challenge, Clock::system().wallDate());
    phone.client.send(enrolling.proofMessage());
    // The switch sits between building the proof and reading the reply: the proof still goes out
    // under the earlier cipher, and enrollmentReady is opened under the session key.
    enrolling.useSessionKey();
    auto ready = phone.next(enrolling.side);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->kind, "enrollmentReady");
    // The phone checks the host's confirmation against its own keys, which shows that both ends
    // reached the same secrets without sending them. The comparison code below is matched in the
    // same way.
    EXPECT_TRUE(enrolling.keys->confirms(*ready->body, PairEnrollment::hostRole));
    ASSERT_TRUE(pumpUntil([&] { return coordinator.awaitingApproval(); }));
    EXPECT_EQ(coordinator.pairingComparisonCode(), enrolling.keys->comparisonCode);

    coordinator.approve();
    auto accepted = phone.next(enrolling.side);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->kind, "accepted");
    // The accepted body is a new invitation holding the lasting trust, not the one first shown. It
    // must equal what the phone worked out for itself, and the paired phone connects with it from
    // here on.
    const PairInvitation trust = PairInvitation::fromJson(parseJson(toString(*accepted->body)));
    EXPECT_EQ(trust.key, enrolling.keys->trustKey);
    EXPECT_EQ(trust.token, enrolling.keys->trustToken);
    phone.client.send(enrolling.side.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})")));
    ASSERT_TRUE(pumpUntil([&] { return engine->made.size() == 1; }));
    phone.client.close();

    // The pairing changed under the registration: the host registers again with the new trust.
    ASSERT_TRUE(pumpUntil([&] { return coordinator.hostRegistered() && coordinator.retryCount() == 1; }));

    // ---- a session with the paired phone ----
    Phone paired(main);
    paired.client.connect(trust, std::nullopt, {});
    ASSERT_TRUE(pumpUntil([&] { return coordinator.routeAuthorized(); }));
    PhoneSide side(trust);
    side.request = hexText::random();
    paired.client.send(side.message("request", std::nullopt, 0));
    auto sessionChallenge = paired.next(side);
    ASSERT_TRUE(sessionChallenge);
    ASSERT_EQ(sessionChallenge->kind, "challenge");
    // The host picks the session id in its challenge. The phone must take it over before it builds
    // the proof, which belongs to that session.
    side.session = sessionChallenge->session;
    paired.client.send(side.message("proof", std::nullopt, 0));
    auto sessionAccepted = paired.next(side);
    ASSERT_TRUE(sessionAccepted);
    EXPECT_EQ(sessionAccepted->kind, "accepted");
    EXPECT_EQ(coordinator.status(), "Connecting live desktop…");
    paired.client.send(side.message("acceptedAck", toBytes(R"({"name":"Ana's phone"})")));
    // The first session was made at the end of the enrollment, so this one brings the count to 2.
    ASSERT_TRUE(pumpUntil([&] { return engine->made.size() == 2; }));
    paired.client.close();
    // The fake media never connects here, so the loss of the phone's signaling connection is
    // enough to end the session and return the host to waiting.
    ASSERT_TRUE(pumpUntil([&] { return coordinator.session().empty(); }));
    EXPECT_EQ(coordinator.status(), "Ready for your paired phone");

    // ---- the relay cuts the host three times ----
    const HostPair pair = *coordinator.hostPair();
    // The first cut must find the count at 0. With the 1 left by the pairing it would start at the
    // second step, 1 s instead of 0.5 s.
    ASSERT_TRUE(pumpUntil([&] { return coordinator.retryCount() == 0; }));  // 5 s of stable registration
    // Each cut follows the last registration at once, before the 5 s that reset the count, so the
    // delays grow through 0.5, 1 and 2 s. Waiting for reconnecting first matters: hostRegistered
    // may still be true from before the cut, and the next cut would then come too soon.
    for (int cut = 0; cut < 3; ++cut) {
        ASSERT_TRUE(closeHost(relay, pair.invitation.room, pair.hostToken));
        ASSERT_TRUE(pumpUntil([&] { return coordinator.reconnecting(); }));
        ASSERT_TRUE(pumpUntil([&] { return coordinator.hostRegistered(); }));
    }
    ASSERT_TRUE(pumpUntil([&] { return coordinator.retryCount() == 0; }));  // the count resets after 5 s
    ASSERT_TRUE(closeHost(relay, pair.invitation.room, pair.hostToken));
    ASSERT_TRUE(pumpUntil([&] { return coordinator.reconnecting(); }));
    ASSERT_TRUE(pumpUntil([&] { return coordinator.hostRegistered(); }));

    // Gaps from each close to the relay's next accept.
    const std::vector<Event> events = readEvents(eventLog);
    // Pairs each forced close with the first accept after it; a close at 10.0 and an accept at
    // 10.5 give a gap of 0.5. Both phones have closed their connections by then, so the accept
    // after a cut is the host's.
    std::vector<double> gaps;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name != "host-closed") continue;
        for (std::size_t j = i + 1; j < events.size(); ++j) {
            if (events[j].name == "accepted") {
                gaps.push_back(events[j].at - events[i].at);
                break;
            }
        }
    }
    // Three growing steps, then the first step again for the cut made after the reset.
    const std::vector<double> expected{0.5, 1, 2, 0.5};
    ASSERT_EQ(gaps.size(), expected.size());
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // Never early; late only by what a busy machine adds, well short of the next step.
        EXPECT_GE(gaps[i], expected[i] - 0.02) << i;
        // The upper bounds are 0.95, 1.65 and 3.05 s for steps of 0.5, 1 and 2 s. The first two
        // stay below the lower bounds of the next step, 0.98 and 1.98 s, so a skipped step cannot
        // pass as a slow one.
        EXPECT_LT(gaps[i], expected[i] * 1.4 + 0.25) << i;
    }

    // The status texts of one cut, in the catalogue's order.
    const std::vector<std::string> statuses = trail();
    const std::vector<std::string> cutTexts{"Connection interrupted · retrying…", "Connecting securely…",
                                            "Ready for your paired phone"};
    // Guards both the step back of three from the end and the three indexed reads below.
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()), cutTexts);
    EXPECT_EQ(statuses[0], "Disconnected");  // createPair stops first
    EXPECT_EQ(statuses[1], "Connecting securely…");
    EXPECT_EQ(statuses[2], "Ready for your paired phone");

    coordinator.stop();
    // The sink is shared by the whole process, so it is taken out before later tests log anything.
    Log::setSink(nullptr);
}

}  // namespace
}  // namespace morlane::testing
