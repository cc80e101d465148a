#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Clock.hpp"

namespace morlane {

// Paces a log line that input from outside can repeat at will (a refused datagram, a refused
// connection): at most one line per reason in each interval, the line saying how many of the
// same were held back since the last one written. Safe to use from any thread.
class LogPace {
public:
    explicit LogPace(Clock& clock = Clock::system(), std::chrono::nanoseconds interval = std::chrono::seconds(1))
        : clock_(clock), interval_(interval) {}

    // Counts one event of `reason`. When a line may be written now: how many events of that
    // reason were held back since the last line (0 for the first); otherwise nothing.
    std::optional<std::uint64_t> admit(std::string_view reason);

private:
    struct Entry {
        std::chrono::nanoseconds written{};
        std::uint64_t heldBack = 0;
    };

    Clock& clock_;
    const std::chrono::nanoseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace morlane
