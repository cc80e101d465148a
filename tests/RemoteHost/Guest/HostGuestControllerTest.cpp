/*
 * Drives the host's guest controller from invite to end with faked surroundings: a manual clock, a
 * recorded send, fake media peers and a fake owner link. Frames go in through
 * controller->receive(), and the result is read from the sent list, the rows, the message, the
 * peers and the fanout. The helpers build on one another, since a guest must be invited,
 * confirmed, approved and made ready in that order before it can view. Time passes only when a
 * test advances it, so limits are checked to the quarter second. Some tests call SetUp() again
 * partway to start over with a new controller.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteHost/Guest/GuestEnvelopeSealer.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "GuestTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;
using namespace morlane::guesttest;

// Only time and rate vary between calls; the other fields are held constant, so a changed permit
// or ceiling can be traced to those two. The time is on the uptime clock, as now() returns it.
GuestTransportObservation reading(double at, double kbps) {
    GuestTransportObservation o;
    o.at = at;
    o.totalKbps = kbps;
    o.capacityKbps = 5000;
    o.rttMs = 30;
    o.baselineRTTMs = 20;
    o.pacerDelayMs = 5;
    o.controlBufferedBytes = 0;
    return o;
}

class GuestControllerTest : public ::testing::Test {
public:
    // Also called in the middle of tests, so it clears the records itself and rebuilds context and
    // controller. The clock and the owner fake carry on from before, which is why the deadline is
    // taken from the current wall time.
    void SetUp() override {
        sent.clear();
        copied.clear();
        peers.clear();
        sendWorks = true;
        randomFails = false;
        context = HostGuestContext{hexEncode(crypto::randomBytes(32)), hexEncode(crypto::randomBytes(32)), "https://view.example.net",
                                   hexEncode(crypto::randomBytes(32)), "3", "5", "display", clock().wallDate() + 3600};
        HostGuestController::Environment env;
        env.main = &main;
        env.clock = [this] { return now(); };
        env.wallDate = [this] { return clock().wallDate(); };
        env.random = [this](std::size_t n) {
            if (randomFails) throw crypto::CryptoError(crypto::CryptoError::Kind::randomFailure, "no randomness");
            return crypto::randomBytes(n);
        };
        env.makePeer = [this](const std::vector<ICEServerConfiguration>&, std::shared_ptr<GuestCaptureLease> lease) {
            peers.push_back(std::make_shared<FakePeer>(std::move(lease)));
            return peers.back();
        };
        env.copySecret = [this](const std::string& text) { copied.push_back(text); };
        controller = HostGuestController::make(env);
        controller->context = [this] { return context; };
        controller->send = [this](const GuestRelayFrame& f) {
            // Recorded before the result is given, so a refused frame still shows up in ops().
            sent.push_back(f);
            return sendWorks;
        };
        controller->ownerPeer = [this]() -> std::shared_ptr<GuestOwnerLink> { return owner; };
        controller->start();
    }

    ManualClock& clock() { return main.clock(); }
    double now() { return clock().uptimeSeconds(); }
    void advance(std::chrono::nanoseconds d) { main.advance(d); }

    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& f : sent) out.push_back(f.operation);
        return out;
    }
    bool revoked(const std::string& id) const {
        for (const auto& f : sent) {
            // A frame with no grantID never equals the id, so only a revoke that names this guest
            // counts.
            if (f.operation == "revoke" && f.grantID == id) return true;
        }
        return false;
    }
    // Finds the newest match. The pointer is into sent and may dangle as soon as the controller
    // sends again, so callers copy the values they need across a receive() or approve().
    const GuestRelayFrame* last(const std::string& op) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->operation == op) return &*it;
        }
        return nullptr;
    }

    // create and "created": the new guest's id.
    std::string invite() {
        controller->create();
        const auto* frame = last("invite");
        EXPECT_NE(frame, nullptr);
        const std::string id = *frame->grantID;
        GuestRelayFrame created = frameOf("created");
        created.grantID = id;
        created.expiresAt = *frame->expiresAt;
        controller->receive(created);
        return id;
    }

    // Up to "approve": the grant, checked against the invite's key.
    GuestGrant approveRecipient(const std::string& id, const Recipient& recipient) {
        controller->receive(recipient.pending(context->origin, context->room, id));
        controller->approve(id);
        const auto* approval = last("approve");
        EXPECT_NE(approval, nullptr);
        return *approval->grant;
    }

    // Up to "ready": the guest's peer.
    std::shared_ptr<FakePeer> makeViewing(const std::string& id, const Recipient& recipient, GuestGrant* grantOut = nullptr) {
        const GuestGrant grant = approveRecipient(id, recipient);
        if (grantOut) *grantOut = grant;
        GuestRelayFrame ready = frameOf("ready");
        ready.grantID = id;
        ready.sessionID = GuestCrypto::sessionID(grant);
        ready.expiresAt = grant.expiresAt;
        ready.servers = std::vector<ICEServerConfiguration>{{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt}};
        controller->receive(ready);
        return peers.empty() ? nullptr : peers.back();
    }

    // Answers the outstanding liveness check.
    void answerCheck(const std::string& id, const GuestGrant& grant) {
        const auto* check = last("check");
        ASSERT_NE(check, nullptr);
        GuestRelayFrame alive = frameOf("alive");
        alive.grantID = id;
        alive.sessionID = GuestCrypto::sessionID(grant);
        alive.nonce = *check->nonce;
        alive.expiresAt = grant.expiresAt;
        controller->receive(alive);
    }

    // Declared first and so destroyed last, after the controller, which is given a pointer to it
    // and is declared at the end.
    ManualExecutor main;
    std::optional<HostGuestContext> context;
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    std::vector<GuestRelayFrame> sent;
    std::vector<std::string> copied;
    std::vector<std::shared_ptr<FakePeer>> peers;
    bool sendWorks = true;
    bool randomFails = false;
    std::shared_ptr<HostGuestController> controller;
};

TEST_F(GuestControllerTest, CarriesAGuestFromInviteToViewingWithSealedSignalling) {
    controller->create();
    ASSERT_EQ(ops(), std::vector<std::string>{"invite"});
    const GuestRelayFrame invite = sent[0];
    const std::string id = *invite.grantID;
    // Wall time is in seconds and the frame in milliseconds: at a wall time of 1000.5 the expiry
    // is 1000500 + 120000 = 1120500.
    EXPECT_EQ(*invite.expiresAt, static_cast<std::int64_t>(clock().wallDate() * 1000) + 120000);
    EXPECT_EQ(controller->message(), HostGuestController::createdMessage);
    controller->copyLink(id);
    EXPECT_TRUE(copied.empty()) << "no link before the relay confirmed the invite";
    EXPECT_EQ(controller->rows().at(0).status, "Link expires in two minutes");
    EXPECT_FALSE(controller->rows().at(0).linkReady);

    GuestRelayFrame created = frameOf("created");
    created.grantID = id;
    created.expiresAt = *invite.expiresAt - 1000;  // the relay's earlier end wins
    controller->receive(created);
    ASSERT_TRUE(controller->rows().at(0).linkReady);
    controller->copyLink(id);
    ASSERT_EQ(copied.size(), 1u);
    // A match at position 0 makes this a prefix test. The invite sits behind the '#', a part of a
    // URL that browsers do not send to the server.
    EXPECT_EQ(copied[0].rfind("https://view.example.net/guest#", 0), 0u);
    EXPECT_EQ(controller->message(), HostGuestController::copiedMessage);

    // The link's secret hashes to what the relay was told.
    const auto fragment = base64UrlDecode(copied[0].substr(copied[0].find('#') + 1));
    ASSERT_TRUE(fragment);
    const auto link = GuestInviteLink::fromJson(Json::parse(std::string(fragment->begin(), fragment->end())));
    EXPECT_EQ(hexEncode(crypto::sha256(asBytes(link.secret))), *invite.inviteHash);
    EXPECT_EQ(link.expiresAt, *invite.expiresAt - 1000);

    const Recipient recipient;
    controller->receive(recipient.pending(context->origin, context->room, id));
    auto row = controller->rows().at(0);
    EXPECT_EQ(row.status, "Recipient requests viewing");
    EXPECT_TRUE(row.pending);
    EXPECT_EQ(row.fingerprint, hexEncode(crypto::sha256(recipient.signing.publicKey().x963Representation())));

    controller->approve(id);
    const GuestRelayFrame approval = *last("approve");
    const GuestGrant grant = *approval.grant;
    // The recipient can check the grant with the key that came in the link, so it need not rely on
    // the relay for it. The grant holds only the hash of the ticket, and the ticket itself travels
    // beside it.
    EXPECT_TRUE(GuestCrypto::verify(grant.signedFields(), *approval.signature, *invite.publicKey));
    EXPECT_NO_THROW(grant.validate(grant.issuedAt));
    EXPECT_EQ(grant.ticketHash, hexEncode(crypto::sha256(asBytes(*approval.ticket))));
    EXPECT_EQ(grant.recipientNonce, recipient.nonce);
    EXPECT_EQ(controller->rows().at(0).status, "Approved \u00b7 connecting");

    controller->approve(id);  // a second approval does nothing
    EXPECT_EQ(ops(), (std::vector<std::string>{"invite", "approve"}));
    GuestRelayFrame ready = frameOf("ready");
    ready.grantID = id;
    ready.sessionID = GuestCrypto::sessionID(grant);
    ready.expiresAt = grant.expiresAt;
    ready.servers = std::vector<ICEServerConfiguration>{{{"turn:turn.example.net:3478"}, "u", "p"}};
    controller->receive(ready);
    ASSERT_EQ(peers.size(), 1u);
    const auto peer = peers[0];
    EXPECT_EQ(peer->offers, 1);
    EXPECT_EQ(controller->rows().at(0).status, "Viewing \u00b7 video only");
    EXPECT_EQ(controller->fanout().snapshot()->size(), 1u);

    // Host to guest: the recipient derives the same key and opens the offer.
    const Bytes key = GuestCrypto::sharedKey(recipient.agreement, grant.hostAgreementKey, grant);
    const std::string session = GuestCrypto::sessionID(grant);
    peer->onSignal(MediaSignal{"offer", "v=0\r\n", std::nullopt, std::nullopt, std::nullopt});
    const auto* out = last("signal");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->envelope->sequence, "1");
    const Bytes opened = GuestCrypto::open(*out->envelope, key, id, session, "host");
    EXPECT_EQ(MediaSignal::fromJson(Json::parse(std::string(opened.begin(), opened.end()))).sdp, "v=0\r\n");

    // Guest to host: sequences may skip but never repeat.
    GuestEnvelopeSealer guest(key, id, session, "guest");
    auto guestSignal = [&](const GuestSignalEnvelope& envelope) {
        GuestRelayFrame f = frameOf("signal");
        f.grantID = id;
        f.sessionID = session;
        f.envelope = envelope;
        controller->receive(f);
    };
    const std::string answer = MediaSignal{"answer", "a=recvonly", std::nullopt, std::nullopt, std::nullopt}.toJson().dump();
    // With four counted as sent, the next envelope is number 5, so the controller sees 5 first and
    // must accept the gap from 1 to 4.
    guest.setSentForTesting(4);
    const auto fifth = guest.seal(asBytes(answer));
    guestSignal(fifth);
    ASSERT_EQ(peer->received.size(), 1u);
    EXPECT_EQ(peer->received[0].kind, "answer");
    // The same envelope again repeats number 5. That ends the guest entirely: peer closed, relay
    // told, row and fanout entry gone.
    guestSignal(fifth);
    EXPECT_TRUE(peer->closed);
    EXPECT_TRUE(revoked(id));
    EXPECT_TRUE(controller->rows().empty());
    EXPECT_TRUE(controller->fanout().snapshot()->empty());
}

// Each row: what breaks the guest on its way, and whether the relay is told.
TEST_F(GuestControllerTest, BadOrUnexpectedFramesEndTheGuest) {
    // Each act starts from an invite that has been sent but not confirmed. The two flags differ in
    // one case, because a guest ended by the relay is dropped without telling the relay again.
    struct Case {
        const char* name;
        std::function<void(GuestControllerTest&, const std::string& id)> act;
        bool ends;
        bool revokes;
    };
    const Recipient recipient;
    const Case cases[] = {
        {"created later than the invite",
         [](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame f = frameOf("created");
             f.grantID = id;
             // One millisecond past the invite's own expiry: the relay may shorten the lifetime
             // but not extend it.
             f.expiresAt = *t.last("invite")->expiresAt + 1;
             t.controller->receive(f);
         },
         true, true},
        {"pending before created",
         [&](GuestControllerTest& t, const std::string& id) {
             t.controller->receive(recipient.pending(t.context->origin, t.context->room, id));
         },
         true, true},
        {"pending signed for another room",
         [&](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame created = frameOf("created");
             created.grantID = id;
             created.expiresAt = *t.last("invite")->expiresAt;
             t.controller->receive(created);
             // The frame has no room field, so only the signature, made over a room of 64 'c',
             // differs from what the controller checks.
             t.controller->receive(recipient.pending(t.context->origin, std::string(64, 'c'), id));
         },
         true, true},
        {"a second pending",
         [&](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame created = frameOf("created");
             created.grantID = id;
             created.expiresAt = *t.last("invite")->expiresAt;
             t.controller->receive(created);
             t.controller->receive(recipient.pending(t.context->origin, t.context->room, id));
             // It comes from the same recipient with the same keys, yet it ends the guest: a
             // request is taken only while the invite is waiting for one.
             t.controller->receive(recipient.pending(t.context->origin, t.context->room, id));
         },
         true, true},
        {"ready before approval",
         [](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame f = frameOf("ready");
             f.grantID = id;
             t.controller->receive(f);
         },
         true, true},
        {"an unknown operation",
         [](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame f = frameOf("control");
             f.grantID = id;
             t.controller->receive(f);
         },
         true, true},
        {"ended by the relay",
         [](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame f = frameOf("ended");
             f.grantID = id;
             t.controller->receive(f);
         },
         true, false},
        {"a reset with an extra key is ignored",
         [](GuestControllerTest& t, const std::string& id) {
             GuestRelayFrame f = frameOf("serviceReset");
             f.code = "restart";
             f.nonce = hexEncode(crypto::randomBytes(32));
             f.grantID = id;
             t.controller->receive(f);
         },
         false, false},
        {"a frame for another guest is ignored",
         [](GuestControllerTest& t, const std::string&) {
             GuestRelayFrame f = frameOf("control");
             // Well formed but belonging to no row, so even an operation that would end a known
             // guest has no effect.
             f.grantID = std::string(64, 'e');
             t.controller->receive(f);
         },
         false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The previous row may have left a guest, and ending it can add a revoke, so the list is
        // cleared afterwards.
        controller->endAll("test");
        sent.clear();
        controller->create();
        const std::string id = *last("invite")->grantID;
        row.act(*this, id);
        EXPECT_EQ(controller->rows().empty(), row.ends);
        EXPECT_EQ(revoked(id), row.revokes);
    }

    // An accepted reset ends everyone, with notice, and says so.
    controller->endAll("test");
    const std::string a = invite();
    const std::string b = invite();
    GuestRelayFrame reset = frameOf("serviceReset");
    reset.code = "restart";
    reset.nonce = hexEncode(crypto::randomBytes(32));
    controller->receive(reset);
    EXPECT_TRUE(controller->rows().empty());
    EXPECT_TRUE(revoked(a) && revoked(b));
    EXPECT_EQ(controller->message(), HostGuestController::resetMessage);
}

// An invite counts towards the limit of two as soon as it is sent: the second is never confirmed
// here, yet available() is already false and the third create() adds nothing.
TEST_F(GuestControllerTest, AtMostTwoGuestsAndOnlyWithAContext) {
    invite();
    controller->create();
    EXPECT_FALSE(controller->available());
    controller->create();
    EXPECT_EQ(controller->rows().size(), 2u);
    const auto rows = controller->rows();
    EXPECT_LT(rows[0].id, rows[1].id);
    for (const auto& r : rows) EXPECT_TRUE(GuestValidation::token(r.fingerprint));

    controller->endAll("test");
    context.reset();
    controller->create();
    EXPECT_TRUE(controller->rows().empty());

    // A refused invite leaves no entry and no revoke.
    SetUp();
    sendWorks = false;
    controller->create();
    EXPECT_TRUE(controller->rows().empty());
    EXPECT_EQ(ops(), std::vector<std::string>{"invite"});
    EXPECT_EQ(controller->message(), HostGuestController::createFailedMessage);

    sendWorks = true;
    randomFails = true;
    controller->create();
    EXPECT_EQ(controller->message(), HostGuestController::createFailedMessage);
    EXPECT_TRUE(controller->rows().empty());
}

TEST_F(GuestControllerTest, TimeLimitsEndGuests) {
    // The two times are consecutive: the guest must still be there after the first and be gone
    // once the second has passed on top of it. For an invite 119750 + 250 ms makes exactly the 120
    // s limit, and for a viewer 1750 + 250 ms makes 2 s.
    struct Case {
        const char* name;
        std::function<void(GuestControllerTest&, const std::string& id)> act;
        std::chrono::milliseconds stillThereAfter;
        std::chrono::milliseconds goneAfter;
    };
    const Recipient recipient;
    const Case cases[] = {
        {"an invite lives two minutes", [](GuestControllerTest&, const std::string&) {}, 119750ms, 250ms},
        {"approved without ready, thirty seconds",
         [&](GuestControllerTest& t, const std::string& id) { t.approveRecipient(id, recipient); }, 29750ms, 250ms},
        {"viewing without a liveness answer, two seconds",
         [&](GuestControllerTest& t, const std::string& id) { t.makeViewing(id, recipient); }, 1750ms, 250ms},
        {"a renewed route deadline ends at the next refresh",
         [](GuestControllerTest& t, const std::string&) { t.context->deadline += 60; }, 0ms, 250ms},
        {"a route deadline in the past",
         [](GuestControllerTest&, const std::string&) {}, 0ms, 250ms},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Set after SetUp(), which builds a fresh context, and before create(), so the invite
        // starts out under the expired deadline. The row still appears and is gone a quarter
        // second later.
        if (std::string(row.name) == "a route deadline in the past") context->deadline = clock().wallDate() - 1;
        controller->create();
        const std::string id = *last("invite")->grantID;
        if (std::string(row.name) != "a route deadline in the past") {
            GuestRelayFrame created = frameOf("created");
            created.grantID = id;
            created.expiresAt = *last("invite")->expiresAt;
            controller->receive(created);
        }
        row.act(*this, id);
        advance(row.stillThereAfter);
        EXPECT_EQ(controller->rows().size(), 1u);
        advance(row.goneAfter);
        EXPECT_TRUE(controller->rows().empty());
        EXPECT_TRUE(revoked(id));
    }
}

TEST_F(GuestControllerTest, LivenessAnswersKeepAViewerAndPermitsFollowFreshReadings) {
    const Recipient recipient;
    const std::string id = invite();
    GuestGrant grant;
    const auto peer = makeViewing(id, recipient, &grant);
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->lease()->permitsFrame()) << "nothing before readings";

    advance(1000ms);
    const auto* check = last("check");
    ASSERT_NE(check, nullptr) << "a check within a second of ready";
    EXPECT_EQ(*check->sessionID, GuestCrypto::sessionID(grant));

    // Ignored answers: wrong nonce, extra key.
    GuestRelayFrame wrong = frameOf("alive");
    wrong.grantID = id;
    wrong.sessionID = GuestCrypto::sessionID(grant);
    wrong.nonce = std::string(64, '0');
    wrong.expiresAt = grant.expiresAt;
    controller->receive(wrong);
    // Copied from the wrong answer and given the right nonce, so the extra key is the one
    // remaining reason to ignore it.
    GuestRelayFrame extra = wrong;
    extra.nonce = *check->nonce;
    extra.code = "x";
    controller->receive(extra);
    advance(1000ms);
    EXPECT_TRUE(controller->rows().empty()) << "only accepted answers extend the service window";

    // Again, answering every check: the guest stays for a long time.
    SetUp();
    const std::string id2 = invite();
    const auto viewer = makeViewing(id2, recipient, &grant);
    // Ten rounds of one second go five times past the 2 s limit, so the guest lasts only because
    // each check is answered in time.
    for (int second = 0; second < 10; ++second) {
        advance(1000ms);
        answerCheck(id2, grant);
    }
    EXPECT_EQ(controller->rows().size(), 1u);
    ASSERT_TRUE(owner->observer);
    EXPECT_EQ(owner->lastCount, 1);
    EXPECT_EQ(owner->lastKbps, std::nullopt) << "the guest's rate is not known yet";

    // Fresh owner and guest readings: the permit reaches half a second ahead, the ceiling is set.
    ASSERT_TRUE(viewer->sampleHandler);
    // Both readings carry the current time, so both are fresh. The guest's 300 is the rate passed
    // on to the owner link, not the owner's own 600.
    viewer->sampleHandler(reading(now(), 300));
    owner->observer(reading(now(), 600));
    EXPECT_TRUE(viewer->lease()->permitsFrame());
    // The permit is an end time on the uptime clock rather than a flag: at uptime 12 it would run
    // to 12.5, so it has to be renewed by later readings.
    EXPECT_DOUBLE_EQ(viewer->lease()->permitUntil(), now() + 0.5);
    ASSERT_FALSE(viewer->appliedCeilings.empty());
    EXPECT_LE(viewer->appliedCeilings.back(), 1000);
    EXPECT_GE(viewer->appliedCeilings.back(), 128);
    EXPECT_EQ(owner->lastKbps, 300);

    // The guest's reading goes stale (2 s): permits are withdrawn, the budget hears no rate.
    advance(1000ms);
    answerCheck(id2, grant);
    owner->observer(reading(now(), 600));
    advance(1000ms);
    answerCheck(id2, grant);
    owner->observer(reading(now(), 600));
    EXPECT_FALSE(viewer->lease()->permitsFrame());
    // Zero rather than a past time shows that the permit was taken back, not merely left to run
    // out.
    EXPECT_EQ(viewer->lease()->permitUntil(), 0);
    EXPECT_EQ(owner->lastKbps, std::nullopt);

    // End guest closes the peer and its lease at once.
    controller->end(id2, true);
    EXPECT_TRUE(viewer->closed);
    EXPECT_TRUE(viewer->lease()->isClosed());
    EXPECT_EQ(owner->lastCount, 0);
}

}  // namespace
