/*
 * Checks how the host model serves guest viewing: when it hands out a context for guests, how
 * relay frames and Settings actions reach the guest service, and how a signalling address turns
 * into a guest page origin. A fake service stores the hooks the model attaches and writes what it
 * is asked into the harness's journal. The tests call those hooks as the service would and compare
 * the answers with the model's own state. A session is built in a fixed order: pairing, services,
 * displays, route, media, healthy capture.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "RemoteHost/App/HostLiveActions.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// The guest service as the model drives it: the hooks it was given, and what reached it.
struct RecordingGuests final : HostGuests {
    // The journal is held by reference, so it has to outlive this service; GuestSession passes the
    // one in its base class, which is destroyed after its own members.
    explicit RecordingGuests(Journal& j) : journal(j) {}
    void attach(Hooks value) override {
        hooks = std::move(value);
        journal.push_back("guests.attach");
    }
    void endAll(const std::string&) override { journal.push_back("guests.end"); }
    void receive(const GuestRelayFrame& frame) override { journal.push_back("guests.receive(" + frame.operation + ")"); }
    std::vector<HostGuestRow> rows() const override { return shownRows; }
    std::optional<std::string> message() const override { return shownMessage; }
    void create() override { journal.push_back("guests.create"); }
    void copyLink(const std::string& id) override { journal.push_back("guests.copyLink(" + id + ")"); }
    void approve(const std::string& id) override { journal.push_back("guests.approve(" + id + ")"); }
    void revoke(const std::string& id) override { journal.push_back("guests.revoke(" + id + ")"); }
    Journal& journal;
    Hooks hooks;
    std::vector<HostGuestRow> shownRows;
    std::optional<std::string> shownMessage;
};

// A paired model (with the host identity a guest grant names) and its phone in a picture session
// on a remote route whose relay offers the guest service.
struct GuestSession : ModelHarness {
    std::shared_ptr<RecordingGuests> guests;
    PairInvitation invitation;

    explicit GuestSession(HostAwayMode::Phase away = HostAwayMode::Phase::off, bool hostIdentity = true) {
        // The invitation is kept because the context's room is compared with it later. Without the
        // host identity the pairing is still stored, but the session then yields no context.
        invitation = h.storePaired(hostIdentity);
        auto modelServices = services.make(away);
        guests = std::make_shared<RecordingGuests>(services.journal);
        // The test and the model share the service, so the test can still read the hooks and set
        // rows after the services have been moved into the model.
        modelServices.guests = guests;
        build(std::move(modelServices));
        listDisplays();
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession();
        h.connectMedia(side);
        h.run();
        // A context needs healthy capture: reporting it unhealthy again on a finished session
        // takes the context away.
        m().captureHealthChanged(true);
        h.run();
    }
    // A service without a context hook counts as having no context; calling an empty std::function
    // would throw instead of failing the check.
    std::optional<HostGuestContext> context() { return guests->hooks.context ? guests->hooks.context() : std::nullopt; }
    bool journaled(const std::string& word) const {
        return std::find(services.journal.begin(), services.journal.end(), word) != services.journal.end();
    }
};

TEST(RemoteHostModelGuests, TheContextOfAHealthyPictureSession) {
    GuestSession t;
    ASSERT_TRUE(t.journaled("guests.attach"));
    ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::picture);
    const auto context = t.context();
    ASSERT_TRUE(context);
    const auto owner = t.h.c().guestOwnerContext();
    ASSERT_TRUE(owner);
    EXPECT_EQ(context->room, t.invitation.room);
    EXPECT_EQ(context->hostID, hex64('d'));
    EXPECT_EQ(context->origin, "http://127.0.0.1:9");
    EXPECT_EQ(context->ownerSessionID, owner->session);
    EXPECT_EQ(context->deadline, owner->deadline);
    EXPECT_EQ(context->scopeEpoch, std::to_string(t.m().captureScopeEpoch()));
    EXPECT_EQ(context->geometryEpoch, std::to_string(t.m().inputEpoch()));
    // Equal strings alone would also pass if both counters still stood at zero, so zero is ruled
    // out separately.
    EXPECT_NE(context->scopeEpoch, "0");
    EXPECT_EQ(context->scopeKind, "display");
    EXPECT_TRUE(t.m().viewState().guestViewingAvailable);
}

TEST(RemoteHostModelGuests, NoContextUnlessThePictureSessionCanHostGuests) {
    struct Case {
        const char* name;
        HostAwayMode::Phase away = HostAwayMode::Phase::off;
        bool hostIdentity = true;
        std::function<void(GuestSession&)> change = [](GuestSession&) {};
    };
    const std::vector<Case> cases{
        {"the capture unhealthy", HostAwayMode::Phase::off, true, [](GuestSession& t) { t.m().captureHealthChanged(false); }},
        {"a local route", HostAwayMode::Phase::off, true, [](GuestSession& t) { t.h.cloud->deliver(t.h.routeMessage("local", 2)); }},
        {"the phone paused", HostAwayMode::Phase::off, true,
         [](GuestSession& t) { t.m().setPhonePause(t.h.main.clock().uptimeSeconds()); }},
        {"the phone gone", HostAwayMode::Phase::off, true, [](GuestSession& t) { t.h.c().peerDisconnected(); }},
        {"away mode locking", HostAwayMode::Phase::locking},
        {"a pairing without the host's identity", HostAwayMode::Phase::off, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestSession t(c.away, c.hostIdentity);
        // Where neither away mode nor the pairing stands in the way, the context must exist first;
        // otherwise the later check would pass without the change having done anything.
        if (c.away == HostAwayMode::Phase::off && c.hostIdentity) {
            ASSERT_TRUE(t.context());
        }
        c.change(t);
        t.h.run();
        EXPECT_FALSE(t.context());
        EXPECT_FALSE(t.m().viewState().guestViewingAvailable);
    }
    // Once the model is gone the hooks answer nothing.
    GuestSession t;
    // The hooks are copied before the model goes, so the calls below reach the model's own
    // callables whatever happens to the service's set.
    auto hooks = t.guests->hooks;
    t.model.reset();
    EXPECT_FALSE(hooks.context());
    EXPECT_EQ(hooks.ownerPeer(), nullptr);
}

// The guest service's bearings from the model: the relay's frames, the end of the owner's guest
// authority, Settings' actions and what Settings shows.
TEST(RemoteHostModelGuests, FramesActionsAndTheAuthoritysEndReachTheService) {
    GuestSession t;
    RelayMessage guest;
    guest.type = "guest";
    guest.version = 1;
    guest.guest = GuestRelayFrame{};
    guest.guest->operation = "pending";
    t.h.cloud->deliver(guest);
    EXPECT_TRUE(t.journaled("guests.receive(pending)"));

    auto actions = bindHostActions(t.m(), HostWindowActions{});
    actions.createGuestLink();
    actions.copyGuestLink("a");
    actions.approveGuest("b");
    actions.revokeGuest("c");
    for (const char* word : {"guests.create", "guests.copyLink(a)", "guests.approve(b)", "guests.revoke(c)"}) {
        EXPECT_TRUE(t.journaled(word)) << word;
    }

    t.guests->shownRows = {{std::string(64, '1'), std::string(64, 'f'), "Recipient requests viewing", true, false}};
    t.guests->shownMessage = "Guest link copied. Each recipient still needs your approval.";
    // The model is not told that the rows and the message changed, so the snapshot has to ask the
    // service when it is taken.
    const auto state = t.m().viewState();
    EXPECT_EQ(state.guestRows, t.guests->shownRows);
    EXPECT_EQ(state.guestMessage, t.guests->shownMessage);

    // A route turning local ends the relay's authority over the guests: every guest ends.
    t.services.journal.clear();
    t.h.cloud->deliver(t.h.routeMessage("local", 2));
    t.h.run();
    EXPECT_TRUE(t.journaled("guests.end"));
}

TEST(RemoteHostModelGuests, TheGuestPageOriginOfASignallingAddress) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"wss://relay.example/signal", "https://relay.example"},
        {"wss://relay.example:8443/signal", "https://relay.example:8443"},
        {"ws://127.0.0.1:8080/signal", "http://127.0.0.1:8080"},
        {"ws://localhost/signal", "http://localhost"},
        {"ws://relay.example/signal", std::nullopt},  // plain http only on this machine
        {"wss://user@relay.example/signal", std::nullopt},
        {"wss://relay.example/signal?room=1", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& [server, origin] : cases) {
        SCOPED_TRACE(server);
        EXPECT_EQ(guestPageOrigin(server), origin);
    }
}

}  // namespace
}  // namespace morlane::testing
