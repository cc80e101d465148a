/*
 * Gives a UI test its own display and the means to watch a window and act on it like a user. SetUp
 * checks for the needed tools, empties the scratch folder and starts the accessibility bus; a
 * derived fixture supplies the referee script and a folder name. After that tree() takes one
 * reading of the window's elements, waitForTree() repeats it until a condition holds, and named()
 * picks an element from the result. read() and waitForOutput() do the same for the output file.
 */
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
#include "Support/AccessibilityBusSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testing {

inline std::string lower(std::string text) {
    // Taking the byte as unsigned char matters: std::tolower is undefined for negative values,
    // which the bytes of a curly apostrophe can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UiHarness : ::testing::Test {
    PrivateXServer x{1280, 800};
    std::optional<PrivateAccessibilityBus> accessibility;
    std::filesystem::path scratch;

    // The referee script under tests/tools/devtool/data.
    virtual const char* referee() const = 0;
    virtual const char* name() const = 0;

    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (!PrivateAccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        scratch = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" /
                  (std::string(name()) + "-" + test + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        accessibility.emplace(x);
        ASSERT_TRUE(accessibility->running());
    }

    // The bus was built on `x`, so it is dropped here while the display still lives. After a
    // skipped SetUp there is nothing to drop and this does nothing.
    void TearDown() override { accessibility.reset(); }

    Json tree() const {
        const std::string out = x.run("/usr/bin/python3 " + std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/" +
                                      referee() + " morlane-devtool 2>/dev/null");
        // When the referee prints nothing usable, an empty list is returned, so a waiting caller
        // simply tries again.
        try {
            return parseJson(out);
        } catch (const std::exception&) {
            return Json::array();
        }
    }

    static std::optional<Json> named(const Json& elements, const std::string& label, const char* role = nullptr) {
        // Upper and lower case are treated alike, hidden elements are passed over, and the first
        // match in tree order wins.
        for (const auto& e : elements)
            if (lower(e["name"].get<std::string>()) == lower(label) && (role == nullptr || e["role"] == role) && e["showing"])
                return e;
        return std::nullopt;
    }

    template <typename Predicate>
    Json waitForTree(Predicate done, std::chrono::seconds deadline = std::chrono::seconds(30)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        Json elements = tree();
        // On timeout the last reading is returned without a failure, so the caller has to check
        // the element itself.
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
            // The time is checked after a reading, so text that is already there is found whatever
            // the deadline.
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
