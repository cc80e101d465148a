/*
 * Loads the page folder from the source tree and checks, as raw HTTP text, the answers it gives to
 * hand-built requests. A table pairs each method and path with a status, or with none where the
 * page must leave the request alone. Answers with status 200 are split at the blank line into head
 * and body, and both halves are checked. A folder that does not exist must fail to load.
 */
#include "tools/relay/RelayGuestPage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morlane::relay {
namespace MORLANE_FILE_NAMESPACE {

const std::string kPage = std::string(MORLANE_SOURCE_DIR) + "/share/morlane/guest";

RelayHttp::Request request(const std::string& method, const std::string& path) {
    RelayHttp::Request r;
    r.method = method;
    r.path = path;
    return r;
}

// The page, its script and its style are served whole with the strict policy; everything else
// is left to the relay's other services.
TEST(RelayGuestPageTest, ServesThePageFilesWithTheirPolicy) {
    const auto page = RelayGuestPage::load(kPage);
    ASSERT_TRUE(page);
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> status;  // none: not the page's request
        const char* type;
        const char* bodyPart;
    };
    // The path match ignores a query but not a trailing slash: "/guest?from=mail" is the page and
    // "/guest/" is not. A wrong method gives 405 just on a path the page owns; the POST to the
    // reset path gets no answer at all.
    const std::vector<Case> cases = {
        {"GET", "/guest", "200", "text/html", "src=\"/guest.js\""},
        {"GET", "/guest?from=mail", "200", "text/html", "src=\"/guest.js\""},
        {"GET", "/guest.js", "200", "text/javascript", "Morlane/guest/1/signaling"},
        {"GET", "/guest.css", "200", "text/css", "video"},
        {"HEAD", "/guest", "200", "text/html", ""},
        {"POST", "/guest", "405", "", ""},
        {"GET", "/guest/", std::nullopt, "", ""},
        {"GET", "/signal", std::nullopt, "", ""},
        {"POST", "/v1/dev/guest-reset", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto answer = page->answer(request(c.method, c.path));
        // Stops the test on a disagreement, so past the next line both optionals hold a value and
        // can be read.
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        if (!answer) continue;
        // A search from the end limited to position 0 can match just at the start, so a result of
        // 0 means the answer begins with the status line.
        EXPECT_EQ(answer->rfind("HTTP/1.1 " + *c.status + " ", 0), 0u) << *answer;
        if (*c.status != "200") continue;
        const auto headEnd = answer->find("\r\n\r\n");
        const std::string head = answer->substr(0, headEnd);
        // The separator is four bytes long, CR LF CR LF, and the body starts right after it.
        const std::string body = answer->substr(headEnd + 4);
        EXPECT_NE(head.find(std::string("Content-Type: ") + c.type), std::string::npos);
        EXPECT_NE(head.find(std::string("Content-Security-Policy: ") + RelayGuestPage::contentSecurityPolicy()),
                  std::string::npos);
        for (const char* header : {"Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff", "Cache-Control: no-store"}) {
            EXPECT_NE(head.find(header), std::string::npos) << header;
        }
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(body.empty());
        } else {
            EXPECT_NE(body.find(c.bodyPart), std::string::npos);
            EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        }
    }
    EXPECT_FALSE(RelayGuestPage::load(kPage + "/missing"));
}

}  // namespace
}  // namespace morlane::relay
