/*
 * Checks the HTTP layer of the agent bridge without a socket: text goes in, a verdict or exact
 * bytes come out. Parsing yields one of three results, namely a whole request, a wish for more
 * bytes, or the status to refuse with. The guard tests then cover the decisions taken on a
 * request's headers: whether the token matches, whether the host is local and whether a browser
 * seems to be calling.
 */
#include <gtest/gtest.h>

#include "RemoteHost/AgentBridge/AgentBridgeHTTP.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using AgentBridgeHTTP::NeedMore;
using AgentBridgeHTTP::Parse;
using AgentBridgeHTTP::Request;
using AgentBridgeHTTP::Status;

const std::string kHealth = "GET /agent/v1/health HTTP/1.1\r\nHost: 127.0.0.1:4000\r\n\r\n";

// The declared length and the bytes sent are separate so that a body can be short, exact or too
// long: post(5, 3) must wait, post(5, 6) is refused.
std::string post(std::size_t declared, std::size_t sent) {
    return "POST /e HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'x');
}

// A header block of exactly `size` bytes before its terminator.
std::string headerBlockOf(std::size_t size) {
    // The fixed start is 19 bytes, so a size of 8192 adds 8173 letters. A size below 19 would wrap
    // around in the unsigned subtraction.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head += std::string(size - head.size(), 'a');
    return head;
}

struct ParseCase {
    const char* name;
    std::string data;
    // When set, this wins and `complete` is not looked at.
    std::optional<Status> refusal;  // none: a request or needMore per `complete`
    bool complete = true;
};

TEST(AgentBridgeHTTPParse, JudgesEachBuffer) {
    // Limits are tested on both sides: a header block of 8192 bytes passes and 8193 does not, and
    // the same bound stops an unterminated one from waiting forever. A declared length of 4097 is
    // refused before a single body byte arrives. A length too big for 64 bits counts as too large
    // rather than malformed, while leading zeros are harmless: 00000000002 reads as 2.
    const std::vector<ParseCase> cases{
        {"health", kHealth, std::nullopt},
        {"unterminated", kHealth.substr(0, kHealth.size() - 4), std::nullopt, false},
        {"8192 bytes without terminator wait", std::string(8192, 'a'), std::nullopt, false},
        {"8193 bytes without terminator", std::string(8193, 'a'), Status::badRequest},
        {"header block of 8192", headerBlockOf(8192) + "\r\n\r\n", std::nullopt},
        {"header block of 8193", headerBlockOf(8193) + "\r\n\r\n", Status::badRequest},
        {"two spaces", "GET  /a HTTP/1.1\r\n\r\n", Status::badRequest},
        {"HTTP/2", "GET /a HTTP/2\r\n\r\n", Status::badRequest},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", std::nullopt},
        {"empty method", " /a HTTP/1.1\r\n\r\n", std::nullopt},
        {"query", "GET /a?b=1 HTTP/1.1\r\n\r\n", Status::badRequest},
        {"fragment", "GET /a#b HTTP/1.1\r\n\r\n", Status::badRequest},
        {"relative path", "GET a HTTP/1.1\r\n\r\n", Status::badRequest},
        {"path of 257 bytes", "GET /" + std::string(256, 'p') + " HTTP/1.1\r\n\r\n", Status::badRequest},
        {"control byte in path", "GET /a\x01 HTTP/1.1\r\n\r\n", Status::badRequest},
        {"not UTF-8", "GET /a HTTP/1.1\r\nX: \xff\r\n\r\n", Status::badRequest},
        {"duplicate host, other case", "GET /a HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", Status::badRequest},
        {"header without colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", Status::badRequest},
        {"header name empty", "GET /a HTTP/1.1\r\n: x\r\n\r\n", Status::badRequest},
        {"space in header name", "GET /a HTTP/1.1\r\nHo st: x\r\n\r\n", Status::badRequest},
        {"transfer-encoding with length", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         Status::badRequest},
        {"signed length", "POST /a HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", Status::badRequest},
        {"length 5, 3 sent", post(5, 3), std::nullopt, false},
        {"length 5, 6 sent", post(5, 6), Status::badRequest},
        {"length 4096, 4096 sent", post(4096, 4096), std::nullopt},
        {"length 4097", post(4097, 0), Status::payloadTooLarge},
        {"length far over", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Status::payloadTooLarge},
        {"length with leading zeros", "POST /a HTTP/1.1\r\nContent-Length: 00000000002\r\n\r\nab", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parse verdict = AgentBridgeHTTP::parse(asBytes(c.data));
        if (c.refusal) {
            // Has to be an ASSERT, because std::get on the wrong alternative would throw.
            ASSERT_TRUE(std::holds_alternative<Status>(verdict));
            EXPECT_EQ(std::get<Status>(verdict), *c.refusal);
        } else if (!c.complete) {
            EXPECT_TRUE(std::holds_alternative<NeedMore>(verdict));
        } else {
            EXPECT_TRUE(std::holds_alternative<Request>(verdict));
        }
    }
}

TEST(AgentBridgeHTTPParse, KeepsMethodPathHeadersAndBody) {
    const auto verdict = AgentBridgeHTTP::parse(
        asBytes("POST /agent/v1/event HTTP/1.1\r\nHOST:  127.0.0.1:9 \t\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(std::holds_alternative<Request>(verdict));
    const Request expected{"POST", "/agent/v1/event", {{"host", "127.0.0.1:9"}, {"content-length", "2"}}, toBytes("{}")};
    EXPECT_EQ(std::get<Request>(verdict), expected);
    // A request line starting with a space parses with an empty method, so whoever handles the
    // request must turn such a method down.
    const auto empty = AgentBridgeHTTP::parse(asBytes(" /a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(std::get<Request>(empty).method, "");
}

TEST(AgentBridgeHTTPResponse, IsExactlyTheseBytes) {
    EXPECT_EQ(AgentBridgeHTTP::response(Status::ok, "{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    // The length is counted from the body, 24 bytes here. Every byte is compared, so a change in
    // header order or spelling fails too.
    EXPECT_EQ(AgentBridgeHTTP::response(Status::tooManyRequests, R"({"state":"rate_limited"})"),
              "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"state\":\"rate_limited\"}");
    EXPECT_EQ(AgentBridgeHTTP::statusFromCode(413), Status::payloadTooLarge);
    EXPECT_EQ(AgentBridgeHTTP::statusFromCode(418), std::nullopt);
}

TEST(AgentBridgeGuard, HostBrowserAndToken) {
    const std::string token(64, 'a');
    struct AuthCase {
        std::optional<std::string> header;
        bool authorized;
    };
    // The scheme matches in any case, but exactly one space and the whole token must follow.
    // "Basic" with two spaces is as long as "Bearer" with one, so a check that merely skipped
    // seven characters would let it through.
    const std::vector<AuthCase> auth{
        {"BEARER " + token, true},
        {"bEaReR " + token, true},
        {"Bearer  " + token, false},
        {"Bearer ", false},
        {"Bearer " + token.substr(0, 63), false},
        {"Bearer " + token + "a", false},
        {"Basic  " + token, false},
        {std::nullopt, false},
    };
    for (const auto& c : auth) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(AgentBridgeGuard::isAuthorized(c.header, token), c.authorized);
    }

    struct HostCase {
        std::optional<std::string> host;
        std::uint16_t port;
        bool local;
    };
    // The host must be one of two exact spellings with the bridge's own port. Other names for the
    // same machine, such as [::1], 127.1 or capitals, are refused, and so is a missing port.
    const std::vector<HostCase> hosts{
        {"127.0.0.1:8080", 8080, true}, {"localhost:8080", 8080, true}, {"localhost:80", 8080, false},
        {"LOCALHOST:8080", 8080, false}, {"[::1]:8080", 8080, false},  {"127.0.0.1", 8080, false},
        {"127.1:8080", 8080, false},     {std::nullopt, 8080, false},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        EXPECT_EQ(AgentBridgeGuard::hostIsLocal(c.host, c.port), c.local);
    }

    // The header's presence is enough; its value may even be empty.
    EXPECT_TRUE(AgentBridgeGuard::looksLikeBrowser({{"origin", ""}}));
    EXPECT_TRUE(AgentBridgeGuard::looksLikeBrowser({{"sec-fetch-mode", "cors"}}));
    EXPECT_TRUE(AgentBridgeGuard::looksLikeBrowser({{"sec-fetch-site", "none"}}));
    EXPECT_FALSE(AgentBridgeGuard::looksLikeBrowser({{"host", "x"}, {"referer", "x"}}));

    EXPECT_TRUE(AgentBridgeGuard::constantTimeEqual("", ""));
    // A missing byte counts as 0, so only the length flag tells these apart.
    EXPECT_FALSE(AgentBridgeGuard::constantTimeEqual("ab", std::string_view("ab\0", 3)));
    // Tried both ways round, since either argument may be the shorter one.
    EXPECT_FALSE(AgentBridgeGuard::constantTimeEqual(std::string_view("ab\0", 3), "ab"));
}

}  // namespace
}  // namespace morlane
