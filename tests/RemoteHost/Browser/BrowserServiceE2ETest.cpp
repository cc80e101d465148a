// The development browser service checked from the outside (Python websockets and urllib).

#include <gtest/gtest.h>

#include "Support/CommandSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The script gets the built service's path as its argument, and its whole output is compared, so a
// check that is missing, reworded or out of order fails the test. The size bound is inclusive:
// 262144 bytes pass, one more closes the sender's connection.
TEST(BrowserService, OriginChecksRelayingAndBounds) {
    int status = -1;
    const std::string out = testing::runCommand("/usr/bin/python3 " MORLANE_SOURCE_DIR
                                                "/tests/RemoteHost/Browser/service_check.py " MORLANE_BINARY_DIR
                                                "/tools/browser-service/morlane-browser-service",
                                                &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "ok page\nok foreign page origin refused\nok page without origin refused\nok host with an origin refused\n"
              "ok page to host\nok host to page\nok 262144 bytes carried\nok 262145 bytes close the sender\n");
}

}  // namespace
}  // namespace morlane
