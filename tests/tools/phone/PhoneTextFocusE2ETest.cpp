// Text-focus questions end to end: the development host on a private desktop with its own
// accessibility bus and a GTK3 window, the relay and the phone simulator with native input, in a
// network namespace of the test's own. pyatspi is the referee for the fields and their extents.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "AccessibilityDesktopSupport.hpp"
#include "PhoneHostFixture.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

class PhoneTextFocusE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        MORLANE_ENTER_PRIVATE_NETWORK();
        // The desktop and its buses inside the namespace, where the host and the fixture reach them.
        if (const char* display = std::getenv("DISPLAY")) display_ = display;
        desktop_ = std::make_unique<testing::AccessibilityDesktop>();
        ASSERT_TRUE(desktop_->unavailable().empty()) << desktop_->unavailable();
        ASSERT_TRUE(holdHostTrust());
        startRelay();
    }

    void TearDown() override {
        // The desktop points this process's DISPLAY at itself; the tests after this one get theirs back.
        desktop_.reset();
        if (display_) {
            ::setenv("DISPLAY", display_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

    std::unique_ptr<JsonLineProcess> pairedHost() {
        return paired(hostProcess(relay_->signalUrl(), {"--display", desktop_->x().display(), "--loopback"}));
    }

    std::optional<std::string> display_;
    std::unique_ptr<testing::AccessibilityDesktop> desktop_;
};

// A phone tap that asks about text focus is answered for the field it landed in: an entry is
// editable with its rectangle (within 2 px of pyatspi's extents), a label is not, a password
// entry is editable and secure. Without --native-input the phone cannot ask at all.
TEST_F(PhoneTextFocusE2ETest, TapsAreAnsweredWithTheFieldTheyFocused) {
    ASSERT_TRUE(desktop_->startFixture("focus"));
    desktop_->run("xdotool search --name '^morlane-focus-fixture$' windowfocus --sync");
    const Json extents = parseJson(desktop_->referee("atspi_extents.py entry label password"));
    ASSERT_EQ(extents.size(), 3u) << writeJson(extents);
    auto host = pairedHost();

    const struct {
        const char* field;
        std::string probe;
        bool editable;
        bool secure;
    } taps[] = {
        {"entry", std::string(31, '0') + "1", true, false},
        {"label", std::string(31, '0') + "2", false, false},
        {"password", std::string(31, '0') + "3", true, true},
    };
    const std::string path = folder_.filePath("taps.jsonl").toStdString();
    {
        std::ofstream script(path);
        script << R"({"wait":2})" << "\n";
        for (const auto& tap : taps) {
            const auto& e = extents.at(tap.field);
            const double x = e[0].get<double>() + e[2].get<double>() / 2, y = e[1].get<double>() + e[3].get<double>() / 2;
            script << writeJson(Json{{"action", "moveTo"}, {"x", x}, {"y", y}}) << "\n"
                   << writeJson(Json{{"action", "click"}, {"textFocusProbe", tap.probe}, {"textFocusGeometry", true}}) << "\n"
                   << R"({"wait":1.5})" << "\n";
        }
    }
    auto refused = startPhone({"session", "--script", path});
    EXPECT_EQ(refused->waitForExit(), 2) << "a focus question needs native input";

    auto phone = startPhone({"session", "--frames", "100000", "--native-input", "--script", path});
    for (const auto& tap : taps) {
        SCOPED_TRACE(tap.field);
        const auto answer = phone->waitFor("textFocus", [&](const Json& l) { return l.at("probe") == tap.probe; }, 60s);
        ASSERT_TRUE(answer) << phone->transcript() << host->transcript();
        EXPECT_EQ(answer->at("editable"), tap.editable);
        EXPECT_EQ(answer->at("secure"), tap.secure);
        if (std::string(tap.field) != "entry") continue;
        // One display at the screen's origin, one pixel a point: the rectangle is the extents.
        const Json& rect = answer->at("rect");
        ASSERT_TRUE(rect.is_object()) << writeJson(*answer);
        const auto& e = extents.at("entry");
        EXPECT_NEAR(rect.at("x").get<double>(), e[0].get<double>(), 2.0) << writeJson(rect);
        EXPECT_NEAR(rect.at("y").get<double>(), e[1].get<double>(), 2.0) << writeJson(rect);
        EXPECT_NEAR(rect.at("width").get<double>(), e[2].get<double>(), 2.0) << writeJson(rect);
        EXPECT_NEAR(rect.at("height").get<double>(), e[3].get<double>(), 2.0) << writeJson(rect);
    }
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
