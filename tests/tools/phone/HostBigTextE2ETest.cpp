// Big text end to end: the development host on a private Xorg with the dummy driver (which,
// unlike Xvfb, switches modes), at 2× (Xft.dpi 192), with the relay and the phone simulator.
// xrandr is the referee for the modes; the restore record is read from the host's data folder.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BigTextDesktop.hpp"
#include "PhoneHostFixture.hpp"
#include "Support/DummyXorgSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

class HostBigTextE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        if (!server_.running()) GTEST_SKIP() << server_.why();
        ASSERT_TRUE(enterPrivateNetwork());
        // A 3024 × 1964 display (1512 wide at 2×) with a 1920 × 1080 one to its right.
        ASSERT_TRUE(arrangeBigTextDesktop(server_));
        ASSERT_TRUE(doubleDensity(server_));
        ASSERT_TRUE(holdHostTrust());
        startRelay();
        std::filesystem::create_directories(std::filesystem::path(settings_).parent_path());
        std::ofstream(settings_) << R"({"allowBigTextFromPhone": true})" << "\n";
    }

    std::unique_ptr<JsonLineProcess> startHost() {
        return hostProcess(relay_->signalUrl(), {"--display", server_.display(), "--loopback", "--defaults", settings_});
    }

    // A host on the dummy desktop, paired with the phone and registered with the new trust.
    std::unique_ptr<JsonLineProcess> pairedHost() { return paired(startHost(), 60s); }

    std::string shape() const { return leftShape(server_); }
    std::string waitForShape(const std::string& expected, std::chrono::seconds limit) const {
        return waitForLeftShape(server_, expected, limit);
    }
    // DUMMY0's display id as the host lists it; 0 when it is not listed.
    static std::uint32_t leftDisplay(JsonLineProcess& host) {
        const auto listed = host.waitFor("displays", [](const Json& l) { return l.at("displays").size() == 2; }, 30s);
        if (!listed) return 0;
        for (const auto& d : listed->at("displays")) {
            if (d.at("name") == "DUMMY0") return d.at("id").get<std::uint32_t>();
        }
        return 0;
    }
    bool waitForNoRecord(std::chrono::seconds limit) const {
        return eventually([&] { return !std::filesystem::exists(restoreRecord()); }, limit, 100ms);
    }
    std::filesystem::path restoreRecord() const { return folder_.filePath("host/com.tavrel.Quillbox.RemoteHost/bigtext-restore.json").toStdString(); }

    testing::DummyXServer server_;
    const std::string settings_ = folder_.filePath("config/Quillbox.json").toStdString();
};

// The phone's big-text requests: the offer is the display's double-density steps; a step is
// applied and answered, 0 restores, a width with no step near it is "unsupported"; a phone that
// goes away leaves the step for the grace period, then the display is restored.
TEST_F(HostBigTextE2ETest, StepsAppliedAnsweredAndRestored) {
    auto host = pairedHost();
    const std::uint32_t left = leftDisplay(*host);
    ASSERT_NE(left, 0u) << host->transcript();
    const std::string script = folder_.filePath("bigtext.jsonl").toStdString();
    const auto request = [left](int width, char id) { return scaleRequest(left, width, id); };
    std::ofstream(script) << R"({"action":"displays"})" << "\n"
                          << request(1352, 'a') << "\n"
                          << R"({"wait":3})" << "\n"
                          << request(0, 'b') << "\n"
                          << R"({"wait":3})" << "\n"
                          << request(900, 'c') << "\n"
                          << R"({"wait":3})" << "\n"
                          << request(1352, 'd') << "\n";
    auto phone = startPhone({"session", "--frames", "100000", "--script", script});

    const auto offer = phone->waitFor("displays", [](const Json& l) { return l.at("scaleRequestID").is_null(); }, 90s);
    ASSERT_TRUE(offer) << phone->transcript() << host->transcript();
    const auto shared = offer->at("display");
    Json mine;
    for (const auto& d : offer->at("displays")) {
        if (d.at("id") == shared) mine = d;
    }
    ASSERT_TRUE(mine.is_object()) << writeJson(*offer);
    EXPECT_EQ(mine.value("scaleBaselineWidth", 0.0), 1512.0) << writeJson(mine);
    std::vector<double> steps;
    for (const auto& step : mine.value("scaleSteps", Json::array())) steps.push_back(step.at("width").get<double>());
    EXPECT_EQ(steps, (std::vector<double>{1352, 1147, 1024})) << writeJson(mine);

    const auto answer = [&](char id) {
        return phone->waitFor("displays", [id](const Json& l) { return l.at("scaleRequestID") == std::string(32, id); }, 60s);
    };
    const auto currentWidth = [&](const Json& line) {
        for (const auto& d : line.at("displays")) {
            if (d.at("id") == line.at("display")) return d.value("scaleCurrentWidth", 0.0);
        }
        return -1.0;
    };
    const auto applied = answer('a');
    ASSERT_TRUE(applied) << phone->transcript() << host->transcript();
    EXPECT_TRUE(applied->at("scaleError").is_null()) << writeJson(*applied);
    EXPECT_EQ(currentWidth(*applied), 1352.0) << writeJson(*applied);
    EXPECT_EQ(waitForShape("2704x1756+0+0", 10s), "2704x1756+0+0");
    EXPECT_TRUE(std::filesystem::exists(restoreRecord())) << "written before the first switch";
    ASSERT_TRUE(phone->waitFor("frame", {}, 30s)) << "frames go on";

    const auto restored = answer('b');
    ASSERT_TRUE(restored) << phone->transcript();
    EXPECT_EQ(waitForShape("3024x1964+0+0", 10s), "3024x1964+0+0");

    const auto refused = answer('c');
    ASSERT_TRUE(refused) << phone->transcript();
    EXPECT_EQ(refused->at("scaleError"), "unsupported") << writeJson(*refused);
    EXPECT_EQ(shape(), "3024x1964+0+0");

    ASSERT_TRUE(answer('d')) << phone->transcript();
    EXPECT_EQ(waitForShape("2704x1756+0+0", 10s), "2704x1756+0+0");
    // The phone goes away: the step stays through the 20 s grace, then the display is restored.
    phone->kill();
    ASSERT_TRUE(host->waitFor("session", [](const Json& l) { return l.at("state") == "ended"; }, 90s)) << host->transcript();
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForShape("3024x1964+0+0", 60s), "3024x1964+0+0");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    EXPECT_GE(waited, 19.0);
    // The record goes once the restore is confirmed, which follows the switch.
    EXPECT_TRUE(waitForNoRecord(20s)) << "removed once restored";
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The mode is the server's, not the host's: a host killed while a step is applied leaves it, and
// the next host puts the display back at launch from its restore record, then removes the record.
TEST_F(HostBigTextE2ETest, AHostKilledWhileAppliedIsUndoneAtTheNextLaunch) {
    auto host = pairedHost();
    const std::uint32_t left = leftDisplay(*host);
    ASSERT_NE(left, 0u) << host->transcript();
    const std::string script = folder_.filePath("killed.jsonl").toStdString();
    std::ofstream(script) << scaleRequest(left, 1352, 'a') << "\n";
    auto phone = startPhone({"session", "--frames", "100000", "--script", script});
    ASSERT_TRUE(phone->waitFor("displays", [](const Json& l) { return l.at("scaleRequestID") == std::string(32, 'a'); }, 90s))
        << phone->transcript() << host->transcript();
    ASSERT_EQ(waitForShape("2704x1756+0+0", 10s), "2704x1756+0+0");
    ASSERT_TRUE(std::filesystem::exists(restoreRecord()));
    host->kill();
    phone->kill();
    EXPECT_EQ(shape(), "2704x1756+0+0") << "nothing put it back";

    host = startHost();
    EXPECT_EQ(waitForShape("3024x1964+0+0", 60s), "3024x1964+0+0") << host->transcript();
    EXPECT_TRUE(waitForNoRecord(20s));
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// A phone that drops and comes back within the 20 s grace finds its step still there: the
// restore the drop started is called off when its picture starts again.
TEST_F(HostBigTextE2ETest, APhoneBackWithinTheGraceKeepsItsStep) {
    auto host = pairedHost();
    const std::uint32_t left = leftDisplay(*host);
    ASSERT_NE(left, 0u) << host->transcript();
    const std::string script = folder_.filePath("step.jsonl").toStdString();
    std::ofstream(script) << scaleRequest(left, 1352, 'a') << "\n";
    auto phone = startPhone({"session", "--frames", "100000", "--script", script});
    ASSERT_TRUE(phone->waitFor("displays", [](const Json& l) { return l.at("scaleRequestID") == std::string(32, 'a'); }, 90s))
        << phone->transcript() << host->transcript();
    ASSERT_EQ(waitForShape("2704x1756+0+0", 10s), "2704x1756+0+0");

    phone->kill();
    ASSERT_TRUE(host->waitFor("session", [](const Json& l) { return l.at("state") == "ended"; }, 90s)) << host->transcript();
    const auto dropped = std::chrono::steady_clock::now();
    auto back = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(back->waitFor("frame", {}, 60s)) << back->transcript() << host->transcript();
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_LT(returned - dropped, 18s) << "the phone must be back within the grace for this to test anything";
    // Nothing may happen here, so the wait is the grace itself (with 5 s to spare): the shape is
    // watched throughout and any restore fails at once.
    const auto graceOver = dropped + 25s;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(graceOver - std::chrono::steady_clock::now());
    EXPECT_FALSE(eventually([&] { return shape() != "2704x1756+0+0"; }, rest, 100ms)) << "restored: " << shape();
    EXPECT_TRUE(back->waitFor("frame", {}, 10s)) << "the picture goes on";
    back->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// With the curtain up, a step and its restore: the covers keep the screens hidden through each
// switch and fit each new mode once it is there, and every monitor stays dark (xwd's grab of a
// white desktop: no bright pixel away from the middle where the covers write their words, and at
// most 1 % of the whole screen).
TEST_F(HostBigTextE2ETest, TheCurtainFitsEachModeOfAStepAndItsRestore) {
    server_.run("xsetroot -solid white");
    auto host = pairedHost();
    const std::uint32_t left = leftDisplay(*host);
    ASSERT_NE(left, 0u) << host->transcript();
    host->write("curtain on");
    auto phone = startPhone({"session", "--frames", "100000", "--script", "-"});
    ASSERT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Curtain up on 2 display(s)"; }, 90s))
        << host->transcript() << phone->transcript();

    // The covers, one a monitor, as xwininfo lists them; the monitors as xrandr does.
    const auto monitors = [&] { return testing::listedMonitors(server_.run("xrandr --listmonitors")); };
    const auto covers = [&] { return testing::coverWindows(server_.run("xwininfo -root -tree")); };
    const auto listed = [](const testing::ScreenRects& rects) {
        std::string text;
        for (const auto& rect : rects) text += rect + " ";
        return text;
    };
    int grabs = 0;
    const auto fitted = [&](const std::string& mode) {
        EXPECT_EQ(waitForShape(mode + "+0+0", 20s), mode + "+0+0") << host->transcript();
        testing::ScreenRects now;
        EXPECT_TRUE(eventually([&] { return covers() == (now = monitors()); }, 20s, 100ms))
            << "the covers fit the monitors " << listed(now) << "but are " << listed(covers());
        // The words of a cover are 28 and 15 points high, centred: 180 rows at 2× either side of
        // the middle leave them out.
        EXPECT_EQ(darkMonitors(server_, out("grab-" + std::to_string(++grabs) + ".xwd"), 180, 1.0), "dark\n")
            << mode << "\n" << host->transcript();
    };
    fitted("3024x1964");

    phone->write(scaleRequest(left, 1352, 'a'));
    const auto answer = [&](char id) {
        return phone->waitFor("displays", [id](const Json& l) { return l.at("scaleRequestID") == std::string(32, id); }, 60s);
    };
    ASSERT_TRUE(answer('a')) << phone->transcript() << host->transcript();
    fitted("2704x1756");
    phone->write(scaleRequest(left, 0, 'b'));
    ASSERT_TRUE(answer('b')) << phone->transcript() << host->transcript();
    fitted("3024x1964");

    EXPECT_FALSE(host->waitFor("event", [](const Json& l) { return l.at("message").get<std::string>().rfind("Cover", 0) == 0; }, 0ms))
        << host->transcript();
    EXPECT_TRUE(phone->waitFor("frame", {}, 30s)) << "the picture goes on";
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
