/*
 * Runs the mode switcher, and then the whole controller, on a real X server with two dummy
 * outputs, and checks the outcome mostly in xrandr's own output. The fixture lays the two displays
 * side by side before each test and skips the test when the server is not running. Three tests
 * call the switcher directly. The last joins controller, switcher and change monitor to a fake
 * keeper and host, and moves time by hand.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "BigTextFakes.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "RemoteHost/BigText/RandrReconfigurationMonitor.hpp"
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"
#include "Support/DummyXorgSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A 3024 × 1964 display (1512 wide at 2×) with a 1920 × 1080 one to its right, the double-density
// steps of its shape and two modes that are no steps (another shape, half the refresh rate).
class BigTextRandr : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << server.why();
        ASSERT_TRUE(server.addMode("DUMMY0", "bt3024", 3024, 1964, 60));
        ASSERT_TRUE(server.addMode("DUMMY0", "bt2704", 2704, 1756, 60));
        ASSERT_TRUE(server.addMode("DUMMY0", "bt2294", 2294, 1490, 60));
        ASSERT_TRUE(server.addMode("DUMMY0", "bt2048", 2048, 1330, 60));
        ASSERT_TRUE(server.addMode("DUMMY0", "bt2704slow", 2704, 1756, 30));
        int status = 0;
        // Chained with &&, so the one status covers every command. DUMMY1 is placed once DUMMY0
        // has its mode, which puts its left edge at pixel 3024.
        server.run("xrandr --addmode DUMMY0 1920x1080 && xrandr --output DUMMY0 --mode bt3024 && "
                   "xrandr --addmode DUMMY1 1920x1080 && xrandr --output DUMMY1 --mode 1920x1080 --right-of DUMMY0",
                   &status);
        ASSERT_EQ(status, 0);
        // The dummy driver reports a configured output as connected only after a full probe:
        // probe once now, so that no connect notice turns up in the middle of a test.
        server.run("xrandr >/dev/null");
        connection = X11Connection::open(server.display());
        ASSERT_NE(connection, nullptr);
        // A display's id is the atom of its name, so the tests can work it out without asking the
        // switcher.
        left = static_cast<std::uint32_t>(connection->atom("DUMMY0"));
        right = static_cast<std::uint32_t>(connection->atom("DUMMY1"));
        // The scale of 2 turns pixels into points: 3024 pixels read as 1512.
        switcher = std::make_unique<LiveDisplayModeSwitcher>(connection, 2.0);
    }

    // --current reads the state the server already has, without probing the outputs again.
    std::string current() const { return server.run("xrandr --current | grep '^DUMMY0'"); }
    std::string monitors() const { return server.run("xrandr --listmonitors"); }

    // Declared first and so destroyed last: the switcher and the connection go before the server
    // they talk to.
    testing::DummyXServer server;
    std::shared_ptr<X11Connection> connection;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::unique_ptr<LiveDisplayModeSwitcher> switcher;
};

TEST_F(BigTextRandr, OffersTheSharpStepsOfTheDisplaysShape) {
    const auto baseline = switcher->liveMode(left);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->width, 1512);
    EXPECT_EQ(baseline->pixelWidth, 3024);
    std::vector<int> widths;
    for (const auto& step : BigTextSteps::steps(*baseline, switcher->modes(left))) widths.push_back(step.width);
    // 2704, 2294 and 2048 pixels halve to these widths. The 30 Hz mode would only repeat 1352, and
    // 1920 × 1080 has a ratio of 1.78 against the baseline's 1.54.
    EXPECT_EQ(widths, (std::vector<int>{1352, 1147, 1024}));
    EXPECT_EQ(switcher->onlineDisplays(), (OnlineDisplays{left, right}));
    // Position and size are both in points: the 3024 pixels to its left become 1512, and 1920 ×
    // 1080 becomes 960 × 540.
    EXPECT_EQ(switcher->bounds(right), (ScreenRect{1512, 0, 960, 540}));
}

TEST_F(BigTextRandr, SwitchMovesTheDisplayOnItsRightAndIsRecognisedAsOurs) {
    const auto baseline = switcher->liveMode(left);
    ASSERT_TRUE(baseline);
    const auto steps = BigTextSteps::steps(*baseline, switcher->modes(left));
    ASSERT_FALSE(steps.empty());
    // Has to be taken before the switch, as the state after it is compared with this one.
    const BigTextScreenSnapshot before = switcher->snapshot();

    EXPECT_TRUE(switcher->apply(steps.front(), left).applied);
    EXPECT_NE(current().find("2704x1756+0+0"), std::string::npos) << current();
    EXPECT_NE(monitors().find("DUMMY1 1920/"), std::string::npos);
    // The neighbour must follow the narrower display's edge from 3024 to 2704, leaving no gap
    // between them.
    EXPECT_NE(monitors().find("+2704+0"), std::string::npos) << monitors();
    const BigTextScreenSnapshot after = switcher->snapshot();
    // Two displays changed, one in mode and one in position, and the pair must still count as the
    // result of this one step.
    EXPECT_TRUE(before.matchesChange(left, steps.front(), switcher->onlineDisplays(), after.frames, after.modeIDs));

    const auto back = switcher->apply(*baseline, left);
    EXPECT_TRUE(back.applied) << back.error;
    EXPECT_NE(current().find("3024x1964+0+0"), std::string::npos) << current();
    EXPECT_NE(monitors().find("+3024+0"), std::string::npos) << monitors();
    // The screen as a whole must grow back too: 3024 + 1920 = 4944 wide, and as high as the taller
    // display.
    EXPECT_NE(server.run("xrandr --current | head -n 1").find("current 4944 x 1964"), std::string::npos);
}

TEST_F(BigTextRandr, RefusesAModeTheDisplayDoesNotList) {
    // Differs from the live mode in its id alone, so nothing but the id can cause the refusal.
    DisplayModeInfo unlisted = *switcher->liveMode(left);
    unlisted.ioModeID = 0x7ffffff0;
    EXPECT_EQ(switcher->apply(unlisted, left), DisplayModeApplyResult::refused(1001));
    EXPECT_NE(current().find("3024x1964+0+0"), std::string::npos);
}

// The controller on the real server: the switch and the screen are RandR's, the notices come from
// the monitor; time is virtual, and the server's changes are done when xrandr returns.
TEST_F(BigTextRandr, ControllerAppliesAndFailsOnSomebodyElsesChange) {
    ManualExecutor main;
    FakeKeeper windows;
    auto host = std::make_shared<FakeHost>();
    // The controller's clock reads the same executor it is given to run on, so its time moves only
    // when pump advances it.
    BigTextController controller(*switcher, windows, main,
                                 [&] { return std::chrono::duration<double>(main.now()).count(); });
    controller.setHost(host);
    // Declared after the controller it reports to, so it is destroyed first and cannot call into
    // one that is gone.
    RandrReconfigurationMonitor notices(server.display(), [&](const auto& e) { controller.observe(e); });
    // 200 rounds of 100 ms make 20 seconds of virtual time. Each round hands over the waiting
    // notices before the clock moves, so the controller hears of a change before the timers of
    // that round fall due.
    auto pump = [&] {
        for (int i = 0; i < 200; ++i) {
            notices.processPending();
            main.advance(std::chrono::milliseconds(100));
        }
    };
    using Replies = std::vector<std::pair<std::string, std::string>>;

    controller.enqueue(BigTextController::Request::forApply({left, 1352, "a"}));
    pump();
    EXPECT_EQ(host->replies, (Replies{{"none", "a"}}));
    EXPECT_NE(current().find("2704x1756+0+0"), std::string::npos) << current();
    EXPECT_NE(monitors().find("+2704+0"), std::string::npos) << monitors();
    EXPECT_EQ(controller.phase(), BigTextController::Phase::applied);
    // Asks for a second step while the first is applied, with no restore in between.
    controller.enqueue(BigTextController::Request::forApply({left, 1147, "a2"}));
    pump();
    EXPECT_EQ(host->replies.back(), (std::pair<std::string, std::string>{"none", "a2"}));
    EXPECT_NE(current().find("2294x1490+0+0"), std::string::npos) << current();

    // Somebody moves the right-hand display while the next step is being prepared.
    windows.hold = true;
    controller.enqueue(BigTextController::Request::forApply({left, 1024, "b"}));
    server.run("xrandr --output DUMMY1 --pos 2294x100");
    // The notice has to arrive while "b" is still parked in the keeper. That relies on the request
    // having reached the keeper without the executor being advanced, or held would be empty below.
    // hold is cleared first so that later keeper calls complete at once.
    notices.processPending();
    windows.hold = false;
    windows.held();
    pump();
    EXPECT_EQ(host->replies.back(), (std::pair<std::string, std::string>{"failed", "b"}));
    // The failed request must not have switched anything: the display keeps the step of "a2", not
    // the 2048 pixels of "b".
    EXPECT_NE(current().find("2294x1490+0+0"), std::string::npos) << current();
    EXPECT_GE(host->foreign, 1);

    // The way back leads to the mode from before the first step, 3024 pixels wide, although two
    // steps and a failure lie in between.
    controller.enqueue(BigTextController::Request::forRestore({BigTextController::RestoreReason::sessionOff, left, "c"}));
    pump();
    EXPECT_EQ(host->replies.back(), (std::pair<std::string, std::string>{"none", "c"}));
    EXPECT_NE(current().find("3024x1964+0+0"), std::string::npos) << current();
}

}  // namespace
}  // namespace morlane
