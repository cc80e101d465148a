#include "Foundation/LaunchTrace.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

// The process's start in CLOCK_BOOTTIME milliseconds (field 22 of /proc/self/stat, in clock
// ticks since boot); none where it cannot be read.
double processStartBootMs() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields are counted after its last ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    // Fields 3 .. 22: the start time is the 20th after the name.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) {
            const long ticks = ::sysconf(_SC_CLK_TCK);
            return ticks > 0 ? std::stod(field) * 1000.0 / static_cast<double>(ticks) : -1;
        }
    }
    return -1;
}

double bootMs() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

double millisecondsSinceProcessStart() {
    static const double start = processStartBootMs();
    return start < 0 ? 0 : bootMs() - start;
}

void markLaunchStep(std::string_view step) {
    static std::mutex lock;
    static std::set<std::string, std::less<>>* marked = new std::set<std::string, std::less<>>;
    {
        std::lock_guard hold(lock);
        if (marked->count(step) != 0) return;
        marked->emplace(step);
    }
    static const Log log("launch");
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.0f", millisecondsSinceProcessStart());
    log.debug("launch: {} at {} ms", {pub(std::string(step)), pub(ms)});
}

}  // namespace morlane
