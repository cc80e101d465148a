// The coordinator on a local route across two network namespaces: the real LAN transport with
// Avahi, the real one-hop link proof on both ends, and a recording media engine on the host. The
// phone sends media signals while the proof runs; the host holds them, offers only once the link
// is proven, and then hands the held signals to the media session in the order they came.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CoordinatorSupport.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Net/QtLocalStreamNetwork.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"
#include "Support/NamespaceLabSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using test::ChildProcess;

using test::LabChild;
// Both child tests report through this function. The parent test sees each text with "LAB " in
// front, so say("registered") is the line it awaits as "LAB registered".
const auto say = LabChild::say;

// The host's pairing, shared with the phone through the file that MORLANE_LAB_PAIR names.
const char* pairFile() { return std::getenv("MORLANE_LAB_PAIR"); }

MediaSignal candidate(int number) {
    MediaSignal signal;
    signal.kind = "candidate";
    signal.candidate = "candidate:" + std::to_string(number) + " 1 udp 2122260223 10.79.3.2 " +
                       std::to_string(40000 + number) + " typ host";
    signal.mid = "0";
    signal.line = 0;
    return signal;
}

// The real proof, with its success written into the media engine's journal at the moment the
// coordinator learns of it. Lives on the main executor like the proof's callbacks.
class JournaledProof final : public SessionLocalProof {
public:
    // The wrapper takes over the inner proof's three callbacks and passes them on to its own. It
    // looks these up when an event arrives, so the coordinator can set them after construction.
    // The journal is held by reference and must outlive the proof.
    JournaledProof(std::shared_ptr<SessionLocalProof> proof, std::vector<std::string>& journal) : proof_(std::move(proof)) {
        proof_->onProven = [this, &journal](const ProvenLocalLink& link) {
            // The entry is written before the event is passed on, because the coordinator reacts
            // by creating media and that writes into the same journal. The other way round,
            // "proven" could land behind "create".
            journal.push_back("proven");
            if (onProven) onProven(link);
        };
        proof_->onInvalidated = [this] {
            if (onInvalidated) onInvalidated();
        };
        proof_->onLocalNetworkDenied = [this] {
            if (onLocalNetworkDenied) onLocalNetworkDenied();
        };
    }
    void setPeer(const LocalProbeEndpoint& endpoint) override { proof_->setPeer(endpoint); }
    void close() override { proof_->close(); }
    std::string stageSummary() const override { return proof_->stageSummary(); }
    bool isLocalNetworkDenied() const override { return proof_->isLocalNetworkDenied(); }
    LocalProbeEndpoint endpoint() const override { return proof_->endpoint(); }

private:
    std::shared_ptr<SessionLocalProof> proof_;
};

// The host: a coordinator in local-only mode whose media sessions are recorders. Prints every
// proof and media event as it happens.
TEST(CoordinatorLocalRouteInNamespace, DISABLED_Host) {
    LabChild child("lab-host");
    QCoreApplication& app = child.app();
    QtMainExecutor& main = child.main();
    SerialQueue proofQueue("morlane.local-proof");
    MemoryDefaults defaults;

    HostPair pair = HostPair::create("ws://127.0.0.1:9/signal", "Lab Desk", std::nullopt, Clock::system().wallDate());
    // The record is filled in by hand as a completed pairing, as no phone scans an invitation in
    // this test. The process id in the service name keeps hosts of different runs apart on the
    // network.
    pair.paired = true;
    pair.invitation.version = 1;
    pair.invitation.expires = PairInvitation::distantFuture;
    pair.phoneName = "Lab phone";
    pair.invitation.durableHostID = hexText::random();
    pair.invitation.ownerPairID = hexText::random();
    pair.invitation.localServiceName = "Morlane Lab " + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. As the host reports "registered" much later, and the parent starts the phone after
    // that line, the phone finds a complete file.
    std::ofstream(pairFile()) << writeJson(pair.toJson(), JsonForm::plain);
    auto store = std::make_shared<MemoryPairStore>();
    store->save(pair);

    auto engine = std::make_shared<FakeMediaEngine>();
    // Real LAN signalling goes into the local slot, while the cloud slot gets a fake that is not
    // needed in local-only mode.
    auto local = std::make_shared<LocalSignalingTransport>(defaults, main, Clock::system(), QtLocalStreamNetwork::shared());
    RemoteCoordinator coordinator({main, proofQueue, Clock::system(), defaults, store, nullptr,
                                   std::make_shared<FakeTransport>(), local,
                                   std::make_shared<SystemRenewalScheduler>(main, Clock::system()), engine,
                                   [&, real = linkProofBuilder(main)](const std::string& room, const std::string& epoch,
                                                                      const std::string& session, const Bytes& key)
                                       -> std::shared_ptr<SessionLocalProof> {
                                       // The real builder can return null when it finds no usable
                                       // link. That null has to be passed on as it is, since the
                                       // wrapper's constructor dereferences the proof it gets.
                                       auto proof = real(room, epoch, session, key);
                                       return proof ? std::make_shared<JournaledProof>(proof, engine->journal) : nullptr;
                                   }});
    coordinator.observe([&](RemoteCoordinator::Published which) {
        // Observers are told before the value changes, so hostRegistered() read directly in the
        // callback would give the old value. Posting to the main executor reads it after the write
        // is done.
        main.post([&, which] {
            if (which == RemoteCoordinator::Published::hostRegistered && coordinator.hostRegistered()) say("registered");
        });
    });
    std::size_t shown = 0;
    QTimer journal;
    // The recording engine only collects entries, so a timer prints the new ones every 20 ms. The
    // index of the next unprinted entry lives outside the handler, which prints each entry once
    // and in journal order.
    QObject::connect(&journal, &QTimer::timeout, [&] {
        for (; shown < engine->journal.size(); ++shown) {
            std::string line = engine->journal[shown];
            if (line == "create") {
                const auto& link = engine->made.back()->configuration.localLink;
                line += link ? " link " + link->localAddress + " " + link->peerAddress : " no link";
            }
            if (line == "receive:candidate") {
                // The n-th received signal of the newest session.
                std::size_t index = 0;
                // Counting the earlier "receive:" entries gives the position of this signal in the
                // received list. With "proven", "create", "offer" and three candidates in the
                // journal, the entry at index 4 has one such entry before it, so it is printed
                // with received.at(1), the second candidate.
                for (std::size_t i = 0; i < shown; ++i) index += engine->journal[i].rfind("receive:", 0) == 0 ? 1 : 0;
                line += " " + engine->made.back()->received.at(index).candidate.value_or("");
            }
            say("media " + line);
        }
    });
    journal.start(20);

    coordinator.restore();
    // Changing the mode stops the coordinator, so it has to be done before start(). The pairing is
    // restored first because start() refuses to connect without one.
    coordinator.setLocalOnly(true);
    coordinator.start(true);
    QTimer::singleShot(std::atoi(std::getenv("MORLANE_LAB_SECONDS")) * 1000, &app, [&] {
        // The coordinator is stopped while the event loop is still running; quitting comes second.
        coordinator.stop();
        app.quit();
    });
    app.exec();
}

// The phone: admission over the LAN transport, the session hand-shake with the sealed records,
// then — once the host's proof exists (its endpoint arrived) — three media signals before its
// own endpoint, so that they reach the host while the proof runs.
TEST(CoordinatorLocalRouteInNamespace, DISABLED_Phone) {
    LabChild child("lab-phone");
    QCoreApplication& app = child.app();
    QtMainExecutor& main = child.main();
    SerialQueue proofQueue("morlane.local-link-proof");
    MemoryDefaults defaults;

    std::ifstream file(pairFile());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const PairInvitation invitation = HostPair::fromJson(parseJson(text)).invitation;
    PhoneSignalSide side(invitation);
    side.request = hexText::random();
    std::string epoch;
    std::shared_ptr<SessionLocalProof> proof;
    std::optional<LocalProbeEndpoint> hostEndpoint;

    auto transport = std::make_shared<LocalSignalingTransport>(defaults, main, Clock::system(),
                                                               QtLocalStreamNetwork::shared());
    // The epoch arrives with the host's challenge during admission. It is kept here because the
    // proof builder needs it later, together with the room, session and key.
    transport->onAuthenticatedLocalSignaling = [&](const LocalOwnerChallenge& challenge) { epoch = challenge.epoch; };
    // A closed transport ends the child process instead of leaving it to wait for its time limit.
    // The printed reason then appears in its output.
    transport->onClose = [&] {
        say("closed " + transport->lastCloseReason().value_or(""));
        app.quit();
    };
    // Both the proof and the host's endpoint must exist before this is called, as it dereferences
    // both. They become ready in either order, so the two places that supply one check for the
    // other, and whichever comes second makes the call.
    auto sendEndpoint = [&] {
        for (int number = 1; number <= 3; ++number) {
            transport->send(side.message("media", toBytes(writeJson(candidate(number).toJson(), JsonForm::plain))));
        }
        say("sent held signals");
        proof->setPeer(*hostEndpoint);
        transport->send(side.message("localEndpoint", toBytes(writeJson(proof->endpoint().toJson(), JsonForm::plain))));
    };
    transport->onMessage = [&](const RelayMessage& message) {
        if (message.type == "peer" && message.online.value_or(false)) {
            MacShareBlocker::Handshake handshake;
            handshake.mode = "picture";
            transport->send(side.message("request", toBytes(writeJson(handshake.toJson(), JsonForm::plain)), 0));
            return;
        }
        if (message.type != "signal") return;
        const ProtectedMessage opened = side.open(message);
        say("signal " + opened.kind);
        if (opened.kind == "challenge") {
            // The session id from the challenge must be stored before the next message is built,
            // since side.message() draws on the state of side.
            side.session = opened.session;
            transport->send(side.message("proof", std::nullopt, 0));
        } else if (opened.kind == "accepted") {
            transport->send(side.message("acceptedAck", toBytes(R"({"name":"Lab phone","mode":"picture"})")));
            const LocalProofBuilder builder = linkProofBuilder(main);
            // The builder runs on its own queue and the result is posted back, so the proof and
            // the host's endpoint are touched on the main executor alone and need no lock. The
            // session id is copied into the task, which makes it independent of later changes to
            // side.
            proofQueue.post([&, builder, session = side.session] {
                auto made = builder(invitation.room, epoch, session, invitation.key);
                main.post([&, made] {
                    proof = made;
                    if (!proof) {
                        say("no link");
                        return;
                    }
                    proof->onProven = [](const ProvenLocalLink&) { say("proven"); };
                    if (hostEndpoint) sendEndpoint();
                });
            });
        } else if (opened.kind == "localEndpoint" && !hostEndpoint) {
            hostEndpoint = LocalProbeEndpoint::decode(toString(opened.body.value_or(Bytes{})));
            if (proof) sendEndpoint();
        }
    };
    transport->connect(invitation, std::nullopt, {});
    // An upper limit of 60 s, so that a hand-shake that stalls does not leave the child process
    // running.
    QTimer::singleShot(60000, &app, [&] { app.quit(); });
    app.exec();
    if (proof) proof->close();
    transport->close();
}

class CoordinatorLocalRouteNamespaceTest : public ::testing::Test {
protected:
    // A skip in SetUp() keeps the test body from running, but TearDown() is still called. The lab
    // is then a null pointer, on which reset() does nothing.
    void SetUp() override {
        if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        if (auto reason = test::NamespaceAvahi::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        lab = std::make_unique<test::NamespaceLab>();
    }
    void TearDown() override { lab.reset(); }

    // The two roles carry the DISABLED_ prefix, which keeps them out of an ordinary run; they are
    // started here by name as separate processes. Both get the same path for the pairing file, in
    // the lab's folder, so the lab has to exist first.
    std::unique_ptr<ChildProcess> child(const std::string& ns, const std::string& bus, const std::string& role) {
        return std::make_unique<ChildProcess>(test::NamespaceLab::childTest(
            ns, "CoordinatorLocalRouteInNamespace.DISABLED_" + role,
            {{"DBUS_SYSTEM_BUS_ADDRESS", bus}, {"MORLANE_LAB_SECONDS", "40"},
             {"MORLANE_LAB_PAIR", (lab->folder() / "pair.json").string()}}));
    }

    std::unique_ptr<test::NamespaceLab> lab;
};

TEST_F(CoordinatorLocalRouteNamespaceTest, ProofRunsBeforeTheOfferAndSignalsHeldMeanwhileFollowInOrder) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vHost", "10.79.3.1/24", b, "vPhone", "10.79.3.2/24"));
    const auto* hostAvahi = lab->startAvahi(a, "vHost");
    const auto* phoneAvahi = lab->startAvahi(b, "vPhone");
    ASSERT_TRUE(hostAvahi && phoneAvahi);

    auto host = child(a, hostAvahi->bus, "Host");
    // The phone must not start earlier: this line shows that the pairing file has been written and
    // that the host is registered.
    ASSERT_TRUE(host->waitForLine("LAB registered", 20s));
    // The host's advertisement reaches the phone's daemon within a moment; one more attempt
    // covers a slow first answer.
    std::unique_ptr<ChildProcess> phone;
    bool offered = false;
    for (int attempt = 0; attempt < 2 && !offered; ++attempt) {
        phone = child(b, phoneAvahi->bus, "Phone");
        offered = host->waitForLine("LAB media offer", 40s).has_value();
    }
    ASSERT_TRUE(offered);
    // The third candidate is the last entry the comparison needs. Waiting for it before the
    // children are finished ensures that the host's printing timer has put out all six lines.
    ASSERT_TRUE(host->waitForLine("LAB media receive:candidate candidate:3", 10s));
    EXPECT_TRUE(phone->waitForLine("LAB sent held signals", 1s));
    phone->finish(1s);
    host->finish(1s);

    // The host's own account, in order: the proof proven, media made with the proven link, the
    // offer, then the held signals as sent.
    std::vector<std::string> events;
    for (const auto& line : host->output()) {
        // "LAB media " is ten characters long, so "LAB media offer" becomes "offer".
        if (line.rfind("LAB media", 0) == 0) events.push_back(line.substr(10));
    }
    // The assertion guards the range below, which reads six entries from the start. Later entries,
    // if there are some, are left out of the comparison.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
              (std::vector<std::string>{"proven", "create link 10.79.3.1 10.79.3.2", "offer",
                                        "receive:candidate " + *candidate(1).candidate,
                                        "receive:candidate " + *candidate(2).candidate,
                                        "receive:candidate " + *candidate(3).candidate}));
}

}  // namespace
}  // namespace morlane::testing
