/*
 * Checks that the active profile of a power-profiles daemon on the bus reaches the power
 * conditions as low power mode. A helper spawns a dbusmock process with a chosen profile, and the
 * test polls the bus until it answers before asserting anything. The same reader is asked
 * directly, which shows a change at once, and is handed to the conditions, whose answer ages by a
 * manual clock. Advancing that clock moves the test from a cached answer to a fresh read without
 * waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Power/LinuxPowerConditions.hpp"
#include "Support/TestServices.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// power-profiles-daemon as python3-dbusmock imitates it, on the private session bus of the test
// run (scripts/with-services), with the given active profile.
class MockProfileDaemon {
public:
    explicit MockProfileDaemon(const std::string& profile) {
        const std::string parameters = R"({"ActiveProfile": ")" + profile + R"("})";
        std::vector<std::string> words{"/usr/bin/python3", "-m",     "dbusmock",  "--session",
                                       "--template",       "power_profiles_daemon", "-p", parameters};
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must stay unchanged until
        // posix_spawn has returned.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // After a failed spawn pid_ is -1, so stop() signals nothing and waitUntilAnswering()
        // returns false without a try.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~MockProfileDaemon() { stop(); }

    void stop() {
        // kill() with 0 or -1 would reach a whole group of processes, so only a real child gets
        // past here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Waits (at most 10 s) until the daemon answers on the bus.
    bool waitUntilAnswering() const {
        const PowerProfile reader(PowerProfile::Bus::session);
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (reader.activeProfile()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

bool haveSessionBusAndMock() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr &&
           std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

TEST(PowerProfileIntegration, PowerSaverIsLowPowerModeAndSilenceIsOff) {
    MORLANE_REQUIRE_SERVICE(bus, haveSessionBusAndMock(), "needs a session bus (scripts/with-services) and python3-dbusmock");
    const PowerProfile reader(PowerProfile::Bus::session);
    ManualClock clock;
    LinuxPowerConditions conditions(clock, ThermalZones("/nonexistent"), reader);
    {
        MockProfileDaemon daemon("power-saver");
        ASSERT_TRUE(daemon.waitUntilAnswering());
        EXPECT_EQ(reader.activeProfile(), "power-saver");
        EXPECT_TRUE(conditions.lowPowerMode());
        EXPECT_EQ(conditions.thermalState(), HostThermalState::nominal);
    }
    // The daemon is gone: the last answer stands until the next read 10 s later, then off.
    EXPECT_EQ(reader.activeProfile(), std::nullopt);
    clock.advance(9s);
    EXPECT_TRUE(conditions.lowPowerMode());
    clock.advance(1s);
    EXPECT_FALSE(conditions.lowPowerMode());

    MockProfileDaemon balanced("balanced");
    ASSERT_TRUE(balanced.waitUntilAnswering());
    EXPECT_EQ(reader.activeProfile(), "balanced");
    // Without this step the answer below would still be the cached one from the read just made,
    // not the new daemon's.
    clock.advance(10s);
    EXPECT_FALSE(conditions.lowPowerMode());
}

}  // namespace
}  // namespace morlane
