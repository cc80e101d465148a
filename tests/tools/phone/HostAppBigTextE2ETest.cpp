// Big text through the application itself: `morlane` on a private Xorg with the dummy driver
// (which, unlike Xvfb, switches modes) at 2× (Xft.dpi 192), paired through its setup window, with
// the relay and the phone simulator. xrandr is the referee for the modes, xwininfo and xwd for the
// curtain's covers.

#include <gtest/gtest.h>

#include <QDir>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "BigTextDesktop.hpp"
#include "HostAppFixture.hpp"
#include "PhoneHostFixture.hpp"
#include "Support/CommandSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

const std::string kStep = "2704x1756+0+0";
const std::string kWhole = "3024x1964+0+0";

class HostAppBigTextE2ETest : public HostAppSessionFixture {
protected:
    HostAppBigTextE2ETest() : HostAppSessionFixture(OnDummyXorg{}) {}

    void SetUp() override {
        HostAppSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MORLANE_REQUIRE_SERVICE(display, testing::runCommand("command -v xrandr xrdb xwd xwininfo >/dev/null && echo y") == "y\n",
                                "needs xrandr, xrdb, xwd and xwininfo");
        // A 3024 × 1964 display (1512 wide at 2×) with a 1920 × 1080 one to its right.
        ASSERT_TRUE(arrangeBigTextDesktop(*dummy()));
    }

    // The application with these settings (the background choices answered), paired through its
    // setup window, then launched again on a desktop at 2×: it reads the density when it connects.
    void pairedAtDoubleDensity(Json settings) {
        ASSERT_TRUE(QDir().mkpath(folder.filePath("config/tavrel")));
        settings["morlaneConsentVersion"] = 1;
        std::ofstream(folder.filePath("config/tavrel/Quillbox.json").toStdString()) << writeJson(settings, JsonForm::plain) << "\n";
        app_ = launch();
        pid_t pid = pidOf(*app_);
        ASSERT_GT(pid, 0);
        ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
        pairPhone();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(press("Done")) << elements().dump();
        ASSERT_TRUE(eventually([&] { return !windowShown("Set Up Morlane"); }, 10s, 100ms)) << "setup stays open";
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_EQ(app_->finish(10s), 0);
        ASSERT_TRUE(doubleDensity(x));
        app_ = launch();
        ASSERT_GT(pidOf(*app_), 0);
    }

    // A phone session taking script lines on its input, its first picture decoded.
    std::unique_ptr<JsonLineProcess> phoneSession() {
        auto phone = framedSession({"--script", "-"});
        if (!phone) ADD_FAILURE() << "no phone session reached its first picture";
        return phone;
    }

    // The phone's display list, asked for; the line.
    static std::optional<Json> listDisplays(JsonLineProcess& phone) {
        phone.write(R"({"action":"displays"})");
        return phone.waitFor("displays", [](const Json& l) { return l.at("scaleRequestID").is_null(); }, 30s);
    }
    // DUMMY0's id in a display list; 0 when it is not listed.
    static std::uint32_t leftId(const Json& listed) {
        for (const auto& d : listed.at("displays")) {
            if (d.at("name") == "DUMMY0") return d.at("id").get<std::uint32_t>();
        }
        return 0;
    }
    // The answer to the scale request of id `id`.
    static std::optional<Json> answer(JsonLineProcess& phone, char id) {
        return phone.waitFor("displays", [id](const Json& l) { return l.at("scaleRequestID") == std::string(32, id); }, 60s);
    }
    // Whether a picture decoded after this call arrives within `limit` (not one already waiting).
    static bool freshFrame(JsonLineProcess& phone, std::chrono::milliseconds limit = 30s) {
        std::int64_t seen = 0;
        for (const auto& l : phone.lines()) {
            if (l.value("event", "") == "frame") seen = std::max(seen, l.at("index").get<std::int64_t>());
        }
        return phone.waitFor("frame", [seen](const Json& l) { return l.at("index").get<std::int64_t>() > seen; }, limit).has_value();
    }
    static bool ended(JsonLineProcess& phone) {
        const auto& lines = phone.lines();
        return std::any_of(lines.begin(), lines.end(), [](const Json& l) { return l.value("event", "") == "ended"; });
    }
};

// The offer is the left display's double-density steps; a step and its restore each switch the
// mode and are answered, and the session goes on through both switches (the screen changes they
// cause are big text's own): new pictures arrive after each, and the phone's session never ends.
TEST_F(HostAppBigTextE2ETest, AStepAndItsRestoreKeepTheSession) {
    pairedAtDoubleDensity(Json{{"allowBigTextFromPhone", true}});
    if (HasFatalFailure() || IsSkipped()) return;
    auto phone = phoneSession();
    ASSERT_TRUE(phone);
    const auto offer = listDisplays(*phone);
    ASSERT_TRUE(offer) << phone->transcript();
    const std::uint32_t left = leftId(*offer);
    ASSERT_NE(left, 0u) << writeJson(*offer);
    Json mine;
    for (const auto& d : offer->at("displays")) {
        if (d.at("id") == left) mine = d;
    }
    EXPECT_EQ(mine.value("scaleBaselineWidth", 0.0), 1512.0) << writeJson(mine);
    std::vector<double> steps;
    for (const auto& step : mine.value("scaleSteps", Json::array())) steps.push_back(step.at("width").get<double>());
    EXPECT_EQ(steps, (std::vector<double>{1352, 1147, 1024})) << writeJson(mine);

    const auto currentWidth = [left](const Json& line) {
        for (const auto& d : line.at("displays")) {
            if (d.at("id") == left) return d.value("scaleCurrentWidth", 0.0);
        }
        return -1.0;
    };
    struct Case {
        int width;
        char id;
        std::string shape;
        double current;
    };
    for (const Case& c : {Case{1352, 'a', kStep, 1352}, Case{0, 'b', kWhole, 1512}}) {
        SCOPED_TRACE("looks like " + std::to_string(c.width));
        phone->write(scaleRequest(left, c.width, c.id));
        const auto answered = answer(*phone, c.id);
        ASSERT_TRUE(answered) << phone->transcript();
        EXPECT_TRUE(answered->at("scaleError").is_null()) << writeJson(*answered);
        EXPECT_EQ(currentWidth(*answered), c.current) << writeJson(*answered);
        EXPECT_EQ(waitForLeftShape(x, c.shape, 10s), c.shape);
        EXPECT_TRUE(freshFrame(*phone)) << "no picture after the switch to " << c.shape << "\n" << phone->transcript();
        EXPECT_FALSE(ended(*phone)) << phone->transcript();
    }
    EXPECT_FALSE(phone->waitForExit(0ms)) << phone->transcript();
    phone->kill();
}

// A phone that drops and comes back within the 20 s grace finds its step still there: the
// restore the drop started is called off when its picture starts again.
TEST_F(HostAppBigTextE2ETest, APhoneBackWithinTheGraceKeepsItsStep) {
    pairedAtDoubleDensity(Json{{"allowBigTextFromPhone", true}});
    if (HasFatalFailure() || IsSkipped()) return;
    auto phone = phoneSession();
    ASSERT_TRUE(phone);
    const auto listed = listDisplays(*phone);
    ASSERT_TRUE(listed) << phone->transcript();
    phone->write(scaleRequest(leftId(*listed), 1352, 'a'));
    ASSERT_TRUE(answer(*phone, 'a')) << phone->transcript();
    ASSERT_EQ(waitForLeftShape(x, kStep, 10s), kStep);

    phone->kill();
    const auto dropped = std::chrono::steady_clock::now();
    auto back = framedSession();
    ASSERT_TRUE(back) << "the phone did not come back";
    const auto returned = std::chrono::steady_clock::now();
    // The application notices the drop after the kill, so a phone back within 18 s of the kill is
    // back within the grace.
    ASSERT_LT(returned - dropped, 18s) << "the phone must be back within the grace for this to test anything";
    // The drop was noticed by the time the phone was back at the latest, so its grace is over
    // 20 s after that; nothing may happen until then (with 5 s to spare), and any restore fails
    // at once.
    EXPECT_FALSE(eventually([&] { return leftShape(x) != kStep; }, 25s, 100ms))
        << "restored: " << leftShape(x);
    EXPECT_TRUE(freshFrame(*back, 10s)) << "the picture goes on";
    back->kill();
}

// With the curtain up, a step and its restore: the covers keep the screens hidden through each
// switch and fit each new mode once it is there, and every monitor stays dark (xwd's grab of a
// white desktop: no bright pixel away from the middle where the covers write their words, and at
// most 1 % of the whole screen).
TEST_F(HostAppBigTextE2ETest, TheCurtainFitsEachModeOfAStepAndItsRestore) {
    x.run("xsetroot -solid white");
    pairedAtDoubleDensity(Json{{"allowBigTextFromPhone", true}, {"privacyCurtainWhileSharing", true}});
    if (HasFatalFailure() || IsSkipped()) return;
    auto phone = phoneSession();
    ASSERT_TRUE(phone);
    const auto up = [](const Json& l) {
        return l.contains("action") && l.at("action").value("action", "") == "capture" && l.at("action").value("curtain", "") == "up";
    };
    ASSERT_TRUE(phone->waitFor("control", up, 60s)) << phone->transcript();
    const auto listed = listDisplays(*phone);
    ASSERT_TRUE(listed) << phone->transcript();
    const std::uint32_t left = leftId(*listed);

    const auto monitors = [&] { return testing::listedMonitors(x.run("xrandr --listmonitors")); };
    const auto covers = [&] { return testing::coverWindows(x.run("xwininfo -root -tree")); };
    const auto named = [](const testing::ScreenRects& rects) {
        std::string text;
        for (const auto& rect : rects) text += rect + " ";
        return text;
    };
    int grabs = 0;
    const auto fitted = [&](const std::string& shape) {
        EXPECT_EQ(waitForLeftShape(x, shape, 20s), shape);
        testing::ScreenRects now;
        EXPECT_TRUE(eventually([&] { return covers() == (now = monitors()); }, 20s, 100ms))
            << "the covers fit the monitors " << named(now) << "but are " << named(covers());
        // The words of a cover are 28 and 15 points high, centred: 180 rows at 2× either side of
        // the middle leave them out.
        EXPECT_EQ(darkMonitors(x, folder.filePath(QString("grab-%1.xwd").arg(++grabs)).toStdString(), 180, 1.0), "dark\n")
            << shape;
    };
    fitted(kWhole);
    phone->write(scaleRequest(left, 1352, 'a'));
    ASSERT_TRUE(answer(*phone, 'a')) << phone->transcript();
    fitted(kStep);
    phone->write(scaleRequest(left, 0, 'b'));
    ASSERT_TRUE(answer(*phone, 'b')) << phone->transcript();
    fitted(kWhole);
    EXPECT_TRUE(freshFrame(*phone)) << "the picture goes on";
    EXPECT_FALSE(ended(*phone)) << phone->transcript();
    phone->kill();
}

}  // namespace
}  // namespace morlane::testsupport
