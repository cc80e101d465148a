#pragma once

// A private session bus with the accessibility bus launcher, for tests that read windows through
// AT-SPI (pyatspi): the windows under test and the referee find each other there, never on the
// developer's desktop buses.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "Support/XvfbSupport.hpp"

namespace morlane::testing {

class PrivateAccessibilityBus {
public:
    // Whether at-spi2-core's bus launcher and python3-pyatspi are installed.
    static bool available();

    // A dbus-daemon with the session configuration on a socket file in a short folder of its own
    // (so that clients in other network namespaces reach it too), made this process's session bus
    // (AT_SPI_BUS_ADDRESS unset), and the accessibility bus launcher started on `x`. Both
    // variables are restored when it goes. Check running() before use.
    explicit PrivateAccessibilityBus(PrivateXServer& x);
    ~PrivateAccessibilityBus();
    PrivateAccessibilityBus(const PrivateAccessibilityBus&) = delete;
    PrivateAccessibilityBus& operator=(const PrivateAccessibilityBus&) = delete;

    bool running() const { return bus_ > 0 && !address_.empty(); }
    // "unix:path=…": the value of DBUS_SESSION_BUS_ADDRESS while it lives.
    const std::string& address() const { return address_; }

private:
    pid_t bus_ = -1;
    std::filesystem::path folder_;
    std::string address_;
    std::optional<std::string> savedSession_;
    std::optional<std::string> savedAccessibility_;
};

}  // namespace morlane::testing
