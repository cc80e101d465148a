// The coordinator over the real media engine: a phone-role media session answers the host's
// offer through the sealed "media" messages, both connect on loopback, and control packets
// travel the real "control" channel both ways.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// One engine object makes both ends of the connection: the coordinator reaches it through the
// harness, and the phone end is made from it directly. Phone signals are sealed and delivered
// through the fake cloud as they arise, while host signals are picked out of the sent messages
// during each pump.
TEST(CoordinatorPeerMediaTest, SessionConnectsAndControlTravelsTheRealChannel) {
    Harness h;
    h.storePaired();
    h.registerHost();
    h.cloud->deliver(h.routeMessage("remote"));
    PhoneSide phone = h.openSession();

    MemoryDefaults defaults;
    PeerMedia::Environment environment;
    environment.main = &h.main;
    environment.defaults = &defaults;
    environment.allowLoopback = true;
    environment.level52Capability = &sharedLevel52();
    auto engine = std::make_shared<PeerMediaEngine>(environment);
    // Set before the acceptedAck below, because that message is what makes the coordinator start
    // its media session.
    h.engine->real = engine;

    SessionMediaConfiguration phoneSide;
    phoneSide.isHost = false;
    auto phoneMedia = engine->make(phoneSide);
    ASSERT_TRUE(phoneMedia);
    std::vector<std::string> phoneStates;
    std::vector<Bytes> phoneControl;
    phoneMedia->onState = [&](const std::string& word) { phoneStates.push_back(word); };
    phoneMedia->onControl = [&](const Bytes& bytes) { phoneControl.push_back(bytes); };
    phoneMedia->onSignal = [&](const MediaSignal& signal) {
        h.cloud->deliver(phone.message("media", toBytes(writeJson(signal.toJson(), JsonForm::plain))));
    };
    std::vector<std::string> received;
    h.c().onControl = [&](const Bytes& bytes) { received.push_back(toString(bytes)); };

    h.cloud->deliver(phone.message("acceptedAck", toBytes(R"({"name":"Ana's phone","mode":"picture"})")));
    // Runs inside the pump condition, since the host's signals appear over several turns of the
    // main executor. The body is optional, so it is tested before it is read.
    auto relayHostMedia = [&] {
        for (const auto& message : h.hostMessages(phone)) {
            if (message.kind == "media" && message.body) {
                phoneMedia->receive(MediaSignal::fromJson(parseJson(toString(*message.body))));
            }
        }
    };
    // The phone's state list must equal exactly one "connected". A further state word, such as a
    // drop followed by a reconnect, would keep the condition false and fail the wait.
    ASSERT_TRUE(pumpUntil(h.main, [&] {
        relayHostMedia();
        return h.c().connected() && phoneStates == std::vector<std::string>{"connected"};
    })) << h.c().status();
    EXPECT_EQ(h.authenticated, 1);
    ASSERT_TRUE(h.c().media());
    ASSERT_TRUE(pumpUntil(h.main, [&] { return h.c().media()->lastRoute() == "Direct"; }));

    // The phone's control packet reaches the coordinator's intake in order, with its stamps.
    ControlPacket packet;
    // The packet must carry the host's current session, and its sequence starts at 1 as the first
    // packet from this phone.
    packet.session = h.c().session();
    packet.sequence = 1;
    packet.action.action = "heartbeat";
    ASSERT_TRUE(phoneMedia->sendControl(toBytes(packet.encode())));
    ASSERT_TRUE(pumpUntil(h.main, [&] { return h.c().media()->controlChannelSummary().find("received=1") != std::string::npos; }));
    // An ended session leaves an empty id, as the end of this test shows, so a 64-character id
    // means the packet did not end the session.
    EXPECT_TRUE(h.c().session().size() == 64) << "the session ended: " << h.c().lastSessionFailure().value_or("");

    // The host's control message reaches the phone.
    RemoteAction action;
    action.action = "heartbeat";
    ASSERT_TRUE(h.c().sendControl(action));
    ASSERT_TRUE(pumpUntil(h.main, [&] { return phoneControl.size() == 1; }));
    const ControlPacket sent = ControlPacket::decode(toString(phoneControl[0]));
    EXPECT_EQ(sent.session, h.c().session());
    EXPECT_EQ(sent.action.action, "heartbeat");
    // The rfind at position 0 is a prefix test, so whatever follows these counters in the summary
    // may change. By now the host has sent one packet and taken in one.
    EXPECT_EQ(h.c().media()->controlChannelSummary().rfind("sent=1 refused=[] received=1", 0), 0u);

    // The phone leaving ends the host's session.
    phoneMedia->close();
    // Nothing is delivered through the cloud here, so the host has to notice the phone's departure
    // from the media connection itself.
    ASSERT_TRUE(pumpUntil(h.main, [&] { return h.c().session().empty(); }));
    EXPECT_EQ(h.c().status(), "Ready for your paired phone");
    h.c().stop();
    h.run();
}

}  // namespace
}  // namespace morlane::testing
