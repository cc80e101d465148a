// The host's guest controller against the development relay's guest service, in process: the
// relay's frames must be what the controller accepts, and the guest's side (written here from
// the wire rules) must get through admission, request, ticket, signalling and liveness.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "RemoteShared/Signaling/RelayMessage.hpp"
#include "tools/relay/RelayRooms.hpp"
#include "GuestTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::guesttest;
using namespace std::chrono_literals;

constexpr relay::RelayRooms::PeerId kHost = 1;
constexpr relay::RelayRooms::PeerId kGuest = 5;

// Encodes to wire text, so the relay is handed what a socket would carry. Only the host role
// announces the feature, and the hash stays absent unless the caller passes one.
std::string registerText(const std::string& role, const std::string& room, const std::string& token,
                         std::optional<std::string> hash = std::nullopt) {
    RelayMessage m;
    m.type = "register";
    m.version = 1;
    m.role = role;
    m.room = room;
    m.token = token;
    m.clientTokenHash = std::move(hash);
    if (role == "host") m.features = std::vector<std::string>{"guest-v1"};
    return m.encode();
}

std::string guestText(const GuestRelayFrame& frame) {
    RelayMessage m;
    m.type = "guest";
    m.version = 1;
    m.guest = frame;
    return m.encode();
}

class GuestRelayService : public ::testing::Test {
protected:
    // Both registrations come before the controller exists, so their outcomes are dropped rather
    // than passed to deliver(), which would hand host frames to a null controller.
    void SetUp() override {
        rooms.received(kHost, registerText("host", room, hostToken, SecureRandom::digest(std::string(64, 'c'))));
        rooms.received(kGuest, registerText("guest", room, ""));
        HostGuestController::Environment env;
        env.main = &main;
        // Both clocks read the ManualExecutor that the relay's wall clock also reads, so
        // main.advance() moves host and relay together.
        env.clock = [this] { return main.clock().uptimeSeconds(); };
        env.wallDate = [this] { return main.clock().wallDate(); };
        env.random = [](std::size_t n) { return crypto::randomBytes(n); };
        env.makePeer = [this](const std::vector<ICEServerConfiguration>& servers, std::shared_ptr<GuestCaptureLease> lease) {
            readyServers = servers;
            peer = std::make_shared<FakePeer>(std::move(lease));
            return peer;
        };
        env.copySecret = [this](const std::string& url) { link = url; };
        controller = HostGuestController::make(env);
        controller->context = [this] { return context; };
        // The relay answers inside send: its replies go through deliver() and back into
        // controller->receive() before send returns. That is why create() can be followed at once
        // by a check for the confirmed link, with no time advanced.
        controller->send = [this](const GuestRelayFrame& frame) {
            deliver(rooms.received(kHost, guestText(frame)));
            return true;
        };
        controller->start();
    }

    // Splits one batch by receiver. Guest frames are kept whole for lastToGuest(), while
    // guestInbox keeps just a name, either the operation or the message type. A message to the
    // host without a guest frame is left out, since the controller takes frames only.
    void deliver(const std::vector<relay::RelayRooms::Outcome>& outcomes) {
        for (const auto& o : outcomes) {
            if (!o.message) continue;
            if (o.peer == kHost && o.message->guest) hostInbox.push_back(*o.message->guest);
            if (o.peer == kGuest) guestInbox.push_back(o.message->guest ? o.message->guest->operation : o.message->type);
            if (o.peer == kGuest && o.message->guest) guestFrames.push_back(*o.message->guest);
        }
        // The host's frames reach the controller after the relay is done with the sender's.
        while (!hostInbox.empty()) {
            // Copied and popped before the call because receive() may send, which re-enters
            // deliver() and changes this same queue; a reference to the front could then dangle,
            // and the frame would be handled twice.
            const auto frame = hostInbox.front();
            hostInbox.pop_front();
            controller->receive(frame);
        }
    }
    void fromGuest(const GuestRelayFrame& frame) { deliver(rooms.received(kGuest, guestText(frame))); }
    // Searches from the newest frame back. The pointer goes into guestFrames, so a later frame to
    // the guest may move the storage; copy what is needed before sending again.
    const GuestRelayFrame* lastToGuest(const std::string& operation) const {
        for (auto it = guestFrames.rbegin(); it != guestFrames.rend(); ++it) {
            if (it->operation == operation) return &*it;
        }
        return nullptr;
    }

    const std::string hostToken = std::string(64, 'a');
    // Members initialise in the order written: the room needs hostToken, the relay needs stun, and
    // the context needs room and main.
    const std::string room = SecureRandom::digest(hostToken);
    const ICEServerConfiguration stun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};
    ManualExecutor main;
    relay::RelayRooms rooms{relay::RelayRooms::Options{{stun}, 600, 300, 3600, 3600, [this] { return main.clock().wallDate(); }}};
    HostGuestContext context{room, std::string(64, 'b'), "http://127.0.0.1:8080", std::string(64, 'd'), "1", "1",
                             "display", main.clock().wallDate() + 3600};
    std::shared_ptr<HostGuestController> controller;
    std::shared_ptr<FakePeer> peer;
    std::vector<ICEServerConfiguration> readyServers;
    std::string link;
    std::deque<GuestRelayFrame> hostInbox;
    std::vector<std::string> guestInbox;
    std::vector<GuestRelayFrame> guestFrames;
};

// Each step uses what the guest would hold by then: first the link's fragment, then the approval,
// then the key derived from the grant.
TEST_F(GuestRelayService, AGuestGetsFromLinkToLiveViewingThroughTheRelay) {
    controller->create();
    ASSERT_EQ(controller->rows().size(), 1u);
    ASSERT_TRUE(controller->rows()[0].linkReady) << "the relay answered the invite with \"created\"";
    const std::string id = controller->rows()[0].id;
    controller->copyLink(id);
    ASSERT_FALSE(link.empty());
    const auto fragment = base64UrlDecode(link.substr(link.find('#') + 1));
    const auto invite = GuestInviteLink::fromJson(Json::parse(std::string(fragment->begin(), fragment->end())));

    // The guest: admission by the secret, then its signed request.
    GuestRelayFrame join = frameOf("join");
    join.grantID = invite.grantID;
    join.ticket = invite.secret;
    fromGuest(join);
    const Recipient recipient;
    GuestRelayFrame request = recipient.pending(context.origin, invite.room, invite.grantID);
    // The signature covers the grant id but not the operation, so the frame can be renamed and
    // sent without the id while the signed text stays the same.
    request.operation = "request";
    request.grantID.reset();
    fromGuest(request);
    ASSERT_EQ(controller->rows().at(0).status, "Recipient requests viewing");
    EXPECT_EQ(controller->rows()[0].fingerprint, hexEncode(crypto::sha256(recipient.signing.publicKey().x963Representation())));

    controller->approve(id);
    const auto* approval = lastToGuest("approve");
    ASSERT_NE(approval, nullptr);
    ASSERT_TRUE(GuestCrypto::verify(approval->grant->signedFields(), *approval->signature, invite.publicKey));
    const GuestGrant grant = *approval->grant;
    const Bytes key = GuestCrypto::sharedKey(recipient.agreement, grant.hostAgreementKey, grant);

    GuestRelayFrame ticket = frameOf("ticket");
    ticket.ticket = *approval->ticket;
    fromGuest(ticket);
    ASSERT_TRUE(peer) << "the relay's \"ready\" made the peer";
    EXPECT_EQ(readyServers, std::vector<ICEServerConfiguration>{stun});
    ASSERT_TRUE(lastToGuest("ready"));
    EXPECT_EQ(lastToGuest("ready")->servers, std::vector<ICEServerConfiguration>{stun}) << "the guest needs them too";
    EXPECT_EQ(controller->rows().at(0).status, "Viewing \u00b7 video only");

    peer->onSignal(MediaSignal{"offer", "v=0\r\n", std::nullopt, std::nullopt, std::nullopt});
    const auto* offer = lastToGuest("signal");
    ASSERT_NE(offer, nullptr);
    // The key comes from the guest's private half and the host key in the grant, so opening works
    // only if the controller sealed with the same secret; "host" names the sending side.
    const Bytes opened = GuestCrypto::open(*offer->envelope, key, id, GuestCrypto::sessionID(grant), "host");
    EXPECT_EQ(MediaSignal::fromJson(Json::parse(std::string(opened.begin(), opened.end()))).sdp, "v=0\r\n");

    // The relay proves the guest's socket every second; the guest stays well past 2 s.
    main.advance(5s);
    EXPECT_EQ(controller->rows().size(), 1u);

    // The socket closes: "ended", and the controller drops the guest without a revoke.
    deliver(rooms.disconnected(kGuest));
    EXPECT_TRUE(controller->rows().empty());
    EXPECT_TRUE(peer->closed);
}

TEST_F(GuestRelayService, AResetFromTheServiceEndsEveryGuest) {
    controller->create();
    ASSERT_EQ(controller->rows().size(), 1u);
    std::vector<relay::RelayRooms::Outcome> outcomes;
    // resetGuests() only fills the vector; the controller learns of the reset when deliver()
    // passes it on.
    rooms.resetGuests(outcomes);
    deliver(outcomes);
    EXPECT_TRUE(controller->rows().empty());
    EXPECT_EQ(controller->message(), HostGuestController::resetMessage);
}

}  // namespace
