/*
 * Runs the controller that switches a display to a larger text size and back, against a fake
 * screen, window keeper and host. Requests go in through enqueue(), the controller works through
 * its steps on a manually advanced executor, and the tests then compare the replies, the live
 * modes and the calls that the fakes recorded. The clock handed to the controller reads the same
 * executor, so timeouts pass only when a test advances it. Changes by somebody else are played by
 * calling set() on the fake screen directly, with observe() delivering the notice where the
 * controller should get one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "BigTextFakes.hpp"
#include "RemoteHost/BigText/BigTextController.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Phase = BigTextController::Phase;
using Reason = BigTextController::RestoreReason;
using Request = BigTextController::Request;

constexpr std::uint32_t A = 1;
constexpr std::uint32_t B = 2;

// The id is what the expected values in the tables refer to: 10 is the baseline of A, 11 to 13 are
// its steps from wide to narrow. The fourth and fifth values are twice the width and height.
DisplayModeInfo mode(std::int64_t id, int width, int height) {
    return {id, width, height, width * 2, height * 2, 60, true};
}
const DisplayModeInfo base = mode(10, 1512, 982);
const DisplayModeInfo s1352 = mode(11, 1352, 878);
const DisplayModeInfo s1147 = mode(12, 1147, 745);
const DisplayModeInfo s1024 = mode(13, 1024, 665);
const DisplayModeInfo other = mode(30, 960, 540);

// Two displays side by side (A at 0…1512, B right of it); a switch takes effect at once and
// pushes B along, as the RandR switcher does.
class FakeSwitcher final : public DisplayModeSwitching {
public:
    std::map<std::uint32_t, std::vector<DisplayModeInfo>> listed{{A, {base, s1352, s1147, s1024}}, {B, {other}}};
    std::map<std::uint32_t, std::optional<DisplayModeInfo>> live{{A, base}, {B, other}};
    // Also decides which displays are online: a display erased here has no live mode and no bounds
    // any more, whatever the other maps still hold.
    std::map<std::uint32_t, ScreenRect> frames{{A, {0, 0, 1512, 982}}, {B, {1512, 0, 960, 540}}};
    // While set, apply() fails before it changes or records anything, and onApply doesn't run
    // either.
    std::optional<int> refuse;
    std::function<void()> onApply;  // somebody else acting while the switch happens
    // Only switches made through apply() are listed, so a test can tell the controller's own
    // switches from those made with set().
    std::vector<std::int64_t> applied;

    std::vector<DisplayModeInfo> modes(std::uint32_t d) override { return listed[d]; }
    OnlineDisplays onlineDisplays() override {
        OnlineDisplays out;
        for (const auto& [d, f] : frames) out.insert(d);
        return out;
    }
    std::optional<DisplayModeInfo> liveMode(std::uint32_t d) override {
        return frames.count(d) ? live[d] : std::nullopt;
    }
    std::optional<ScreenRect> bounds(std::uint32_t d) override {
        if (!frames.count(d)) return std::nullopt;
        return frames[d];
    }
    DisplayModeApplyResult apply(const DisplayModeInfo& m, std::uint32_t d) override {
        if (refuse) return DisplayModeApplyResult::refused(*refuse);
        applied.push_back(m.ioModeID);
        set(d, m);
        // Runs after the new mode is live but before the controller hears of the success, so a
        // change made here falls into the middle of its switch.
        if (onApply) onApply();
        return DisplayModeApplyResult::ok();
    }
    void set(std::uint32_t d, const DisplayModeInfo& m) {
        // Taken before the width is overwritten. Going from 1512 to 1352 gives -160, which moves B
        // from 1512 to 1352.
        const double dW = m.width - frames[d].width;
        // Must run before the new width is stored, since it looks for displays beyond the old
        // right edge. Growing A from 1024 back to 1512 would otherwise compare B at 1024 with the
        // new edge and leave it overlapping.
        for (auto& [o, f] : frames)
            if (o != d && f.x >= frames[d].maxX() - 1) f.x += dW;
        frames[d].width = m.width;
        frames[d].height = m.height;
        live[d] = m;
    }
};

// Remembers what the restore record would hold.
class MemoryRecord final : public BigTextRestoreStore {
public:
    // Holds the id of the second mode passed to save(), the one being switched to; empty means
    // that there is nothing to restore.
    std::optional<std::int64_t> bigText;
    void save(std::uint32_t, const DisplayModeInfo&, const DisplayModeInfo& mode) override { bigText = mode.ioModeID; }
    void clear() override { bigText.reset(); }
};

// The controller is declared last because it is given references to the members above it: they
// must exist before it is built and are destroyed after it.
struct ControllerFixture : ::testing::Test {
    ManualExecutor main;
    FakeSwitcher screen;
    FakeKeeper windows;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    MemoryRecord record;
    BigTextController controller{screen, windows, main,
                                 [this] { return std::chrono::duration<double>(main.now()).count(); }, true, &record};

    ControllerFixture() { controller.setHost(host); }
    void apply(double width, const std::string& id, std::uint32_t d = A) {
        controller.enqueue(Request::forApply({d, width, id}));
    }
    // 15 s outlast the 10 s that a switch may wait for its notice, but stay below the 20 s of
    // grace after a lost connection.
    void settle() { main.advance(15s); }
    std::vector<std::pair<std::string, std::string>> replies() const { return host->replies; }
};

TEST_F(ControllerFixture, AnswersEachRequestedWidth) {
    struct Case {
        double width;
        std::string error;
        std::int64_t live;
        int quiesced;
    };
    // The widest step that is not wider than the request is taken: 1500 gives 1352 and 1190 gives
    // 1147. 900 is below the narrowest step and is refused. 1512 or more means the baseline, which
    // is already live, so the answer is "none" without pausing capture.
    const std::vector<Case> cases{
        {1352, "none", 11, 1}, {1500, "none", 11, 1}, {1190, "none", 12, 1}, {900, "unsupported", 10, 0},
        {1512, "none", 10, 0}, {2000, "none", 10, 0}, {-5, "unsupported", 10, 0},
    };
    for (const Case& c : cases) {
        // Every row gets its own screen, keeper, host and controller, since a step applied in one
        // row would change the start of the next. Only the executor is shared, and its time simply
        // runs on.
        FakeSwitcher fresh;
        FakeKeeper keeper;
        auto h = std::make_shared<FakeHost>();
        BigTextController bt{fresh, keeper, main, [this] { return std::chrono::duration<double>(main.now()).count(); }};
        bt.setHost(h);
        bt.enqueue(Request::forApply({A, c.width, "r"}));
        main.advance(15s);
        // Stops the test here, because the next line reads the first reply.
        ASSERT_EQ(h->replies.size(), 1u) << c.width;
        EXPECT_EQ(h->replies[0], (std::pair<std::string, std::string>{c.error, "r"})) << c.width;
        EXPECT_EQ(fresh.live[A]->ioModeID, c.live) << c.width;
        EXPECT_EQ(h->quiesced, c.quiesced) << c.width;
        EXPECT_EQ(bt.isEngaged(), c.live != 10) << c.width;
    }
}

// Follows one session through two steps and the restore. B moves along with the edge of A, and the
// record exists only while a step is applied. Capture is paused three times for four requests,
// since r2 asks for the step already shown. The windows are captured once before the first step,
// and the second step only prepares them, so the restore goes back to the original layout.
TEST_F(ControllerFixture, AppliesThenRestoresWithWindows) {
    apply(1352, "r1");
    settle();
    EXPECT_EQ(controller.phase(), Phase::applied);
    EXPECT_EQ(controller.current(), s1352);
    EXPECT_EQ(controller.baseline(), base);
    EXPECT_TRUE(controller.ownsLiveConfiguration());
    EXPECT_EQ(screen.frames[B].x, 1352);
    EXPECT_EQ(record.bigText, 11);
    apply(1352, "r2");  // the live step: answered without a pause
    apply(1024, "r3");
    settle();
    controller.enqueue(Request::forRestore({Reason::sessionOff, A, "r4"}));
    settle();
    EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{
                             {"none", "r1"}, {"none", "r2"}, {"none", "r3"}, {"none", "r4"}}));
    EXPECT_EQ(screen.live[A], base);
    EXPECT_EQ(screen.frames[B].x, 1512);
    EXPECT_FALSE(controller.isEngaged());
    EXPECT_FALSE(record.bigText);
    EXPECT_EQ(host->quiesced, 3);
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"snapshot", "recordSettled", "prepareStep", "recordSettled",
                                                        "restore"}));
}

// Only one request can wait behind the running one. r2 is told "busy" as soon as r3 replaces it,
// hence before r1 is finished, and each request still gets exactly one answer.
TEST_F(ControllerFixture, ANewerRequestPushesOutTheWaitingOne) {
    apply(1352, "r1");
    apply(1147, "r2");
    apply(1024, "r3");
    settle();
    EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{{"busy", "r2"}, {"none", "r1"}, {"none", "r3"}}));
    EXPECT_EQ(screen.live[A], s1024);
}

// Nothing was changed on the screen, so there is nothing to restore and the display must not stay
// claimed.
TEST_F(ControllerFixture, RefusedFirstSwitchForgetsEverything) {
    screen.refuse = 8;
    apply(1352, "r1");
    settle();
    EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{{"failed", "r1"}}));
    EXPECT_FALSE(controller.isEngaged());
    EXPECT_FALSE(controller.display());
    EXPECT_TRUE(controller.ownsLiveConfiguration());
}

// A does reach its mode, but B changes during the same switch. The outcome is then no longer the
// controller's alone, so it answers "failed" and reports the foreign change to the host.
TEST_F(ControllerFixture, SomebodyElsesChangeDuringTheSwitchFails) {
    screen.onApply = [this] { screen.set(B, mode(31, 800, 600)); };
    apply(1352, "r1");
    settle();
    EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{{"failed", "r1"}}));
    EXPECT_EQ(host->foreign, 1);
}

TEST_F(ControllerFixture, TheOwnerPickingAnotherModeIsForgottenWithoutRestore) {
    apply(1352, "r1");
    settle();
    screen.set(A, s1147);
    // The display now shows neither the applied step nor the baseline, so the owner's choice
    // stands. A single entry in applied proves that no restore was sent.
    controller.observe({A, DisplayReconfigurationEvent::setMode});
    EXPECT_FALSE(controller.isEngaged());
    EXPECT_EQ(screen.applied.size(), 1u);
}

TEST_F(ControllerFixture, SwitchingDisplaysRestoresTheOldOneFirst) {
    struct Case {
        std::string name;
        bool oldOneStuck;  // the old display's restore is refused
        std::pair<std::string, std::string> answer;
        std::int64_t a;
        std::int64_t b;
    };
    for (const Case& c : std::vector<Case>{{"released", false, {"none", "r2"}, 10, 41},
                                           {"still held", true, {"failed", "r2"}, 11, 40}}) {
        FakeSwitcher fresh;
        FakeKeeper keeper;
        auto h = std::make_shared<FakeHost>();
        BigTextController bt{fresh, keeper, main, [this] { return std::chrono::duration<double>(main.now()).count(); }};
        bt.setHost(h);
        // B needs a step narrower than its live mode for this test; its usual list holds only one
        // mode.
        fresh.listed[B] = {mode(40, 1920, 1080), mode(41, 1728, 972)};
        fresh.live[B] = mode(40, 1920, 1080);
        fresh.frames[B] = {1512, 0, 1920, 1080};
        bt.enqueue(Request::forApply({A, 1352, "r1"}));
        main.advance(15s);
        // Set after the first switch has gone through, so that just the restore of A is refused.
        // The request for B then fails too and B keeps mode 40, because two displays must not be
        // changed at the same time.
        if (c.oldOneStuck) fresh.refuse = 8;
        bt.enqueue(Request::forApply({B, 1728, "r2"}));
        main.advance(15s);
        EXPECT_EQ(h->replies.size(), 2u) << c.name;  // the inner restore answers nobody
        EXPECT_EQ(h->replies.back(), c.answer) << c.name;
        EXPECT_EQ(fresh.live[A]->ioModeID, c.a) << c.name;
        EXPECT_EQ(fresh.live[B]->ioModeID, c.b) << c.name;
    }
}

// The first loss is cancelled after 19 s, and 30 s more must not restore anything. The second
// starts a new count: at 19.9 s the step is still live, at 20.1 s the restore is due.
TEST_F(ControllerFixture, GraceRestoresAfterTwentySecondsUnlessCancelled) {
    apply(1352, "r1");
    settle();
    controller.connectionLost();
    main.advance(19s);
    controller.cancelGrace();
    main.advance(30s);
    EXPECT_EQ(screen.live[A], s1352);
    controller.connectionLost();
    main.advance(19900ms);
    EXPECT_EQ(screen.live[A], s1352);
    main.advance(200ms);
    settle();
    EXPECT_EQ(screen.live[A], base);
    EXPECT_EQ(host->replies.size(), 1u);  // a session's end answers nobody
    EXPECT_EQ(host->quiesced, 1);         // nor pauses capture
    EXPECT_EQ(host->resumed, 1);          // nor resumes it
}

// When completion is verified by the switch itself, an unconfirmed resume doesn't spoil the
// answer. Otherwise both the set-mode notice and the confirmed resume are required, and one of
// them alone gives "failed".
TEST_F(ControllerFixture, ConfirmationWithAndWithoutVerifiedCompletion) {
    struct Case {
        std::string name;
        bool verified;
        bool resumeOK;
        bool notice;  // the set-mode notice for the display arrives
        std::string answer;
    };
    const std::vector<Case> cases{
        {"verified, resume unconfirmed", true, false, false, "none"},
        {"unverified, resume unconfirmed", false, false, true, "failed"},
        {"unverified, notice and resume", false, true, true, "none"},
        {"unverified, no notice within 10 s", false, true, false, "failed"},
    };
    for (const Case& c : cases) {
        FakeSwitcher fresh;
        FakeKeeper keeper;
        auto h = std::make_shared<FakeHost>();
        h->resumeOK = c.resumeOK;
        BigTextController bt{fresh, keeper, main, [this] { return std::chrono::duration<double>(main.now()).count(); },
                             c.verified};
        bt.setHost(h);
        // Delivers the notice from inside apply(), so the controller must accept it while its own
        // call is still running.
        if (c.notice) fresh.onApply = [&] { bt.observe({A, DisplayReconfigurationEvent::setMode}); };
        bt.enqueue(Request::forApply({A, 1352, "r"}));
        main.advance(15s);
        ASSERT_EQ(h->replies.size(), 1u) << c.name;
        EXPECT_EQ(h->replies[0].first, c.answer) << c.name;
    }
}

TEST_F(ControllerFixture, ADisplayUnpluggedDuringARestoreLeavesItPending) {
    apply(1352, "r1");
    settle();
    // The display vanishes right after the restore switch, so the controller can't check that the
    // baseline is back. It goes idle but stays engaged and keeps the step and the pending restore,
    // so the restore isn't forgotten.
    screen.onApply = [this] {
        screen.frames.erase(A);
        screen.live.erase(A);
    };
    controller.sessionEnded(Reason::sessionEnded);
    settle();
    EXPECT_TRUE(controller.restorePending());
    EXPECT_EQ(controller.phase(), Phase::idle);
    EXPECT_TRUE(controller.isEngaged());
    EXPECT_EQ(controller.current(), s1352);
}

// An end without an applied step must neither touch the screen nor send a reply.
TEST_F(ControllerFixture, SessionEndWithNothingEngagedOnlyLogs) {
    controller.sessionEnded(Reason::sessionEnded);
    settle();
    EXPECT_TRUE(screen.applied.empty());
    EXPECT_TRUE(replies().empty());
}

TEST_F(ControllerFixture, QuittingRestoresWhatTheDisplayShows) {
    struct Case {
        std::string name;
        bool preparing;       // quit before the switch went out
        bool otherSetsTarget;  // meanwhile somebody else puts the display in the target mode
        std::int64_t expected;
    };
    // Quitting goes by what the display shows. A switch already issued is undone, and so is the
    // earlier step if the new one is still being prepared. In the last row the target mode was set
    // by somebody else, so it stays at 13. In each case the controller forgets the display.
    for (const Case& c : std::vector<Case>{{"issued, display shows the target", false, false, 10},
                                           {"preparing, display shows the applied step", true, false, 10},
                                           {"preparing, display shows the target", true, true, 13}}) {
        FakeSwitcher fresh;
        FakeKeeper keeper;
        BigTextController bt{fresh, keeper, main, [this] { return std::chrono::duration<double>(main.now()).count(); }};
        bt.setHost(host);
        bt.enqueue(Request::forApply({A, 1352, "a"}));
        main.advance(15s);
        // Set only after the first step has settled; holding the keeper earlier would stop that
        // step as well.
        keeper.hold = c.preparing;
        bt.enqueue(Request::forApply({A, 1024, "b"}));
        if (c.otherSetsTarget) fresh.set(A, s1024);
        bt.restoreForTermination();
        // Lets work that was still queued run, to show that it doesn't switch the display again
        // after the quit.
        main.advance(15s);
        EXPECT_EQ(fresh.live[A]->ioModeID, c.expected) << c.name;
        EXPECT_FALSE(bt.isEngaged()) << c.name;
        EXPECT_EQ(bt.phase(), Phase::idle) << c.name;
    }
}

TEST_F(ControllerFixture, AScreenChangeWhilePreparingIsForeign) {
    apply(1352, "r1");
    settle();
    // Stops r2 while its windows are being prepared, which leaves room for a foreign change before
    // the switch is issued.
    windows.hold = true;
    apply(1024, "r2");
    screen.set(B, mode(31, 800, 600));
    controller.observe({B, DisplayReconfigurationEvent::setMode});
    windows.hold = false;
    // Lets the held preparation go on. The change seen meanwhile must make r2 fail instead of
    // switching on top of it.
    windows.held();
    settle();
    EXPECT_EQ(replies().back(), (std::pair<std::string, std::string>{"failed", "r2"}));
    EXPECT_EQ(controller.current(), s1352);  // the previous step is still on screen
    EXPECT_EQ(controller.phase(), Phase::applied);
}

// Without an offer the descriptor comes back unchanged, so the 7 survives. With one, the steps
// keep their order, and the baseline and current widths come from its first and last mode. The
// result must also pass the descriptor's own validation.
TEST(BigTextDescribe, FillsTheScaleFieldsFromTheOffer) {
    DisplayDescriptor plain;
    plain.scaleCurrentWidth = 7;
    EXPECT_EQ(BigTextController::describe(plain, std::nullopt).scaleCurrentWidth, 7);
    const auto filled = BigTextController::describe({}, BigTextOffer{base, {s1352, s1147, s1024}, s1147});
    EXPECT_EQ(filled.scaleSteps, (std::vector<ScaleStep>{{1352, 878}, {1147, 745}, {1024, 665}}));
    EXPECT_EQ(filled.scaleBaselineWidth, 1512);
    EXPECT_EQ(filled.scaleCurrentWidth, 1147);
    EXPECT_NO_THROW(filled.validateScale());
}

}  // namespace
}  // namespace morlane
