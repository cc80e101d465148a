/*
 * Starts the relay, the host and the phone as child processes, drives them through pairing by the
 * JSON lines they print, and gathers the shell helpers such tests need. The process builders add
 * the test certificates and a data folder for each side, then the caller's arguments and
 * environment, and the start functions choose the network on top of them. On the local network,
 * SetUp must have built the namespaces and their Avahi daemons before a tool is started, since
 * each tool gets its namespace and system bus from there. Pairing goes the same way in both
 * fixtures: the host shows a code, the phone enters it, and the host approves the comparison.
 */
#include "PhoneHostFixture.hpp"

#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "Support/CommandSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane::testsupport {

std::string shell(const std::string& command) { return testing::runCommand(command + " 2>&1"); }

// The order matters: `ip` runs only once unshare has succeeded, so it never touches the loopback
// of the original network. A new namespace starts with lo down.
bool enterPrivateNetwork() { return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is looked at only after the condition has failed, so the condition is asked
        // at least once, even with a limit of 0. A slow condition can overrun the limit by its own
        // running time. The sleep blocks the thread and runs no Qt events.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

pid_t startSessionLogind(const std::string& bus, const std::string& sessionId) {
    // The shell puts the mock in the background and prints its pid. The mock's own output is
    // discarded so that the pid is the only text atoi gets; no number gives 0, which counts as a
    // failure below.
    const pid_t pid = std::atoi(testing::runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + bus +
                                                    "' /usr/bin/python3 -m dbusmock --system --template logind "
                                                    ">/dev/null 2>&1 & echo $!")
                                    .c_str());
    if (pid <= 0) return -1;
    const std::string add = "gdbus call --address '" + bus +
                            "' --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
                            "org.freedesktop.DBus.Mock.AddSession " + sessionId + " seat0 " + std::to_string(::getuid()) +
                            " root true >/dev/null 2>&1 && echo y";
    // The mock needs a moment to appear on the bus, so the call is repeated until it succeeds; "y"
    // is printed only then. If it never does, the mock is ended here, because the caller gets no
    // pid to end it with.
    if (eventually([&] { return testing::runCommand(add) == "y\n"; }, std::chrono::seconds(20), std::chrono::milliseconds(100))) {
        return pid;
    }
    ::kill(pid, SIGTERM);
    return -1;
}

std::optional<double> psnr(const std::string& picture, const std::string& grab, const std::string& pictureFilters,
                           const std::string& grabFilters) {
    // Filters are pasted in front of "format=rgb24", hence their trailing comma: "scale=640:360,"
    // becomes "[0:v]scale=640:360,format=rgb24[a]". Both sides end in the same pixel format, and
    // must have the same size by then. ffmpeg reports the result on standard error, which shell()
    // merges in.
    const std::string text = shell("ffmpeg -hide_banner -nostats -i '" + picture + "' -i '" + grab + "' -lavfi '[0:v]" +
                                   pictureFilters + "format=rgb24[a];[1:v]" + grabFilters + "format=rgb24[b];[a][b]psnr' -f null -");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("average:([0-9.]+|inf)"))) return std::nullopt;
    // Identical pictures have an infinite PSNR; 99 dB stands for it, so callers can compare
    // against a plain threshold. Without an average in the output, as when ffmpeg fails, the
    // result is empty instead.
    return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

bool PhoneHostTest::holdHostTrust() {
    // Call this once per test: a second lease would be built before trust_ lets go of the first,
    // and would wait for it forever.
    trust_ = std::make_unique<HostTrustLease>();
    return trust_->held();
}

std::vector<std::string> PhoneHostTest::relayArguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments{"--cert", certs_.path("localhost.pem"), "--key", certs_.path("localhost.key")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

void PhoneHostTest::startRelay(const std::vector<std::string>& extra) { relay_ = std::make_unique<RelayProcess>(relayArguments(extra)); }

std::unique_ptr<JsonLineProcess> PhoneHostTest::hostProcess(const std::string& relay, const std::vector<std::string>& arguments,
                                                            const std::map<std::string, std::string>& environment,
                                                            const std::vector<std::string>& launcher) {
    std::vector<std::string> all{"host", "--relay", relay, "--ca", certs_.path("ca.pem"), "--name", "Desk"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> variables{{"XDG_DATA_HOME", folder_.filePath("host").toStdString()}};
    // The caller's value wins over the default for the same name. Hosts started in one test
    // otherwise share one data folder, so a later host finds what an earlier one stored.
    for (const auto& [name, value] : environment) variables[name] = value;
    return std::make_unique<JsonLineProcess>(kHost, all, variables, launcher);
}

std::unique_ptr<JsonLineProcess> PhoneHostTest::phoneProcess(std::vector<std::string> arguments,
                                                             const std::map<std::string, std::string>& environment,
                                                             const std::vector<std::string>& launcher) {
    // Appended, not put in front: the first argument has to stay the phone's command, such as
    // "pair" or "session".
    arguments.insert(arguments.end(), {"--ca", certs_.path("ca.pem")});
    std::map<std::string, std::string> variables{{"XDG_DATA_HOME", folder_.filePath("phone").toStdString()}};
    for (const auto& [name, value] : environment) variables[name] = value;
    return std::make_unique<JsonLineProcess>(kPhone, arguments, variables, launcher);
}

std::unique_ptr<JsonLineProcess> PhoneHostTest::startPhone(std::vector<std::string> arguments) {
    // Expects at least one argument. Only a session gets the flag; "pair" runs without it.
    if (arguments.front() == "session") arguments.push_back("--loopback");
    return phoneProcess(std::move(arguments));
}

std::unique_ptr<JsonLineProcess> PhoneHostTest::paired(std::unique_ptr<JsonLineProcess> host, std::chrono::milliseconds shown) {
    const auto code = host->waitFor("pairing", {}, shown);
    if (!code) {
        // ASSERT macros can't be used in a function that returns a value, so the failure is
        // recorded and the host handed back; the test goes on unless it checks for failures
        // itself.
        ADD_FAILURE() << host->transcript();
        return host;
    }
    auto phone = startPhone({"pair", "--code", code->at("code").get<std::string>()});
    EXPECT_TRUE(host->waitFor("comparison")) << host->transcript();
    host->write("approve");
    EXPECT_EQ(phone->waitForExit(), 0) << phone->transcript();
    EXPECT_TRUE(host->waitFor("paired")) << host->transcript();
    // Registered before the pairing, then again with the new trust.
    EXPECT_TRUE(host->waitFor("registered")) << host->transcript();
    // The wait above took the first "registered" line, so this one needs a second.
    EXPECT_TRUE(host->waitFor("registered")) << host->transcript();
    return host;
}

std::string PhoneHostTest::out(const std::string& name) const { return folder_.filePath(QString::fromStdString(name)).toStdString(); }

std::string PhoneHostTest::scriptFile(const std::vector<std::string>& lines, const std::string& name) const {
    const std::string path = out(name);
    std::ofstream file(path);
    for (const auto& line : lines) file << line << "\n";
    // The stream closes on return, so a phone started afterwards reads the whole script.
    return path;
}

LanPhoneHostTest::LanPhoneHostTest(std::string name, std::string hostAddress, std::string phoneAddress,
                                   std::map<std::string, std::string> hostEnvironment)
    : hostAddress_(std::move(hostAddress)), phoneAddress_(std::move(phoneAddress)), name_(std::move(name)),
      hostEnvironment_(std::move(hostEnvironment)) {}

void LanPhoneHostTest::SetUp() {
    MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
    MORLANE_REQUIRE_SERVICE(display, std::getenv("MORLANE_TEST_DISPLAY"), "needs the display of scripts/with-services");
    // Skips are decided before the lease is taken, so a test that can't run here doesn't queue for
    // the lock.
    if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
    if (auto reason = test::NamespaceAvahi::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
    ASSERT_TRUE(holdHostTrust());
    display_ = std::getenv("MORLANE_TEST_DISPLAY");
    lab_ = std::make_unique<test::NamespaceLab>();
    hostNetwork_ = lab_->add("h");
    phoneNetwork_ = lab_->add("p");
    // Linux allows 15 characters in an interface name, so `name_` can have at most 10 before
    // "Phone" is added: "couch" gives "couchPhone".
    ASSERT_TRUE(lab_->link(hostNetwork_, name_ + "Host", hostAddress_ + "/24", phoneNetwork_, name_ + "Phone", phoneAddress_ + "/24"));
    hostAvahi_ = lab_->startAvahi(hostNetwork_, name_ + "Host");
    phoneAvahi_ = lab_->startAvahi(phoneNetwork_, name_ + "Phone");
    ASSERT_TRUE(hostAvahi_ && phoneAvahi_);
}

// Google Test calls this after a skipped or failed SetUp too, when either pointer may still be
// null; reset() accepts that. The relay runs inside the host's namespace, so it ends before the
// lab does.
void LanPhoneHostTest::TearDown() {
    relay_.reset();
    lab_.reset();
}

std::unique_ptr<JsonLineProcess> LanPhoneHostTest::startHost(const std::string& relay, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"--display", display_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> environment = hostEnvironment_;
    // Set last, so it replaces any bus given in hostEnvironment_: the host has to talk to the
    // Avahi daemon of its own namespace.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = hostAvahi_->bus;
    return hostProcess(relay, arguments, environment, {"ip", "netns", "exec", hostNetwork_});
}

// The bus and the namespace are chosen together, so the phone uses the daemon of the network it
// runs in. This hides the base class's startPhone but doesn't override it: paired() still starts a
// phone outside the namespaces, which is why pairThroughRelay() exists.
std::unique_ptr<JsonLineProcess> LanPhoneHostTest::startPhone(std::vector<std::string> arguments, bool ownNetwork) {
    return phoneProcess(std::move(arguments), {{"DBUS_SYSTEM_BUS_ADDRESS", (ownNetwork ? phoneAvahi_ : hostAvahi_)->bus}},
                        {"ip", "netns", "exec", ownNetwork ? phoneNetwork_ : hostNetwork_});
}

void LanPhoneHostTest::pairThroughRelay() {
    {
        // The relay has no `ip netns exec` of its own; it lands in the host's namespace because it
        // is started as a child within this scope.
        test::InNetwork hostSide(hostNetwork_);
        ASSERT_TRUE(hostSide.entered());
        relay_ = std::make_unique<RelayProcess>(relayArguments());
    }
    auto host = startHost(relay_->signalUrl(), {});
    const auto shown = host->waitFor("pairing");
    ASSERT_TRUE(shown) << host->transcript();
    auto pairing = startPhone({"pair", "--code", shown->at("code").get<std::string>()}, false);
    ASSERT_TRUE(host->waitFor("comparison")) << host->transcript();
    host->write("approve");
    ASSERT_EQ(pairing->waitForExit(), 0) << pairing->transcript();
    ASSERT_TRUE(host->waitFor("paired")) << host->transcript();
    // relay_ keeps running after this host stops. The next startHost() uses the same data folder,
    // and trust_ still holds the keyring item, so the pairing is there for it.
    host->write("stop");
    ASSERT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace morlane::testsupport
