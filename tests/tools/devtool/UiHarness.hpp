#pragma once

// A fixture for tests of `morlane-devtool ui`: a private Xvfb, a private session bus with the
// accessibility bus launcher on it (Qt reaches the accessibility bus only through a session bus
// that serves org.a11y.Bus), a scratch folder, and the helpers that read the window through a
// pyatspi referee and wait for the harness's output.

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

namespace morlane::testing {

inline std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UiHarness : ::testing::Test {
    PrivateXServer x{1280, 800};
    pid_t bus = -1;
    std::optional<std::string> savedSession;
    std::optional<std::string> savedAccessibility;
    std::filesystem::path scratch;
    std::filesystem::path busFolder;

    // The referee script under tests/tools/devtool/data.
    virtual const char* referee() const = 0;
    virtual const char* name() const = 0;

    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0 ||
            runCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && echo y") != "y\n")
            GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        if (const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedSession = s;
        if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS")) savedAccessibility = a;
        unsetenv("AT_SPI_BUS_ADDRESS");
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        scratch = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" /
                  (std::string(name()) + "-" + test + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        ASSERT_TRUE(startSessionBus());
        x.spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    }

    void TearDown() override {
        if (bus > 0) {
            kill(bus, SIGTERM);
            waitpid(bus, nullptr, 0);
        }
        if (!busFolder.empty()) std::filesystem::remove_all(busFolder);
        if (savedSession) setenv("DBUS_SESSION_BUS_ADDRESS", savedSession->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (savedAccessibility) setenv("AT_SPI_BUS_ADDRESS", savedAccessibility->c_str(), 1);
    }

    // The bus listens on a socket file (in a short folder of its own: socket paths are short), so
    // that clients in other network namespaces reach it too.
    bool startSessionBus() {
        char folder[] = "/tmp/morlane-bus-XXXXXX";
        if (mkdtemp(folder) == nullptr) return false;
        busFolder = folder;
        int out[2];
        if (pipe(out) != 0) return false;
        const std::string address = "--address=unix:path=" + (busFolder / "bus").string();
        bus = fork();
        if (bus == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", address.c_str(), "--print-address=1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* reader = fdopen(out[0], "r");
        char line[512] = {};
        const bool read = reader && std::fgets(line, sizeof line, reader);
        if (reader) std::fclose(reader);
        if (!read) return false;
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
        return true;
    }

    Json tree() const {
        const std::string out = x.run("/usr/bin/python3 " + std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/" +
                                      referee() + " morlane-devtool 2>/dev/null");
        try {
            return parseJson(out);
        } catch (const std::exception&) {
            return Json::array();
        }
    }

    static std::optional<Json> named(const Json& elements, const std::string& label, const char* role = nullptr) {
        for (const auto& e : elements)
            if (lower(e["name"].get<std::string>()) == lower(label) && (role == nullptr || e["role"] == role) && e["showing"])
                return e;
        return std::nullopt;
    }

    template <typename Predicate>
    Json waitForTree(Predicate done, std::chrono::seconds deadline = std::chrono::seconds(30)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        Json elements = tree();
        while (!done(elements) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
    static bool waitForOutput(const std::filesystem::path& output, const std::string& needle,
                              std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (read(output).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    void key(unsigned long window, const std::string& keyName) const {
        x.run("xdotool windowfocus --sync " + std::to_string(window) + " key " + keyName + " 2>/dev/null");
    }
};

}  // namespace morlane::testing
