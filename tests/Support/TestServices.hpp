#pragma once

// A test that needs a local service it cannot reach. scripts/with-services starts a private X
// server, a session bus with an unlocked keyring and a sound server, and says so in
// MORLANE_TEST_DISPLAY, MORLANE_KEYRING_BUS and MORLANE_TEST_PULSE. Where it has started that
// kind of service, one that the test cannot reach or start is a broken fixture and the test
// fails; in a bare ctest run the test skips.

#include <gtest/gtest.h>

#include <cstdlib>

namespace morlane::test {

enum class TestService { display, bus, sound };

inline const char* testServiceVariable(TestService service) {
    switch (service) {
        case TestService::display: return "MORLANE_TEST_DISPLAY";
        case TestService::bus: return "MORLANE_KEYRING_BUS";
        case TestService::sound: return "MORLANE_TEST_PULSE";
    }
    return "";
}

// Whether scripts/with-services provides this kind of service to the run.
inline bool testServiceProvided(TestService service) {
    const char* value = std::getenv(testServiceVariable(service));
    return value != nullptr && *value != '\0';
}

}  // namespace morlane::test

// In SetUp or a test body: unless `available`, fails where scripts/with-services provides the
// service and skips elsewhere, with `message` (a stream expression) as the reason.
#define MORLANE_REQUIRE_SERVICE(service, available, message)                                                 \
    do {                                                                                                      \
        if (!(available)) {                                                                                   \
            if (::morlane::test::testServiceProvided(::morlane::test::TestService::service)) {                \
                GTEST_FAIL() << message << " (" << ::morlane::test::testServiceVariable(                      \
                                                    ::morlane::test::TestService::service)                    \
                             << " is set: scripts/with-services provides it)";                               \
            } else {                                                                                          \
                GTEST_SKIP() << message;                                                                      \
            }                                                                                                 \
        }                                                                                                     \
    } while (false)
