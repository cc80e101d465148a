/*
 * Runs the desktop application on a private X server beside a relay and drives it from outside
 * through accessibility scripts, xdotool and zbarimg. SetUp checks the services and makes the
 * runtime folder that launch() hands to the application, so launch() comes after it. The waiting
 * methods share one pattern: look, sleep briefly, look again until a steady-clock deadline. The
 * session fixture builds on these steps: it writes the settings, launches, pairs a phone by the
 * symbol on the screen, then starts a phone session from the same phone data folder.
 */
#include "HostAppFixture.hpp"

#include <QDir>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "Support/CommandSupport.hpp"
#include "Support/TestEvidence.hpp"

namespace morlane::testsupport {

// Members are built in the header's order, not this list's: server_ before x, which refers to it,
// and certs before relay, because withCertificate() reads certs while the object is still under
// construction. Keep that order when moving members.
HostAppE2ETest::HostAppE2ETest(const std::vector<std::string>& serverArguments, const std::vector<std::string>& relayArguments)
    : server_{std::make_unique<testing::PrivateXServer>(1024, 768, serverArguments)}, x{*server_}, relay{withCertificate(relayArguments)} {}

// dummy_ points at the same object that server_ owns, so it must not be deleted. Being non-null is
// also what tells SetUp that this test runs on Xorg.
HostAppE2ETest::HostAppE2ETest(OnDummyXorg)
    : server_{std::make_unique<testing::DummyXServer>()},
      dummy_{static_cast<testing::DummyXServer*>(server_.get())},
      x{*server_},
      relay{withCertificate({})} {}

std::string HostAppE2ETest::application() { return std::string(MORLANE_BINARY_DIR) + "/bin/morlane"; }
std::string HostAppE2ETest::atspiReferee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/kit_atspi.py"; }
std::string HostAppE2ETest::trayWatcher() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data/sni_watcher.py"; }

void HostAppE2ETest::SetUp() {
    MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
    // The skip returns from SetUp, so without root the check below, which would fail the test, is
    // not reached.
    if (dummy_ && ::geteuid() != 0) GTEST_SKIP() << dummy_->why();
    ASSERT_TRUE(!dummy_ || dummy_->running()) << dummy_->why();
    MORLANE_REQUIRE_SERVICE(display, x.running() && testing::runCommand("command -v zbarimg xdotool xprop import >/dev/null && echo y") == "y\n",
                            "needs Xvfb, zbarimg, xdotool, xprop and ImageMagick");
    // Kept in a member, so the lease lasts as long as the fixture and not just through SetUp.
    trust_ = std::make_unique<HostTrustLease>();
    ASSERT_TRUE(trust_->held());
    runtime_ = folder.filePath("run").toStdString();
    // XDG_RUNTIME_DIR has to be private to its user, hence 0700. The path also identifies this
    // test's processes in ourProcesses().
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
}

std::unique_ptr<test::ChildProcess> HostAppE2ETest::launch(const std::vector<std::string>& extra) {
    // The shell prints its own pid and then becomes the application through exec, which keeps the
    // pid; pidOf() relies on this. $0 is the application's path and $@ its arguments. With an
    // output file the pid line still goes to the pipe, and >> keeps the output of earlier
    // launches.
    const std::string script = outputFile_.empty() ? "echo pid $$; exec \"$0\" \"$@\" 2>&1"
                                                   : "echo pid $$; exec \"$0\" \"$@\" >>'" + outputFile_ + "' 2>&1";
    std::vector<std::string> argv = launcher_;
    // The first word after the script becomes $0, so application() must stay directly behind it.
    argv.insert(argv.end(), {"sh", "-c", script, application(), "--service-url", serviceUrl_.empty() ? relay.signalUrl() : serviceUrl_,
                             "--ca", certs.path("ca.pem")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> environment{{"DISPLAY", x.display()},
                                                   {"XDG_DATA_HOME", folder.filePath("data").toStdString()},
                                                   {"XDG_CONFIG_HOME", folder.filePath("config").toStdString()},
                                                   {"XDG_RUNTIME_DIR", runtime_},
                                                   // On the accessibility registry whatever the
                                                   // desktop's accessibility flag says now.
                                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    // insert() leaves existing keys alone: environment_ can add variables but cannot replace
    // DISPLAY or the XDG folders set above.
    environment.insert(environment_.begin(), environment_.end());
    return std::make_unique<test::ChildProcess>(argv, environment);
}

// Asks for the application under both spellings of its name and takes the first non-empty list.
// Output that is not JSON counts as no answer, so callers can poll while the application is still
// starting.
Json HostAppE2ETest::elements() const {
    for (const char* name : {"Morlane", "morlane"}) {
        const std::string out = x.run("/usr/bin/python3 " + atspiReferee() + " " + name + " 2>/dev/null");
        try {
            Json parsed = parseJson(out);
            if (parsed.is_array() && !parsed.empty()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return Json::array();
}

// Looks at least once, even with a limit of zero. The deadline is checked only between looks, so a
// slow look can overrun it.
std::optional<Json> HostAppE2ETest::waitForElement(const std::function<bool(const std::string&)>& matches,
                                                   std::chrono::seconds limit) const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& e : elements()) {
            // Extents are x, y, width, height; an element without width has no place on the screen
            // to click.
            if (matches(e.at("name").get<std::string>()) && e.at("extents").at(2).get<int>() > 0) return e;
        }
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void HostAppE2ETest::click(const Json& element) const {
    const auto& e = element.at("extents");
    // Extents of 100, 40, 81, 20 give the point 140, 50: half of 81 is cut to 40.
    const int cx = e.at(0).get<int>() + e.at(2).get<int>() / 2;
    const int cy = e.at(1).get<int>() + e.at(3).get<int>() / 2;
    x.run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
}

std::optional<std::string> HostAppE2ETest::readSymbol(std::chrono::seconds limit) const {
    using namespace std::chrono_literals;
    const std::string shot = folder.filePath("screen.png").toStdString();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        // The setup window alone while it is shown: a picture of a large desktop, enlarged, takes
        // zbarimg long enough on a busy machine for the code it reads to expire meanwhile.
        const std::string setup = x.run("xdotool search --onlyvisible --name '^Set Up Morlane$' 2>/dev/null | head -n 1");
        // With no setup window the search prints nothing and strtoul returns 0, which is no
        // window's id.
        if (auto text = testing::readScreenSymbol(x, shot, std::strtoul(setup.c_str(), nullptr, 10))) return text;
        std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // What the screen showed outlives the test's folder, for the failure's reader: the last
    // picture (and its enlargement that zbarimg read too), the windows on it and the
    // application's accessible elements.
    std::cerr << "no QR symbol on the screen\n";
    // Reached only when time ran out; a symbol that was read leaves no evidence behind.
    testing::keepEvidence(shot, "screen.png");
    testing::keepEvidence(shot + ".large.png", "screen-large.png");
    testing::writeEvidence(x.run("xwininfo -root -tree 2>&1"), "windows.txt");
    testing::writeEvidence(elements().dump(2), "elements.json");
    return std::nullopt;
}

// Puts the certificate and key in front of the caller's arguments. It runs during construction, so
// it may use only members declared before relay.
std::vector<std::string> HostAppE2ETest::withCertificate(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")});
    return arguments;
}

std::vector<pid_t> HostAppE2ETest::ourProcesses() const {
    std::vector<pid_t> out;
    // The exe links in /proc hold resolved paths, so the binary's path is resolved too before they
    // are compared.
    const auto binary = std::filesystem::weakly_canonical(application());
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the folders named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // A process may end during the walk, or its link may be unreadable; the error code turns
        // that into a skip where an exception would end the walk.
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != binary || error) continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        // The environment is a run of entries that each end in a NUL. Whole entries are compared,
        // so a runtime folder whose path merely begins with ours does not match.
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            if (all.compare(start, end - start, marker) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

// From "pid 4321" the text after the first four characters gives 4321. Without the line in 10 s
// the result is -1, which must be checked before any kill(): there -1 addresses every process the
// caller may signal.
pid_t HostAppE2ETest::pidOf(test::ChildProcess& app) {
    using namespace std::chrono_literals;
    const auto line = app.waitForLine("pid ", 10s);
    return line ? static_cast<pid_t>(std::stol(line->substr(4))) : -1;
}

// xdotool reads the title as a regular expression inside single quotes, so it must hold no quote,
// and special characters need escaping.
bool HostAppE2ETest::windowShown(const std::string& title) const {
    return !x.run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

// Returns at the first press, so the button is pressed once. The name stands in single quotes on a
// shell command line and must not contain one.
bool HostAppSessionFixture::press(const std::string& name, std::chrono::seconds limit, bool shownOnly) const {
    using namespace std::chrono_literals;
    const std::string script = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data/atspi_press.py";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const char* app : {"Morlane", "morlane"}) {
            // Only this exact output counts as a press; a script that fails prints something else
            // or nothing, and the loop tries again.
            if (x.run("/usr/bin/python3 " + script + " " + app + " '" + name + "'" + (shownOnly ? " shown" : "") + " 2>/dev/null") ==
                "pressed\n") {
                return true;
            }
        }
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// An empty target leaves out -t, so xclip picks its default. Errors are discarded, and a failed
// read looks like an empty clipboard.
std::string HostAppSessionFixture::clipboard(const std::string& target) const {
    return x.run("xclip -selection clipboard " + (target.empty() ? "" : "-t " + target + " ") + "-o 2>/dev/null");
}

// The assertions return only from this method, so a caller must check HasFatalFailure() before it
// goes on.
void HostAppSessionFixture::pairPhone(const std::vector<std::string>& phoneLauncher) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(waitForElement([](const std::string& n) { return n.rfind("EXPIRES IN ", 0) == 0; }, 60s)) << elements().dump();
    // A code read in its last moments may expire before the phone reads it, as a person's
    // phone may: the phone then says so, and the next symbol on the screen is read.
    std::unique_ptr<JsonLineProcess> phone;
    // Limits the retries as a whole; each pass can itself wait up to 60 s for a symbol.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        const auto code = readSymbol(60s);
        ASSERT_TRUE(code) << "no QR symbol on the screen";
        phone = std::make_unique<JsonLineProcess>(kPhone, std::vector<std::string>{"pair", "--code", *code, "--ca", certs.path("ca.pem")},
                                                  std::map<std::string, std::string>{
                                                      {"XDG_DATA_HOME", folder.filePath("phone").toStdString()}},
                                                  phoneLauncher);
        if (phone->waitFor("comparison")) break;
        const std::string transcript = phone->transcript();
        // Only an expired code earns another pass. Any other failure, or one past the deadline,
        // ends the test with the phone's transcript.
        ASSERT_TRUE(transcript.find("invalid or expired") != std::string::npos && std::chrono::steady_clock::now() < deadline)
            << "the phone did not reach the comparison code: " << transcript;
    }
    // Allow is looked for only once the phone has its comparison code; the phone's exit with 0
    // then shows that the pairing went through on its side.
    const auto allow = waitForElement([](const std::string& n) { return n == "Allow"; });
    ASSERT_TRUE(allow);
    click(*allow);
    ASSERT_EQ(phone->waitForExit(), 0) << phone->transcript();
    ASSERT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Step 4 of 4", 0) == 0; })) << elements().dump();
}

// The order matters: settings are stored before the launch, pairing precedes the session, and
// setup is closed before Settings is asked for. A missing xclip can end this early, so tests check
// for a skip as well as a failure.
void HostAppSessionFixture::startSession(std::unique_ptr<JsonLineProcess>& phone, const std::string& settings,
                                         const std::vector<std::string>& phoneArguments) {
    using namespace std::chrono_literals;
    MORLANE_REQUIRE_SERVICE(display, testing::runCommand("command -v xclip >/dev/null && echo y") == "y\n", "needs xclip");
    // The background choices were answered before: Done closes setup without a sheet.
    const QString folderPath = folder.filePath("config/tavrel");
    ASSERT_TRUE(QDir().mkpath(folderPath));
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the launch. Settings of "allowControl": true yield {"morlaneConsentVersion": 1,
    // "allowControl": true}; pass members without braces or a leading comma.
    std::ofstream((folderPath + "/Quillbox.json").toStdString())
        << R"({"morlaneConsentVersion": 1)" << (settings.empty() ? "" : ", " + settings) << "}\n";
    app_ = launch();
    ASSERT_GT(pidOf(*app_), 0);
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    pairPhone();
    if (HasFatalFailure()) return;
    // The host registers its new room after the pairing: a session asked for before then is
    // refused, and the phone asks again.
    phone = framedSession(phoneArguments);
    ASSERT_TRUE(phone) << "no session of the phone showed a frame";
    // Setup done, a launch by hand brings Settings forward.
    ASSERT_TRUE(press("Done")) << elements().dump();
    // Running out of these 10 s is no failure in itself; the wait for the Settings window below
    // decides.
    const auto closed = std::chrono::steady_clock::now() + 10s;
    while (windowShown("Set Up Morlane") && std::chrono::steady_clock::now() < closed) std::this_thread::sleep_for(100ms);
    // This second process must end by itself with 0, while app_ keeps running.
    EXPECT_EQ(launch()->finish(10s), 0);
    ASSERT_NE(x.waitForWindow("Morlane Settings", 30), 0u) << elements().dump();
}

// Each of the five tries gets up to 60 s, so a host that never shows a frame can take about five
// minutes. The phone returned is still running and belongs to the caller.
std::unique_ptr<JsonLineProcess> HostAppSessionFixture::framedSession(const std::vector<std::string>& phoneArguments) const {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> arguments{"session", "--frames", "100000", "--loopback", "--ca", certs.path("ca.pem")};
        arguments.insert(arguments.end(), phoneArguments.begin(), phoneArguments.end());
        // Uses the data folder pairPhone() gave its phone, so the session starts from that
        // pairing.
        auto phone = std::make_unique<JsonLineProcess>(
            kPhone, arguments, std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
        const auto first = std::chrono::steady_clock::now() + 60s;
        // Waiting in slices of 500 ms lets the loop notice a refused phone's exit soon and start
        // the next try without using up the minute.
        while (!phone->waitForExit(0ms) && std::chrono::steady_clock::now() < first) {
            if (phone->waitFor("frame", {}, 500ms)) return phone;
        }
        std::cerr << "a session without frames: " << phone->transcript() << "\n";
    }
    return nullptr;
}

}  // namespace morlane::testsupport
