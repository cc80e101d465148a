// The desktop application as a user runs it: `morlane` on a private X server beside the relay
// and the phone simulator. Its windows are read and pressed from outside (AT-SPI for names and
// places, xdotool for the clicks, zbarimg for the pairing symbol, xprop for the size hints).

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "tools/phone/morlane-phone";

std::string application() { return std::string(MORLANE_BINARY_DIR) + "/bin/morlane"; }
std::string atspiReferee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/kit_atspi.py"; }

class HostAppE2ETest : public ::testing::Test {
protected:
    // `serverArguments` go to the test's Xvfb (for example an extension to leave out).
    explicit HostAppE2ETest(const std::vector<std::string>& serverArguments = {}) : x{1024, 768, serverArguments} {}

    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        MORLANE_REQUIRE_SERVICE(display, x.running() && testing::runCommand("command -v zbarimg xdotool xprop import >/dev/null && echo y") == "y\n",
                                "needs Xvfb, zbarimg, xdotool, xprop and ImageMagick");
        trust_ = std::make_unique<HostTrustLease>();
        ASSERT_TRUE(trust_->held());
        runtime_ = folder.filePath("run").toStdString();
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    }

    // The application, its output (standard error too) read line by line; its pid first.
    std::unique_ptr<test::ChildProcess> launch(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"sh", "-c", "echo pid $$; exec \"$0\" \"$@\" 2>&1", application(), "--service-url",
                                      relay.signalUrl(), "--ca", certs.path("ca.pem")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(
            argv, std::map<std::string, std::string>{{"DISPLAY", x.display()},
                                                     {"XDG_DATA_HOME", folder.filePath("data").toStdString()},
                                                     {"XDG_CONFIG_HOME", folder.filePath("config").toStdString()},
                                                     {"XDG_RUNTIME_DIR", runtime_}});
    }

    // The application's accessible elements (empty while it is not on the accessibility bus).
    Json elements() const {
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
    // The first element whose name passes `matches`, waiting for it.
    std::optional<Json> waitForElement(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::seconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const auto& e : elements()) {
                if (matches(e.at("name").get<std::string>()) && e.at("extents").at(2).get<int>() > 0) return e;
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    // Clicks the middle of an element with the X server's own pointer.
    void click(const Json& element) const {
        const auto& e = element.at("extents");
        const int cx = e.at(0).get<int>() + e.at(2).get<int>() / 2;
        const int cy = e.at(1).get<int>() + e.at(3).get<int>() / 2;
        x.run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    }
    // The text of the first QR symbol on the screen.
    std::optional<std::string> readSymbol(std::chrono::seconds limit = 30s) const {
        const std::string shot = folder.filePath("screen.png").toStdString();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            x.run("import -window root " + shot);
            std::string text = testing::runCommand("zbarimg --raw -q -Sbinary " + shot + " 2>/dev/null");
            while (!text.empty() && text.back() == '\n') text.pop_back();
            if (!text.empty()) return text;
            std::this_thread::sleep_for(300ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    testing::PrivateXServer x;
    QTemporaryDir folder;
    const TestCertificates& certs = TestCertificates::shared();
    RelayProcess relay{{"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")}};

private:
    std::unique_ptr<HostTrustLease> trust_;
    std::string runtime_;
};

TEST_F(HostAppE2ETest, PairFromTheWindowThenOneInstanceAndAnOrderlyQuit) {
    auto app = launch();
    const auto pidLine = app->waitForLine("pid ", 10s);
    ASSERT_TRUE(pidLine);
    const pid_t pid = static_cast<pid_t>(std::stol(pidLine->substr(4)));

    // A fresh profile opens setup, a window of fixed size.
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    const std::string hints = x.run("xprop -name 'Set Up Morlane' WM_NORMAL_HINTS");
    const auto size = [&](const std::string& label) {
        const auto at = hints.find(label);
        return at == std::string::npos ? std::string() : hints.substr(at + label.size(), hints.find('\n', at) - at - label.size());
    };
    EXPECT_FALSE(size("program specified minimum size: ").empty()) << hints;
    EXPECT_EQ(size("program specified minimum size: "), size("program specified maximum size: ")) << hints;

    // With the grants in place setup opens on pairing and shows the code at once, with its
    // countdown running.
    const auto countdown = waitForElement([](const std::string& n) {
        return n.rfind("EXPIRES IN ", 0) == 0 && n.rfind("EXPIRES IN 0:00", 0) != 0;
    });
    EXPECT_TRUE(countdown) << elements().dump();
    const auto code = readSymbol();
    ASSERT_TRUE(code) << "no QR symbol on the screen";
    JsonLineProcess phone(kPhone, {"pair", "--code", *code, "--name", "Ana's phone", "--ca", certs.path("ca.pem")},
                          {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
    const auto phoneCode = phone.waitFor("comparison");
    ASSERT_TRUE(phoneCode) << phone.transcript();
    const std::string digits = phoneCode->at("code").get<std::string>();
    const auto question = waitForElement([&](const std::string& n) { return n.find(digits) != std::string::npos; });
    ASSERT_TRUE(question) << "the window does not show the comparison code " << digits << ": " << elements().dump();
    const auto allow = waitForElement([](const std::string& n) { return n == "Allow"; });
    ASSERT_TRUE(allow);
    click(*allow);
    EXPECT_EQ(phone.waitForExit(), 0) << phone.transcript();
    // Paired: the window moves on to the ready check by itself.
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Step 4 of 4", 0) == 0; })) << elements().dump();

    // A second launch asks the first to come forward and ends at once.
    auto second = launch();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second->finish(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(::kill(pid, 0), 0) << "the first instance ended";

    // SIGTERM is a request to quit, also while the consent sheet (which refuses to close) is up:
    // the cleanup runs once and the status is 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    const auto quitAt = std::chrono::steady_clock::now();
    EXPECT_EQ(app->finish(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 2s);
    const auto transcript = [&] {
        std::string all;
        for (const auto& line : app->output()) all += line + "\n";
        return all;
    };
    int cleanups = 0;
    for (const auto& line : app->output()) cleanups += line.find("the host's cleanup runs") != std::string::npos;
    EXPECT_EQ(cleanups, 1) << transcript();
}

// The tray item docks in an XEmbed tray that starts after the application, and again when that
// tray is restarted; a click on it opens the popover.
TEST_F(HostAppE2ETest, TheTrayItemDocksInALateTrayAndAgainAfterItsRestart) {
    ASSERT_EQ(testing::runCommand("command -v trayer >/dev/null && echo y"), "y\n") << "trayer is missing";
    auto app = launch();
    ASSERT_TRUE(app->waitForLine("pid ", 10s));
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    // The docked item: a window named Morlane inside the tray's panel, with its place on the screen.
    const auto docked = [&]() -> std::optional<std::pair<int, int>> {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            const auto panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
            const auto item = panel == std::string::npos ? panel : tree.find("\"Morlane\": (\"morlane\" \"Morlane\")", panel);
            if (item != std::string::npos) {
                const std::string line = tree.substr(item, tree.find('\n', item) - item);
                int w = 0, h = 0, ax = 0, ay = 0;
                if (std::sscanf(line.substr(line.find(")") + 1).c_str(), " %dx%d%*[+-]%*d%*[+-]%*d +%d+%d", &w, &h, &ax, &ay) == 4 &&
                    w >= 16 && h >= 16) {
                    return std::make_pair(ax + w / 2, ay + h / 2);
                }
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    };
    const std::vector<std::string> tray{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "22"};
    pid_t trayer = x.spawn(tray);
    ASSERT_GT(trayer, 0);
    const auto first = docked();
    ASSERT_TRUE(first) << x.run("xwininfo -root -tree");
    x.kill(trayer);
    trayer = x.spawn(tray);
    const auto again = docked();
    ASSERT_TRUE(again) << "not docked again after the tray's restart: " << x.run("xwininfo -root -tree");
    x.run("xdotool mousemove " + std::to_string(again->first) + " " + std::to_string(again->second) + " click 1");
    // The popover: a window named Morlane, 360 wide.
    const auto popover = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            if (tree.find("\"Morlane\": (\"morlane\" \"Morlane\")  360x") != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    EXPECT_TRUE(popover()) << x.run("xwininfo -root -tree");
    x.kill(trayer);
}

// On an X server without an extension that a permission needs, a fresh profile's setup shows that
// permission as not granted, with its Open Settings button, and the other one as granted.
struct MissingExtension {
    const char* extension;
    const char* denied;   // the row that offers Open Settings
    const char* granted;  // the row that does not
};

class HostAppMissingExtensionE2ETest : public HostAppE2ETest, public ::testing::WithParamInterface<MissingExtension> {
protected:
    HostAppMissingExtensionE2ETest() : HostAppE2ETest({"-extension", GetParam().extension}) {}
};

TEST_P(HostAppMissingExtensionE2ETest, SetupShowsTheMissingPermissionWithOpenSettings) {
    const auto& c = GetParam();
    const std::string extensions = x.run("xdpyinfo -queryExtensions | sed -n '/number of extensions/,/default screen/p'");
    ASSERT_FALSE(extensions.empty());
    EXPECT_EQ(extensions.find(std::string(" ") + c.extension + "  "), std::string::npos) << extensions;

    auto app = launch();
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    // A missing screen grant opens on hello first; Return moves on to the permissions.
    const auto step = waitForElement([](const std::string& n) { return n.rfind("Step ", 0) == 0; });
    ASSERT_TRUE(step) << elements().dump();
    if (step->at("name").get<std::string>().rfind("Step 1 of 4", 0) == 0)
        x.run("xdotool windowfocus --sync " + std::to_string(window) + " key Return 2>/dev/null");
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Step 2 of 4. 1 of 2 granted", 0) == 0; }))
        << elements().dump();
    const std::string open = "Open the desktop’s settings for ";
    EXPECT_TRUE(waitForElement([&](const std::string& n) { return n == open + c.denied; })) << elements().dump();
    for (const auto& e : elements()) EXPECT_NE(e.at("name").get<std::string>(), open + c.granted);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostAppMissingExtensionE2ETest,
                         ::testing::Values(MissingExtension{"XTEST", "Accessibility", "Screen Recording"},
                                           MissingExtension{"DAMAGE", "Screen Recording", "Accessibility"}),
                         [](const ::testing::TestParamInfo<MissingExtension>& row) { return std::string(row.param.extension); });

}  // namespace
}  // namespace morlane::testsupport
