#include "Foundation/Clock.hpp"

#include <ctime>

namespace morlane {

namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock final : public Clock {
public:
    std::chrono::nanoseconds uptime() const override { return readClock(CLOCK_MONOTONIC); }
    std::chrono::nanoseconds continuous() const override { return readClock(CLOCK_BOOTTIME); }
    double wallDate() const override {
        const auto unix = readClock(CLOCK_REALTIME);
        return std::chrono::duration<double>(unix).count() - kUnixToReferenceDateSeconds;
    }
};

}  // namespace

Clock& Clock::system() {
    // Never destroyed: queue threads that still run while the process exits may read it.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

}  // namespace morlane
