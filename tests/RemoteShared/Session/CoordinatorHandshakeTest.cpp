// The sealed exchange with a paired phone: the hand-shake, the replay window and the share
// check. The phone side is our own records in the phone role.

#include <gtest/gtest.h>

#include "CoordinatorSupport.hpp"
#include "RemoteShared/Pairing/HexText.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Exercises sessions between a registered host and an already paired phone, from the request to
// live media. The phone sends "request", takes its session from the host's "challenge", answers
// with "proof", and after "accepted" sends "acceptedAck", which lets the host create the media
// object. Hand-shake messages carry sequence 0, while later ones must carry rising numbers. Tables
// then send misplaced, repeated or unusable messages and check whether the session lives on, and
// others cover refusal when the screen cannot be shared and the choice of transport. The string
// below is the status the host returns to when a session ends but its registration stays.
const std::string kReady = "Ready for your paired phone";

// Builds the body of a "request": the features the phone announces and the mode it asks for,
// "picture" unless a test says otherwise.
Bytes handshakeBody(const std::vector<std::string>& features, const std::string& mode = "picture") {
    MacShareBlocker::Handshake handshake;
    handshake.features = features;
    handshake.mode = mode;
    return toBytes(writeJson(handshake.toJson(), JsonForm::plain));
}

// The description text is a minimal filler, since these tests depend on the kind of the signal and
// on its sequence.
Bytes signalBody(const std::string& kind) {
    MediaSignal signal;
    signal.kind = kind;
    signal.sdp = "v=0";
    return toBytes(writeJson(signal.toJson(), JsonForm::plain));
}

// Most tests here start from this point: the pairing is stored before the host registers, and a
// remote route is in place before the phone speaks.
struct Registered : Harness {
    Registered() {
        storePaired();
        registerHost();
        cloud->deliver(routeMessage("remote"));
    }
};

TEST(CoordinatorHandshakeTest, SessionHandshakeInOrder) {
    Registered h;
    PhoneSide phone(*h.c().invitation());
    phone.request = hex64('1');
    h.cloud->deliver(phone.message("request", handshakeBody({"video.ltr.1", "blocker.2"}), 0));
    auto out = h.hostMessages(phone);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, "challenge");
    EXPECT_EQ(out[0].sequence, 0u);
    // The host echoes the request value the phone chose, which ties the challenge to this attempt;
    // the session value is the host's own.
    EXPECT_EQ(out[0].request, phone.request);
    EXPECT_TRUE(hexText::isLowercase(out[0].session, 64));
    EXPECT_EQ(h.c().peerFeatures(), (std::set<std::string>{"video.ltr.1", "blocker.2"}));
    // From here on the phone's messages must carry the session from the challenge; a proof with
    // another one is ignored.
    phone.session = out[0].session;

    h.cloud->deliver(phone.message("proof", std::nullopt, 0));
    out = h.hostMessages(phone);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, "accepted");
    EXPECT_EQ(out[0].sequence, 1u);  // hand-shake messages left the count alone
    // There is no body here, unlike in a first pairing, where "accepted" delivers the lasting
    // credentials; this phone already holds them.
    EXPECT_FALSE(out[0].body);
    EXPECT_EQ(h.c().status(), "Connecting live desktop…");

    h.cloud->deliver(phone.message("acceptedAck", toBytes(R"({"name":"Bea","mode":"couch"})")));
    EXPECT_EQ(h.c().peerName(), "Bea");
    // The mode in the acknowledgement wins over the earlier one: the request said "picture", the
    // acknowledgement says "couch".
    EXPECT_EQ(h.c().peerRequestedMode(), SessionMode::couch);
    ASSERT_EQ(h.engine->made.size(), 1u);
    // The media configuration follows the announced features: "video.ltr.1" was in the request,
    // and nothing for text clarity was.
    EXPECT_TRUE(h.media().configuration.videoLTR);
    EXPECT_FALSE(h.media().configuration.textClarity);
    EXPECT_EQ(HostPair::fromJson(parseJson(toString(*h.store->data))).phoneName, "Bea");

    // The host's offer goes out as "media" with the next sequence.
    MediaSignal offer;
    offer.kind = "offer";
    offer.sdp = "v=0";
    h.media().onSignal(offer);
    h.run();
    out = h.hostMessages(phone);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, "media");
    EXPECT_EQ(out[0].sequence, 2u);
    EXPECT_EQ(MediaSignal::fromJson(parseJson(toString(*out[0].body))), offer);

    // The state is reported twice on purpose; authentication must still be announced only once.
    h.media().onState("connected");
    h.media().onState("connected");
    h.run();
    EXPECT_EQ(h.authenticated, 1);
    EXPECT_TRUE(h.c().connected());
    EXPECT_EQ(h.c().status(), "connected");
    h.main.advance(30s);  // the hand-shake time-out was cancelled
    EXPECT_TRUE(h.c().connected());
}

// Each row: what the phone sends once the session is live (acceptedAck and media start done),
// and whether the session survives.
struct KindRow {
    const char* name;
    // Takes the live phone, so a row can build its message with the current session and next
    // sequence, or alter a copy of the phone to break one of them.
    std::function<RelayMessage(PhoneSide&)> message;
    bool sessionSurvives;
};

TEST(CoordinatorHandshakeTest, HandshakeKindsTable) {
    // Repeated or misplaced hand-shake messages are dropped, while fresh session messages the host
    // cannot act on end the session. The two "hello" rows show the order of the checks: with a new
    // number it ends the session, but with sequence 1, already used by the acknowledgement, it is
    // dropped before its kind matters.
    const std::vector<KindRow> rows = {
        {"second request", [](PhoneSide& p) {
             PhoneSide other = p;
             other.session.clear();
             other.request = hex64('2');
             return other.message("request", std::nullopt, 0);
         }, true},
        {"request with a session", [](PhoneSide& p) { return p.message("request", std::nullopt, 0); }, true},
        {"request with a sequence", [](PhoneSide& p) {
             PhoneSide other = p;
             other.session.clear();
             return other.message("request", std::nullopt, 3);
         }, true},
        {"repeated proof", [](PhoneSide& p) { return p.message("proof", std::nullopt, 0); }, true},
        {"proof of another session", [](PhoneSide& p) {
             PhoneSide other = p;
             other.session = hex64('c');
             return other.message("proof", std::nullopt, 0);
         }, true},
        {"second acceptedAck", [](PhoneSide& p) { return p.message("acceptedAck"); }, true},
        {"enrollment kind after pairing", [](PhoneSide& p) { return p.message("enrollmentProof", std::nullopt, 0); }, true},
        {"media answer", [](PhoneSide& p) { return p.message("media", signalBody("answer")); }, true},
        {"media without body", [](PhoneSide& p) { return p.message("media"); }, false},
        {"localEndpoint on a remote route",
         [](PhoneSide& p) { return p.message("localEndpoint", toBytes(R"({"address":"192.0.2.4","port":4000})")); }, false},
        {"unhandled kind", [](PhoneSide& p) { return p.message("hello"); }, false},
        {"stale sequence", [](PhoneSide& p) { return p.message("hello", std::nullopt, 1); }, true},
    };
    for (const KindRow& row : rows) {
        SCOPED_TRACE(row.name);
        Registered h;
        PhoneSide phone = h.openSession();
        h.connectMedia(phone);
        const std::string session = h.c().session();
        h.cloud->deliver(row.message(phone));
        h.run();
        // Comparing with the earlier value, not just testing for an empty one, also catches a
        // session that was silently replaced by a new one.
        EXPECT_EQ(h.c().session() == session, row.sessionSurvives);
        EXPECT_EQ(h.c().connected(), row.sessionSurvives);
        // Losing a session must not cost the host its registration, or the phone could not simply
        // connect again.
        EXPECT_TRUE(h.c().hostRegistered());
        if (!row.sessionSurvives) {
            EXPECT_EQ(h.c().status(), kReady);
        }
    }
}

TEST(CoordinatorHandshakeTest, ReplayWindowAndCapturedReplays) {
    Registered h;
    PhoneSide phone = h.openSession();
    h.connectMedia(phone);  // acceptedAck took sequence 1
    const RelayMessage two = phone.message("media", signalBody("candidate"), 2);
    h.cloud->deliver(two);
    // Jumping from 2 to 5 is fine: a number has to be higher than the last one accepted, not the
    // next in line.
    h.cloud->deliver(phone.message("media", signalBody("candidate"), 5));
    EXPECT_EQ(h.media().received.size(), 2u);
    h.cloud->deliver(two);  // a captured sealed message replayed
    // Number 4 was never used, yet it is dropped because 5 has already been accepted; late
    // messages are not let in afterwards.
    h.cloud->deliver(phone.message("media", signalBody("candidate"), 4));
    h.cloud->deliver(phone.message("media", signalBody("candidate"), 5));
    EXPECT_EQ(h.media().received.size(), 2u);
    EXPECT_TRUE(h.c().connected());
    h.cloud->deliver(phone.message("media", signalBody("candidate"), 6));
    EXPECT_EQ(h.media().received.size(), 3u);

    // An unhandled kind with a fresh number moves the window, then ends the session.
    const RelayMessage odd = phone.message("hello", std::nullopt, 7);
    h.cloud->deliver(odd);
    EXPECT_FALSE(h.c().connected());
    h.cloud->deliver(odd);  // its replay is harmless
    EXPECT_EQ(h.c().status(), kReady);
}

TEST(CoordinatorHandshakeTest, OutOfPlaceMessagesBeforeMedia) {
    Registered h;
    // The session is open but not yet acknowledged, so the host has not created a media object.
    PhoneSide phone = h.openSession();
    // "media" before the media object exists, with no proof running, ends the session.
    h.cloud->deliver(phone.message("media", signalBody("answer")));
    EXPECT_TRUE(h.c().session().empty());
    EXPECT_TRUE(h.engine->made.empty());

}

TEST(CoordinatorHandshakeTest, RequestWhileAPairingCodeWaitsFailsThePairing) {
    Harness h;
    const PairInvitation invitation = h.c().createPair("ws://127.0.0.1:9/signal", "Desk");
    h.registerHost();
    PhoneSide phone(invitation);
    phone.request = hex64('1');
    // The host is waiting for an enrollment request, so an ordinary session request made with the
    // code's own credentials ends the pairing and stops the host.
    h.cloud->deliver(phone.message("request", std::nullopt, 0));
    EXPECT_TRUE(h.c().stopped());
    EXPECT_EQ(h.c().status(), "Pairing was interrupted. Create a fresh code.");
}

struct ShareRow {
    const char* name;
    std::optional<MacShareBlocker::Case> blocker;
    // These decide how precisely the phone can be told why sharing is refused, or whether it can
    // be told at all.
    std::vector<std::string> features;
    std::string mode;
    std::optional<std::string> told;  // the reason in "unavailable", none when nothing is sent
    bool accepted;
};

TEST(CoordinatorHandshakeTest, ShareCheckTable) {
    using C = MacShareBlocker::Case;
    // With a pending approval, a phone announcing "blocker.2" is told "screenRecordingApproval",
    // while one announcing "blocker.1" gets the coarser "screenRecordingOff". A phone announcing
    // neither is sent nothing, but its session still ends. Couch mode goes ahead even with a
    // blocker present.
    const std::vector<ShareRow> rows = {
        {"no blocker", std::nullopt, {"blocker.2"}, "picture", std::nullopt, true},
        {"approval told as approval", C::screenRecordingApproval, {"blocker.2"}, "picture", "screenRecordingApproval", false},
        {"approval told as off", C::screenRecordingApproval, {"blocker.1"}, "picture", "screenRecordingOff", false},
        {"phone that cannot be told", C::screenRecordingOff, {}, "picture", std::nullopt, false},
        {"couch is never refused", C::screenRecordingOff, {"blocker.2"}, "couch", std::nullopt, true},
    };
    for (const ShareRow& row : rows) {
        SCOPED_TRACE(row.name);
        Registered h;
        h.c().shareBlocker = [&]() -> std::optional<MacShareBlocker> {
            if (!row.blocker) return std::nullopt;
            return MacShareBlocker{*row.blocker};
        };
        PhoneSide phone(*h.c().invitation());
        phone.request = hex64('1');
        h.cloud->deliver(phone.message("request", handshakeBody(row.features, row.mode), 0));
        // The challenge arrives even in the refused rows, so the share check shows its effect only
        // after the proof. Using at(0) makes a missing challenge throw instead of reading past the
        // end.
        phone.session = h.hostMessages(phone).at(0).session;
        h.cloud->deliver(phone.message("proof", std::nullopt, 0));
        const auto out = h.hostMessages(phone);
        if (row.accepted) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].kind, "accepted");
            continue;
        }
        if (row.told) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].kind, "unavailable");
            // The refusal takes the place of "accepted" and so uses the first counted number of
            // the session.
            EXPECT_EQ(out[0].sequence, 1u);
            EXPECT_EQ(MacShareBlocker::Refusal::fromJson(parseJson(toString(*out[0].body))).reason.rawValue(), *row.told);
        } else {
            EXPECT_TRUE(out.empty());
        }
        // A refused session is closed whether or not the phone could be told, and the host goes
        // back to waiting.
        EXPECT_TRUE(h.c().session().empty());
        EXPECT_EQ(h.c().status(), kReady);
    }
}

TEST(CoordinatorHandshakeTest, LocalOnlySendsThroughTheLanTransport) {
    Harness h;
    const PairInvitation invitation = h.storePaired(true);
    h.c().setLocalOnly(true);
    h.registerHost();
    PhoneSide phone(invitation);
    phone.request = hex64('1');
    h.cloud->deliver(phone.message("request", std::nullopt, 0));  // not the active transport
    EXPECT_TRUE(h.c().session().empty());
    h.lan->deliver(phone.message("request", std::nullopt, 0));
    EXPECT_EQ(h.lan->takeTypes(), (std::vector<std::string>{"signal"}));
    // The answer leaves through the active transport only; the cloud stays silent even though the
    // first request arrived there.
    EXPECT_TRUE(h.cloud->takeTypes().empty());
}

}  // namespace
}  // namespace morlane::testing
