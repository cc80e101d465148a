/*
 * Checks the relay's HTTP side without sockets, in two layers: raw text goes through the parser,
 * and ready-made requests go to the handler over rooms held in memory. The clocks are lambdas with
 * fixed values, so no time passes between calls. Push events are tried without a log and with one
 * whose folder appears midway. A last test feeds randomly edited requests to the parser, which
 * must not throw.
 */
#include "tools/relay/RelayHttp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::relay {
namespace MORLANE_FILE_NAMESPACE {

using Parse = RelayHttp::Parse;

// The stated length equals the body's size, so cutting one byte off the end turns a complete
// request into an incomplete one.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RelayHttpTest, ParsesRequests) {
    struct Case {
        const char* name;
        std::string text;
        Parse state;
    };
    const std::string full = post("/v1/push/event", "{}");
    // The invalid rows end in a blank line, so they are judged as whole heads and not as text
    // still arriving. The 65537 byte body is refused from its header alone, with no body sent. In
    // the last row the run of letters already fills the head limit and the request line goes past
    // it; without a blank line it must still be too large, or an endless head would be waited for
    // forever.
    const std::vector<Case> cases = {
        {"complete", full, Parse::complete},
        {"body not yet in", full.substr(0, full.size() - 1), Parse::incomplete},
        {"head not yet in", "POST / HTTP/1.1\r\nHost: x\r\n", Parse::incomplete},
        {"no version", "GET /signal\r\n\r\n", Parse::invalid},
        {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", Parse::invalid},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Parse::invalid},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Parse::invalid},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", Parse::tooLarge},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(RelayHttp::maximumHeadBytes, 'a'), Parse::tooLarge},
    };
    for (const auto& c : cases) {
        RelayHttp::Request request;
        EXPECT_EQ(RelayHttp::parse(c.text, request), c.state) << c.name;
    }
    RelayHttp::Request request;
    // The header name is in capitals and the value in mixed case, so the upgrade must be
    // recognised whatever the case.
    ASSERT_EQ(RelayHttp::parse("GET /signal HTTP/1.1\r\nUPGRADE: WebSocket\r\nConnection: Upgrade\r\n\r\n", request),
              Parse::complete);
    EXPECT_TRUE(RelayHttp::isUpgrade(request));
    EXPECT_EQ(request.path, "/signal");
}

TEST(RelayHttpTest, Services) {
    RelayRooms rooms{RelayRooms::Options{{}, 600, 300, 3600, 3600, [] { return 1.0; }}};
    // The second argument is the push log's path; with none, events are still accepted below.
    RelayHttp http(rooms, std::nullopt, [] { return 1.0; });
    const std::string token(64, '5');
    const std::string room = SecureRandom::digest(token);
    // Returns the whole response, not just its status, and drops the outcomes meant for connected
    // peers.
    auto status = [&](const std::string& method, const std::string& path, const std::string& body) {
        RelayHttp::Request request{method, path, {}, body};
        std::vector<RelayRooms::Outcome> outcomes;
        return http.handle(request, outcomes);
    };
    auto alert = [&](const std::string& hostToken, const std::string& id) {
        return R"({"room":")" + room + R"(","hostToken":")" + hostToken + R"(","id":")" + id +
               R"(","kind":"codex","event":"needs_user","sessionHash":"h","raisedAt":5})";
    };
    // Nobody has registered this room, yet forgetting it succeeds: a token that hashes to the
    // room's name is enough. Sending the name itself as the token gives 401, since the name is
    // public knowledge to the room's members and proves nothing.
    EXPECT_EQ(status("POST", "/v1/rooms/forget", R"({"room":")" + room + R"(","token":")" + token + R"("})").status,
              204);
    EXPECT_EQ(status("POST", "/v1/rooms/forget", R"({"room":")" + room + R"(","token":")" + room + R"("})").status,
              401);
    EXPECT_EQ(status("POST", "/v1/rooms/forget", R"({"room":1})").status, 400);
    EXPECT_EQ(status("POST", "/v1/rooms/forget", "nope").status, 400);
    EXPECT_EQ(status("GET", "/v1/rooms/forget", "").status, 405);
    EXPECT_EQ(status("POST", "/v1/other", "{}").status, 404);

    const auto accepted = status("POST", "/v1/push/event", alert(token, "h_1"));
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"state":"accepted"})");
    // The same id a second time is reported as held, not accepted again.
    EXPECT_EQ(status("POST", "/v1/push/event", alert(token, "h_1")).body, R"({"state":"held"})");
    EXPECT_EQ(status("POST", "/v1/push/event", alert(std::string(64, '6'), "h_2")).status, 401);
    EXPECT_EQ(status("POST", "/v1/push/event", R"({"room":")" + room + R"("})").status, 400);
}

// An event the push log could not take is not marked seen: the sender's retry writes it.
TEST(RelayHttpTest, EventRefusedByTheLogIsWrittenOnRetry) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "relay-push-retry";
    // Clears what an earlier run may have left, since an existing folder would let the first write
    // succeed.
    std::filesystem::remove_all(dir);
    const std::string logPath = (dir / "push.log").string();  // its folder does not exist yet
    EXPECT_FALSE(RelayHttp::canAppend(logPath));

    RelayRooms rooms{RelayRooms::Options{{}, 600, 300, 3600, 3600, [] { return 1.0; }}};
    RelayHttp http(rooms, logPath, [] { return 2.0; });
    const std::string token(64, '5');
    const std::string room = SecureRandom::digest(token);
    const std::string body = R"({"room":")" + room + R"(","hostToken":")" + token +
                             R"(","id":"h_1","kind":"codex","event":"needs_user","sessionHash":"h","raisedAt":5})";
    // Hides the file's post function within this test; each call sends the same event again.
    auto post = [&] {
        std::vector<RelayRooms::Outcome> outcomes;
        return http.handle(RelayHttp::Request{"POST", "/v1/push/event", {}, body}, outcomes);
    };
    EXPECT_EQ(post().status, 503);
    // The second 503 is the point: had the first failure marked h_1 as seen, this call would
    // answer "held" and the event would be lost.
    EXPECT_EQ(post().status, 503);

    std::filesystem::create_directories(dir);
    EXPECT_TRUE(RelayHttp::canAppend(logPath));
    const auto accepted = post();
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"state":"accepted"})");
    EXPECT_EQ(post().body, R"({"state":"held"})");

    std::ifstream log(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // Four posts leave one line: two failed, one was written and the held one added nothing.
    ASSERT_EQ(lines.size(), 1u);
    const Json entry = parseJson(lines[0]);
    EXPECT_EQ(entry["id"], "h_1");
    // The host token is a credential and must stay out of the log.
    EXPECT_FALSE(entry.contains("hostToken"));
    std::filesystem::remove_all(dir);
}

TEST(RelayHttpTest, RandomHeadsNeverThrow) {
    const std::string seed = post("/v1/rooms/forget", R"({"room":"a","token":"b"})");
    // A fixed seed gives the same engine output in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int i = 0; i < 20000; ++i) {
        std::string text = seed;
        for (int e = 0; e < 4; ++e) {
            // The extra one allows a position at the very end, where an insert appends, and keeps
            // the range valid if the text were empty.
            const std::size_t at = pick(text.size() + 1);
            if (pick(2)) {
                text.insert(at, 1, ": \r\n0x"[pick(6)]);
            } else if (at < text.size()) {
                // Removes zero to five characters; erase stops at the end of the text if fewer are
                // left.
                text.erase(at, pick(6));
            }
        }
        RelayHttp::Request request;
        EXPECT_NO_THROW(RelayHttp::parse(text, request));
    }
}

}  // namespace
}  // namespace morlane::relay
