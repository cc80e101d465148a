/*
 * Runs the devtool's power command as a child process beside mocked system services, and judges it
 * mostly by the traffic and inhibitors it leaves on the buses. A test brings up the buses, mocks
 * and monitors first, because calls made before they are listening would go unanswered or
 * unrecorded. It then steers the command through its arguments, its standard input, the supply
 * tree or a bus signal. The effects show up in other processes, so the tests poll with waitFor
 * before asserting on them. The last test also calls the display wake directly, in the test's own
 * process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "Platform/Power/KeepAwake.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool power` against python3-dbusmock's logind and UPower on a private system bus,
// judged by systemd-inhibit and dbus-monitor; its display wake judged by xprintidle on Xvfb.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using testing::BusMock;
using testing::commandOutput;
using testing::MockLogind;
using testing::PrivateSystemBus;
using testing::PrivateXServer;
using testing::runCommand;

using testing::count;
using testing::devtool;
using testing::readAll;
using testing::waitFor;

// A scratch folder with a power-supply tree: mains (online as given) and one battery at 70 %.
class Scratch : public testing::ScratchFolder {
public:
    // The folders come first because ofstream does not create them and would fail silently. Each
    // stream is a temporary, so its file is closed and flushed by the end of its statement, before
    // a command can read it.
    explicit Scratch(const std::string& name) : ScratchFolder(name) {
        std::filesystem::create_directories(root() / "supplies" / "AC");
        std::filesystem::create_directories(root() / "supplies" / "BAT0");
        std::ofstream(root() / "supplies" / "AC" / "type") << "Mains\n";
        std::ofstream(root() / "supplies" / "BAT0" / "type") << "Battery\n";
        std::ofstream(root() / "supplies" / "BAT0" / "capacity") << "70\n";
        setMains(true);
    }
    // Rewrites the file from scratch. The inner parentheses are needed, since << binds tighter
    // than the conditional.
    void setMains(bool online) { std::ofstream(root() / "supplies" / "AC" / "online") << (online ? "1\n" : "0\n"); }
    std::string supplies() const { return (root() / "supplies").string(); }
};

// The power command with its standard input open to the test and its output in a file.
class PowerCommand : public testing::DevtoolCommand {
public:
    PowerCommand(const std::string& environment, const std::string& arguments, std::filesystem::path output)
        : DevtoolCommand("power", environment, arguments, std::move(output)) {}
    // Counts the events written so far. The number grows while the command runs, so compare it
    // with an earlier reading.
    std::size_t applies() const { return count(output(), "\"event\":\"apply\""); }
};

// A dbus-monitor on `address` writing to a file.
class Monitor {
public:
    // The shell leaves dbus-monitor in the background, and both its streams go to the file, so the
    // pid from echo is what stoi reads. The rule sits in double quotes because it contains single
    // quotes of its own.
    Monitor(const std::string& address, const std::string& match, const std::filesystem::path& file) : file_(file) {
        pid_ = std::stoi(runCommand("dbus-monitor --address '" + address + "' \"" + match + "\" >'" + file.string() +
                                    "' 2>&1 & echo $!"));
    }
    ~Monitor() { runCommand("kill " + std::to_string(pid_)); }
    std::string text() const { return readAll(file_); }
    bool ready() const { return text().find("NameAcquired") != std::string::npos || !text().empty(); }

private:
    std::filesystem::path file_;
    // Never reaches kill as -1: if stoi throws, the constructor fails and the destructor does not
    // run.
    int pid_ = -1;
};

// Standard error is merged in, so a failing systemd-inhibit explains itself in the assertion
// messages.
std::string inhibitors(const PrivateSystemBus& bus) {
    return runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() + "' systemd-inhibit --list 2>&1");
}

// The listed inhibitor rows (between the heading and the blank line).
std::vector<std::string> inhibitorRows(const std::string& listing) {
    // A heading, one row, a blank line and a closing total give one row. Empty text gives none,
    // just as a list without inhibitors does.
    std::vector<std::string> rows;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);  // heading, or "No inhibitors."
    while (std::getline(lines, line) && !line.empty()) rows.push_back(line);
    return rows;
}

// Member order matters: the mocks are built from the system bus, so it must be declared before
// them. Destruction runs in reverse and takes the mocks down before their bus.
struct Buses {
    PrivateSystemBus system;
    PrivateSystemBus session;  // stands in for the session bus
    MockLogind logind{system};
    BusMock upower{system, {"--template", "upower"}, "org.freedesktop.UPower"};
    bool running() const { return logind.running() && upower.running() && session.running(); }
    // Shell assignments to put in front of a command. They apply to that one process and leave the
    // test's own environment alone.
    std::string environment() const {
        return "DBUS_SYSTEM_BUS_ADDRESS='" + system.address() + "' DBUS_SESSION_BUS_ADDRESS='" + session.address() + "'";
    }
};

// Names the interpreter by its full path, so another python3 earlier in PATH is not the one asked.
bool haveMock() { return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0; }

// Two runs share the buses and the supply tree: the first loses its inhibitor to battery power,
// the second to its own exit. The inner scope ends the first command before the second starts, so
// the row seen later belongs to the second.
TEST(PowerCommandIntegration, IdleInhibitorFollowsSharingBatteryAndExit) {
    ASSERT_TRUE(haveMock()) << "python3-dbusmock is part of the bootstrap";
    Buses buses;
    ASSERT_TRUE(buses.running());
    Scratch scratch("power-inhibit");
    {
        PowerCommand power(buses.environment(), "--power-root '" + scratch.supplies() + "' --hold keep-awake,sharing",
                           scratch.file("out-1"));
        ASSERT_TRUE(power.running());
        std::vector<std::string> ours;
        // The predicate stores the rows it judged, so the checks below look at the very listing
        // that ended the wait.
        ASSERT_TRUE(waitFor([&] { return (ours = inhibitorRows(inhibitors(buses.system))).size() == 1; }))
            << inhibitors(buses.system);
        EXPECT_NE(ours[0].find("Morlane"), std::string::npos);
        // The leading space pins the whole lock type: a row with sleep:idle would have a colon
        // there and not match.
        EXPECT_NE(ours[0].find(" idle Quillbox remote access block"), std::string::npos) << ours[0];

        // A peer holding the same inhibitor lists in the same shape.
        const auto peer = runCommand(buses.environment() +
                                     " systemd-inhibit --what=idle --who=Morlane --why='Quillbox remote access' "
                                     "sleep 30 >/dev/null 2>&1 & echo $!");
        std::vector<std::string> both;
        ASSERT_TRUE(waitFor([&] { return (both = inhibitorRows(inhibitors(buses.system))).size() == 2; }));
        EXPECT_EQ(both[0], both[1]);
        runCommand("kill " + peer);
        // The peer's row must be gone before the battery step, which waits for an empty list.
        ASSERT_TRUE(waitFor([&] { return inhibitorRows(inhibitors(buses.system)).size() == 1; }));

        // On battery (the tree says so, UPower tells): keep-awake lets go.
        scratch.setMains(false);
        // Sent after the file changes, so a command that reads the tree on this signal finds mains
        // offline. The empty list of invalidated properties is written with its type, as GVariant
        // text cannot infer one from [].
        ASSERT_TRUE(buses.system.call("org.freedesktop.UPower", "/org/freedesktop/UPower",
                                      "org.freedesktop.DBus.Mock.EmitSignal",
                                      "org.freedesktop.DBus.Properties PropertiesChanged 'sa{sv}as' "
                                      "'[<\"org.freedesktop.UPower\">, <@a{sv} {\"OnBattery\": <true>}>, <@as []>]'"));
        EXPECT_TRUE(waitFor([&] { return inhibitors(buses.system).find("No inhibitors.") != std::string::npos; }))
            << inhibitors(buses.system);
        // Read once without waiting, so the event must be written by the time the inhibitor is
        // gone.
        EXPECT_NE(power.output().find("{\"event\":\"battery\",\"onBattery\":true}"), std::string::npos) << power.output();
    }
    {
        // Must precede the new command, which would otherwise start with the tree still showing
        // battery power.
        scratch.setMains(true);
        PowerCommand power(buses.environment(), "--power-root '" + scratch.supplies() + "' --hold keep-awake,sharing",
                           scratch.file("out-2"));
        ASSERT_TRUE(waitFor([&] { return inhibitorRows(inhibitors(buses.system)).size() == 1; }));
        EXPECT_EQ(power.close(), 0);
        // No wait here either: the inhibitor has to be released by the time close returns.
        EXPECT_NE(inhibitors(buses.system).find("No inhibitors."), std::string::npos);
    }
}

TEST(PowerCommandIntegration, TheBatteryWatchStartsOnlyWhereUPowerAnswers) {
    ASSERT_TRUE(haveMock()) << "python3-dbusmock is part of the bootstrap";
    Buses buses;
    ASSERT_TRUE(buses.running());
    // Carries no mocks at all, so this case also starts the command without logind.
    PrivateSystemBus bare;
    ASSERT_TRUE(bare.running());
    const struct {
        const char* name;
        std::string bus;
        const char* watch;
    } cases[] = {
        {"UPower answers", buses.system.address(), "\"started\":true"},
        {"no UPower", bare.address(), "\"started\":false"},
    };
    for (const auto& c : cases) {
        // Input from /dev/null is at its end from the start, so the command finishes by itself and
        // runCommand returns its full output.
        const std::string out = runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + c.bus + "' DBUS_SESSION_BUS_ADDRESS='" +
                                           buses.session.address() + "' " + devtool() +
                                           " power --power-root /nonexistent </dev/null 2>&1");
        EXPECT_NE(out.find(c.watch), std::string::npos) << c.name << ": " << out;
    }
}

TEST(PowerCommandIntegration, DisplayInhibitCookieAndNoCallsForUnchangedInputs) {
    ASSERT_TRUE(haveMock()) << "python3-dbusmock is part of the bootstrap";
    Buses buses;
    ASSERT_TRUE(buses.running());
    BusMock screenSaver(buses.session,
                        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                        "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(screenSaver.running());
    // Takes two strings and returns a uint32. The last argument is the mock's Python body, which
    // makes 7 the cookie to look for in UnInhibit.
    ASSERT_TRUE(buses.session.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.DBus.Mock.AddMethod", "'' Inhibit ss u 'ret = 7'"));
    ASSERT_TRUE(buses.session.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.DBus.Mock.AddMethod", "'' UnInhibit u '' ''"));
    Scratch scratch("power-display");
    Monitor session(buses.session.address(), "type='method_call',interface='org.freedesktop.ScreenSaver'",
                    scratch.file("session-monitor"));
    Monitor system(buses.system.address(), "type='method_call',interface='org.freedesktop.login1.Manager'",
                   scratch.file("system-monitor"));
    // Starting the command earlier could lose its first logind call and upset the exact counts at
    // the end.
    ASSERT_TRUE(waitFor([&] { return session.ready() && system.ready(); }));

    PowerCommand power(buses.environment(), "--power-root '" + scratch.supplies() + "' --hold sharing,keep-awake",
                       scratch.file("out"));
    power.send("phone on");
    // The text member=Inhibit does not occur in member=UnInhibit, so the two counts stay apart.
    ASSERT_TRUE(waitFor([&] { return count(session.text(), "member=Inhibit") == 1; })) << session.text();
    EXPECT_NE(session.text().find("\"Quillbox active remote access\""), std::string::npos) << session.text();
    power.send("phone off");
    ASSERT_TRUE(waitFor([&] { return count(session.text(), "member=UnInhibit") == 1; })) << session.text();
    // Inhibit carries strings and replies are not method calls, so this number can come from the
    // UnInhibit call.
    EXPECT_NE(session.text().find("uint32 7"), std::string::npos) << session.text();

    // Earlier input may already have caused applies. With 3 before, the wait ends at 1003.
    const std::size_t before = power.applies();
    for (int i = 0; i < 1000; ++i) power.send("apply");
    ASSERT_TRUE(waitFor([&] { return power.applies() >= before + 1000; }));
    // A marker call: whatever the applies had sent would stand before it.
    power.send("phone on");
    ASSERT_TRUE(waitFor([&] { return count(session.text(), "member=Inhibit") == 2; })) << session.text();
    EXPECT_EQ(count(session.text(), "member=UnInhibit"), 1u);
    // The single call is the one for the idle inhibitor; the thousand applies and the phone
    // changes added none.
    EXPECT_EQ(count(system.text(), "member=Inhibit"), 1u) << system.text();
}

// Uses the X server's idle time as evidence: a wake resets it, so a small value after a long idle
// spell shows that the wake arrived.
TEST(PowerCommandIntegration, WakesTheDisplayWithoutTheScreenSaverService) {
    PrivateXServer x(320, 240);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    if (!commandOutput("command -v xprintidle")) GTEST_SKIP() << "xprintidle is part of the bootstrap";
    PrivateSystemBus emptySession;  // no screen saver service answers here
    ASSERT_TRUE(emptySession.running());
    const std::string env = "DISPLAY=" + x.display();
    // Gives milliseconds, or -1 when xprintidle fails. A failed reading keeps the waits polling,
    // and the check for at least 0 stops it from passing as a recent wake.
    const auto idle = [&] {
        const auto text = commandOutput(env + " xprintidle");
        return text ? std::stol(*text) : -1L;
    };
    ASSERT_TRUE(waitFor([&] { return idle() > 5000; }, 30s)) << idle();
    int status = -1;
    runCommand(env + " DBUS_SESSION_BUS_ADDRESS='" + emptySession.address() + "' " + devtool() +
                   " power --power-root /nonexistent --wake-display </dev/null >/dev/null 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    const long after = idle();
    EXPECT_GE(after, 0);
    EXPECT_LT(after, 1000);

    // No test server offers DPMS, so the display-on step runs against a stand-in here.
    ASSERT_TRUE(waitFor([&] { return idle() > 1500; }));
    // The first wake left the idle time low. It had to climb past 1500 again, or the closing check
    // for under 1000 could pass without a second wake.
    int forcedOn = 0;
    // No connection is registered under this name, so Qt hands back a disconnected one and the
    // wake has to manage without a bus.
    HostDisplayWake wake(x.display(), QDBusConnection(QStringLiteral("morlane-no-bus")), [&] { ++forcedOn; });
    bool done = false;
    wake.wake([&] { done = true; });
    // No event loop runs in between, so the callback must come before wake returns.
    EXPECT_TRUE(done);
    EXPECT_EQ(forcedOn, 1);
    EXPECT_LT(idle(), 1000);
}

}  // namespace
}  // namespace morlane
