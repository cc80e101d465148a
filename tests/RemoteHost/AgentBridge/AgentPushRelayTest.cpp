/*
 * Checks the push relay's rules without a network: which pairings it can be made from, what JSON
 * it sends and how it reads an answer. make turns a pairing into a relay with an HTTPS address or
 * gives null, body turns an alert into JSON or gives nothing, and judge maps the status, the
 * address check and the answer's text to an outcome. pairWith supplies a pairing that passes, so
 * that a test can spoil one part of it.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

HostPair pairWith(std::string token, std::string server = "wss://relay.example:8443/signal") {
    HostPair pair;
    pair.paired = true;
    pair.invitation.server = std::move(server);
    // The digest is taken before the token is moved into hostToken; after the move the string's
    // content is no longer specified.
    pair.invitation.room = SecureRandom::digest(token);
    pair.hostToken = std::move(token);
    return pair;
}

TEST(AgentPushRelay, MadeOnlyFromASoundPairing) {
    ManualExecutor main;
    const std::string token(64, 'b');
    auto good = HTTPAgentPushRelay::make(main, pairWith(token));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->url(), "https://relay.example:8443/v1/push/event");

    HostPair unpaired = pairWith(token);
    unpaired.paired = false;
    HostPair wrongRoom = pairWith(token);
    wrongRoom.invitation.room = std::string(64, 'c');
    // pairWith digests whatever token it is given, so in these two the room still matches and only
    // the length or the letter case is wrong.
    HostPair shortToken = pairWith(std::string(63, 'b'));
    HostPair capitalToken = pairWith(std::string(64, 'B'));
    for (const auto& pair : {unpaired, wrongRoom, shortToken, capitalToken, pairWith(token, "ws://relay.example"),
                             pairWith(token, "https://relay.example")}) {
        EXPECT_EQ(HTTPAgentPushRelay::make(main, pair), nullptr) << pair.invitation.server;
    }
}

TEST(AgentPushRelay, BodyCarriesOnlyWhatPushMay) {
    // The fraction does not reach the body: 1000.4 + 978307200 is 978308200.4, and 978308200 is
    // sent.
    AgentAlert alert{"h_0123456789ab", AgentKind::claudeCode, AgentAlertEvent::needsUser, "0123456789abcdef",
                     1000.4};
    const auto body = HTTPAgentPushRelay::body(alert, "r", "t");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump(), R"({"room":"r","hostToken":"t","id":"h_0123456789ab","kind":"claude_code",)"
                            R"("event":"needs_user","sessionHash":"0123456789abcdef","raisedAt":978308200})");
    for (auto kind : {AgentKind::cursor, AgentKind::other}) {
        AgentAlert refused = alert;
        refused.kind = kind;
        EXPECT_FALSE(HTTPAgentPushRelay::body(refused, "r", "t"));
    }
    AgentAlert badId = alert;
    badId.id = "x_0123456789ab";
    EXPECT_FALSE(HTTPAgentPushRelay::body(badId, "r", "t"));
}

TEST(AgentPushRelay, JudgesTheAnswer) {
    struct Case {
        int status;
        bool sameUrl;
        std::string body;
        AgentPushOutcome expected;
    };
    const auto notAccepted = AgentPushOutcome::failed(HTTPAgentPushRelay::kNotAccepted);
    // Success needs all of it at once: status 202, an unchanged address and an object holding
    // state alone. The extra key "n" is enough to turn an accepted answer into notAccepted.
    const std::vector<Case> cases{
        {202, true, R"({"state":"accepted"})", AgentPushOutcome::ok()},
        {202, true, R"({"state":"held"})", AgentPushOutcome::failed(HTTPAgentPushRelay::kHeld)},
        {200, true, R"({"state":"accepted"})", notAccepted},
        {202, false, R"({"state":"accepted"})", notAccepted},
        {202, true, R"({"state":"accepted","n":1})", notAccepted},
        {202, true, R"({"state":"queued"})", notAccepted},
        {202, true, R"({})", notAccepted},
        {202, true, "accepted", notAccepted},
        {307, true, R"({"state":"accepted"})", notAccepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(HTTPAgentPushRelay::judge(c.status, c.sameUrl, c.body), c.expected);
    }
    // The relay is a temporary that is gone at the end of its statement, so its completion has to
    // run inside deliver.
    std::optional<AgentPushOutcome> unconfigured;
    UnconfiguredAgentPushRelay().deliver({}, [&](AgentPushOutcome o) { unconfigured = o; });
    EXPECT_EQ(unconfigured,
              AgentPushOutcome::failed("Push delivery is not configured: no APNs key or push service yet."));
}

}  // namespace
}  // namespace morlane
