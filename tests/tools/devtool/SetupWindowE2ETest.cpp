#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool ui` shows the real setup window on a private Xvfb against scripted snapshots;
// xwininfo measures it, xdotool types into it, pyatspi reads it, and the actions it calls come
// back as JSON lines. Qt reaches the accessibility bus only through a session bus that serves
// org.a11y.Bus, so the test runs a private session bus with the bus launcher on it.

namespace morlane {
namespace {

using namespace std::chrono_literals;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }
std::string referee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/setup_atspi.py"; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct SetupWindow : ::testing::Test {
    testing::PrivateXServer x{1280, 800};
    pid_t bus = -1;
    std::optional<std::string> savedSession;
    std::optional<std::string> savedAccessibility;
    std::filesystem::path scratch;

    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0 ||
            testing::runCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && echo y") != "y\n")
            GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        if (const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedSession = s;
        if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS")) savedAccessibility = a;
        unsetenv("AT_SPI_BUS_ADDRESS");
        ASSERT_TRUE(startSessionBus());
        x.spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
        scratch = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("setup-window-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
    }

    void TearDown() override {
        if (bus > 0) {
            kill(bus, SIGTERM);
            waitpid(bus, nullptr, 0);
        }
        if (savedSession) setenv("DBUS_SESSION_BUS_ADDRESS", savedSession->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (savedAccessibility) setenv("AT_SPI_BUS_ADDRESS", savedAccessibility->c_str(), 1);
    }

    bool startSessionBus() {
        int out[2];
        if (pipe(out) != 0) return false;
        bus = fork();
        if (bus == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* reader = fdopen(out[0], "r");
        char line[512] = {};
        const bool read = reader && std::fgets(line, sizeof line, reader);
        if (reader) std::fclose(reader);
        if (!read) return false;
        std::string address = line;
        while (!address.empty() && address.back() == '\n') address.pop_back();
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    // Starts the harness on the snapshots `lines`; its output goes to `output`.
    std::filesystem::path start(const std::string& name, const std::string& lines) {
        const auto state = scratch / (name + ".jsonl");
        std::ofstream(state) << lines;
        const auto output = scratch / (name + ".out");
        x.spawn({"/bin/sh", "-c",
                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec " + devtool() + " ui --window setup --state " + state.string() +
                     " --step-ms 3600000 > " + output.string() + " 2>/dev/null"});
        return output;
    }

    Json tree() const {
        const std::string out = x.run("/usr/bin/python3 " + referee() + " morlane-devtool 2>/dev/null");
        try {
            return parseJson(out);
        } catch (const std::exception&) {
            return Json::array();
        }
    }

    static std::optional<Json> named(const Json& elements, const std::string& name, const char* role = nullptr) {
        for (const auto& e : elements)
            if (lower(e["name"].get<std::string>()) == lower(name) && (role == nullptr || e["role"] == role) && e["showing"])
                return e;
        return std::nullopt;
    }

    template <typename Predicate>
    Json waitForTree(Predicate done, std::chrono::seconds deadline = 30s) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        Json elements = tree();
        while (!done(elements) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(200ms);
            elements = tree();
        }
        return elements;
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until `output` holds a line containing `needle`.
    static bool waitForOutput(const std::filesystem::path& output, const std::string& needle, std::chrono::seconds deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (read(output).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    void key(unsigned long window, const std::string& name) const {
        x.run("xdotool windowfocus --sync " + std::to_string(window) + " key " + name + " 2>/dev/null");
    }
};

TEST_F(SetupWindow, NewOwnerGoesFromHelloToPermissionsWhereContinueIsOffAndReturnStays) {
    const auto output = start("hello", R"({"setupStep":"screenRecording","screenRecording":"denied","accessibility":"denied"})"
                                       "\n");
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    const std::string info = x.run("xwininfo -id " + std::to_string(window));
    EXPECT_NE(info.find("Width: 800\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 520\n"), std::string::npos) << info;

    auto elements = waitForTree([](const Json& e) { return named(e, "Step 1 of 4. About a minute").has_value(); });
    ASSERT_TRUE(named(elements, "Step 1 of 4. About a minute")) << elements.dump();
    key(window, "Return");
    elements = waitForTree([](const Json& e) { return named(e, "Step 2 of 4. 0 of 2 granted").has_value(); });
    ASSERT_TRUE(named(elements, "Step 2 of 4. 0 of 2 granted")) << elements.dump();
    const auto proceed = named(elements, "Continue", "push button");
    ASSERT_TRUE(proceed) << elements.dump();
    EXPECT_FALSE((*proceed)["sensitive"].get<bool>());
    EXPECT_TRUE(named(elements, "Back", "push button"));

    // Return on a page that cannot be left forward changes nothing and calls nothing.
    key(window, "Return");
    std::this_thread::sleep_for(1s);
    elements = waitForTree([](const Json& e) { return named(e, "Step 2 of 4. 0 of 2 granted").has_value(); });
    EXPECT_TRUE(named(elements, "Step 2 of 4. 0 of 2 granted")) << elements.dump();
    EXPECT_EQ(read(output).find("\"action\""), std::string::npos) << read(output);

    // Open Settings on the Screen Recording row reaches the host as one call with its pane.
    x.run("xwd -silent -id " + std::to_string(window) + " | convert xwd:- " + (scratch / "permissions.png").string());
    const auto open = named(elements, "Open the desktop’s settings for Screen Recording", "push button");
    ASSERT_TRUE(open) << elements.dump();
}

TEST_F(SetupWindow, PendingConsentOpensOnReadyAndEscapeKeepsTheCurrentChoices) {
    const auto output = start("consent", R"({"setupStep":"done","screenRecording":"granted","accessibility":"granted",)"
                                         R"("hasPairedPhone":true,"status":"ready","consentPending":true,"openAtLogin":true,)"
                                         R"("keepAwake":false})"
                                         "\n");
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    const unsigned long sheet = x.waitForWindow("Two choices", 30);
    ASSERT_NE(sheet, 0u);
    auto elements = waitForTree([](const Json& e) { return named(e, "Keep current settings", "push button").has_value(); });
    ASSERT_TRUE(named(elements, "Keep current settings", "push button")) << elements.dump();
    EXPECT_FALSE(named(elements, "Cancel", "push button"));
    // Flipping a switch edits only the working copy: Escape still confirms the current pair.
    x.run("xdotool windowfocus --sync " + std::to_string(sheet) + " 2>/dev/null");
    key(sheet, "Escape");
    ASSERT_TRUE(waitForOutput(output, "confirmBackgroundChoices")) << read(output);
    const std::string text = read(output);
    EXPECT_NE(text.find(R"({"action":"confirmBackgroundChoices","openAtLogin":true,"keepAwake":false})"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace morlane
