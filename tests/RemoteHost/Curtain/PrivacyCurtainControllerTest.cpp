/*
 * Drives the curtain controller with a fake desktop and a hand-run executor, so a test decides
 * exactly when time passes. A test scripts the capture's answers and the screens in a Fixture,
 * calls raise and moves the clock; the controller's callbacks write into the fixture, and its
 * window calls write into records the test reads. The capture hooks post their answers to the
 * executor, so a raise that needs them stays open until the test runs it. The desktop keeps the
 * callbacks it is handed, and a test plays a key press, a screen change or a lost cover by calling
 * them.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Phase = PrivacyCurtainController::Phase;
using Result = PrivacyCurtainController::RaiseResult;

// Held jointly by the window and FakeDesktop::made, so a test can still read it after the
// controller has destroyed the window.
struct FakeWindowState {
    std::uint32_t id = 0;
    Rect frame;
    double alpha = 0;
    // The highest alpha ever set: 0 proves a cover was never visible, even if it has been closed
    // since.
    double maxAlpha = 0;
    bool closed = false;
    PrivacyCurtainStyle style = PrivacyCurtainStyle::sharing;
};

class FakeWindow final : public PrivacyCurtainWindow {
public:
    explicit FakeWindow(std::shared_ptr<FakeWindowState> state) : state_(std::move(state)) {}
    std::uint32_t windowID() const override { return state_->id; }
    Rect frame() const override { return state_->frame; }
    void setFrame(const Rect& frame) override { state_->frame = frame; }
    void setAlpha(double alpha) override {
        state_->alpha = alpha;
        state_->maxAlpha = std::max(state_->maxAlpha, alpha);
    }
    void orderFront() override {}
    void setStyle(PrivacyCurtainStyle style) override { state_->style = style; }
    void close() override { state_->closed = true; }

private:
    std::shared_ptr<FakeWindowState> state_;
};

class FakeDesktop final : public PrivacyCurtainDesktop {
public:
    std::vector<Rect> screens{Rect(0, 0, 1920, 1080)};
    // Set to false, it plays a display change still in progress, when the new screen frames can be
    // listed but are not final.
    bool settled = true;
    // Windows in order of creation. Closed ones stay in the list, so an index keeps meaning the
    // same window for the whole test.
    std::vector<std::shared_ptr<FakeWindowState>> made;
    std::function<void(const LocalKeyPress&)> onKey;
    std::function<void()> onChange;

    std::vector<Rect> screenFrames() override { return screens; }
    bool screensSettled() override { return settled; }
    std::unique_ptr<PrivacyCurtainWindow> makeWindow(const Rect& frame, PrivacyCurtainStyle style) override {
        auto state = std::make_shared<FakeWindowState>();
        // Ids follow the creation order: the first window is 100, the second 101. RaiseOutcomes
        // relies on this when it expects {100} to be excluded.
        state->id = static_cast<std::uint32_t>(100 + made.size());
        state->frame = frame;
        state->style = style;
        made.push_back(state);
        return std::make_unique<FakeWindow>(state);
    }
    bool startKeyMonitor(std::function<void(const LocalKeyPress&)> f) override {
        onKey = std::move(f);
        return true;
    }
    // Clearing the callback on each stop lets a test tell from an empty function that the
    // controller has let go of the monitor.
    void stopKeyMonitor() override { onKey = nullptr; }
    void startScreenObserver(std::function<void()> f) override { onChange = std::move(f); }
    void stopScreenObserver() override { onChange = nullptr; }
    void startKeepingOnTop(std::set<std::uint32_t> windows, std::function<void()> f) override {
        keptOnTop = std::move(windows);
        onLost = std::move(f);
    }
    void stopKeepingOnTop() override {
        keptOnTop.clear();
        onLost = nullptr;
    }
    std::set<std::uint32_t> keptOnTop;
    std::function<void()> onLost;
};

// A picture of 64 samples that all have the same brightness.
CaptureLumaSignature flat(std::uint8_t value) { return CaptureLumaSignature{std::vector<std::uint8_t>(64, value)}; }

// The executor and the desktop must be declared before the controller: it is constructed from
// them, and members are destroyed in reverse order, so it goes first.
struct Fixture {
    ManualExecutor main;
    FakeDesktop desktop;
    PrivacyCurtainController curtain{main, desktop};
    std::vector<Phase> phases;
    // Phases and the two notices in one list, so a test can check their order, such as "localLift"
    // before "down". Any phase other than up is written as "down"; phases keeps the exact value.
    std::vector<std::string> events;
    std::optional<Result> result;
    bool excludeAnswer = true;
    // Answers to the signature hook, used up from the front. Once they run out the hook answers
    // nullopt, as when there is no frame.
    std::vector<std::optional<CaptureLumaSignature>> samples{flat(180), flat(180)};
    std::set<std::uint32_t> excluded;

    Fixture() {
        curtain.onPhaseChange = [this](Phase p) {
            phases.push_back(p);
            events.push_back(p == Phase::up ? "up" : "down");
        };
        curtain.onLocalLift = [this] { events.push_back("localLift"); };
        curtain.onCoverLost = [this] { events.push_back("coverLost"); };
    }
    PrivacyCurtainController::CaptureHooks hooks() {
        PrivacyCurtainController::CaptureHooks h;
        h.exclude = [this](std::set<std::uint32_t> ids, std::function<void(bool)> done) {
            excluded = ids;
            // Posted rather than called directly, so raise returns before the answer arrives. The
            // answer is fixed when the hook is called; changing excludeAnswer later has no effect
            // on it.
            main.post([done, answer = excludeAnswer] { done(answer); });
        };
        h.signature = [this](std::function<void(std::optional<CaptureLumaSignature>)> done) {
            auto next = samples.empty() ? std::nullopt : samples.front();
            if (!samples.empty()) samples.erase(samples.begin());
            main.post([done, next] { done(next); });
        };
        return h;
    }
    // Without an argument the outcome goes to result. An overlapping raise passes its own
    // variable, which keeps the two outcomes apart and must live until its outcome has arrived.
    void raise(std::optional<Result>* into = nullptr) {
        curtain.raise(hooks(), 150ms, 500ms, [this, into](Result r) { (into ? *into : result) = r; });
    }
    // Delivers the posted exclusion answer first, then moves 2 s on, well past the 150 ms and 500
    // ms given to raise (650 ms together).
    void settle() {
        main.runUntilIdle();
        main.advance(2s);
    }
    void press(double t, bool isRepeat = false, bool injected = false) {
        // A failed ASSERT leaves only this helper, not the calling test, but it keeps an empty
        // function from being called.
        ASSERT_TRUE(desktop.onKey);
        desktop.onKey(LocalKeyPress{true, t, isRepeat, injected});
        main.runUntilIdle();
    }
};

TEST(PrivacyCurtainControllerTest, RaiseOutcomes) {
    struct Row {
        const char* name;
        bool excludes;
        std::vector<std::optional<CaptureLumaSignature>> samples;
        Result expected;
        Phase phase;
        std::vector<Phase> phases;
        double maxAlpha;
    };
    // A fall from 180 to 5 once the cover is opaque means the cover is in the stream, so the
    // curtain comes down again. From 10 to 5, or with no first sample, there is nothing to
    // compare, and the raise succeeds. A refused exclusion ends before the cover is shown: no
    // phase is reported and maxAlpha stays 0.
    const Row rows[] = {
        {"verified", true, {flat(180), flat(180)}, Result::raised, Phase::up, {Phase::up}, 1},
        {"cover leaks into the stream", true, {flat(180), flat(5)}, Result::verificationFailed, Phase::down,
         {Phase::up, Phase::down}, 1},
        {"dark desktop cannot decide", true, {flat(10), flat(5)}, Result::raised, Phase::up, {Phase::up}, 1},
        {"no sample cannot decide", true, {std::nullopt, flat(5)}, Result::raised, Phase::up, {Phase::up}, 1},
        {"exclusion refused", false, {flat(180), flat(180)}, Result::exclusionFailed, Phase::down, {}, 0},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.excludeAnswer = row.excludes;
        f.samples = row.samples;
        f.raise();
        f.settle();
        EXPECT_EQ(f.result, row.expected) << row.name;
        EXPECT_EQ(f.curtain.phase(), row.phase) << row.name;
        EXPECT_EQ(f.phases, row.phases) << row.name;
        ASSERT_EQ(f.desktop.made.size(), 1u) << row.name;
        EXPECT_EQ(f.desktop.made[0]->maxAlpha, row.maxAlpha) << row.name;
        EXPECT_EQ(f.excluded, std::set<std::uint32_t>{100}) << row.name;
        EXPECT_EQ(f.desktop.made[0]->closed, row.phase == Phase::down) << row.name;
    }
}

TEST(PrivacyCurtainControllerTest, StaysTransparentUntilTheFirstSample) {
    Fixture f;
    f.raise();
    f.main.runUntilIdle();
    // 140 ms is just short of the 150 ms wait and the next step reaches 160 ms. The cover is then
    // opaque and the phase up, but the result stays open until the second sample has been judged.
    f.main.advance(140ms);
    EXPECT_EQ(f.desktop.made[0]->alpha, 0);
    EXPECT_EQ(f.curtain.phase(), Phase::raising);
    f.main.advance(20ms);
    EXPECT_EQ(f.desktop.made[0]->alpha, 1);
    EXPECT_EQ(f.curtain.phase(), Phase::up);
    EXPECT_FALSE(f.result);
    f.main.advance(1s);
    EXPECT_EQ(f.result, Result::raised);
}

TEST(PrivacyCurtainControllerTest, NoScreens) {
    Fixture f;
    f.desktop.screens.clear();
    f.raise();
    // No settle is needed: without screens the result comes before raise returns, and no phase is
    // reported.
    EXPECT_EQ(f.result, Result::noScreens);
    EXPECT_EQ(f.curtain.phase(), Phase::down);
    EXPECT_TRUE(f.phases.empty());
}

TEST(PrivacyCurtainControllerTest, OvertakenRaises) {
    {  // A second raise while one runs is cancelled and leaves the first alone.
        Fixture f;
        f.raise();
        std::optional<Result> second;
        f.raise(&second);
        EXPECT_EQ(second, Result::cancelled);
        f.settle();
        EXPECT_EQ(f.result, Result::raised);
        std::optional<Result> third;
        // With the curtain already up, a raise answers at once and makes no second window.
        f.raise(&third);
        EXPECT_EQ(third, Result::raised);
        EXPECT_EQ(f.desktop.made.size(), 1u);
    }
    {  // The away style shows the cover at once; the sharing raise is cancelled.
        Fixture f;
        f.raise();
        f.curtain.setStyle(PrivacyCurtainStyle::away);
        EXPECT_EQ(f.curtain.phase(), Phase::up);
        EXPECT_EQ(f.desktop.made[0]->alpha, 1);
        EXPECT_EQ(f.desktop.made[0]->style, PrivacyCurtainStyle::away);
        f.settle();
        EXPECT_EQ(f.result, Result::cancelled);
        // One up and no down: the cancelled sharing raise must not take the away cover with it.
        EXPECT_EQ(f.phases, std::vector<Phase>{Phase::up});
    }
    {  // A lift while raising reports down and cancels the raise.
        Fixture f;
        f.raise();
        // Lets the exclusion answer in, so the lift meets a raise that is waiting to show its
        // cover. Up was never reached, so only down is reported.
        f.main.runUntilIdle();
        f.curtain.lift();
        f.settle();
        EXPECT_EQ(f.result, Result::cancelled);
        EXPECT_EQ(f.phases, std::vector<Phase>{Phase::down});
        EXPECT_TRUE(f.desktop.made[0]->closed);
    }
}

TEST(PrivacyCurtainControllerTest, ACoverThatCannotBeKeptOnTopLowersTheCurtain) {
    const auto raised = [](Fixture& f) { f.raise(), f.settle(); };
    struct Row {
        const char* name;
        std::function<void(Fixture&)> before;  // brings the curtain to where the cover is lost
        bool liftedFirst;                      // the report comes after a lift
        std::optional<Result> result;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"after the raise", raised, false, Result::raised, {"up", "coverLost", "down"}},
        {"while the raise verifies",
         [](Fixture& f) {
             f.raise();
             f.main.runUntilIdle();
             // At 160 ms the cover is up but the second sample is still to come. The loss is then
             // told through the raise's result, and coverLost is not reported as well.
             f.main.advance(160ms);
         },
         false, Result::verificationFailed, {"up", "down"}},
        {"an away cover",
         [](Fixture& f) {
             f.curtain.setStyle(PrivacyCurtainStyle::away);
             f.raise();
         },
         false, Result::raised, {"up", "coverLost", "down"}},
        {"after a lift", raised, true, Result::raised, {"up", "down"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        row.before(f);
        ASSERT_EQ(f.curtain.phase(), Phase::up);
        EXPECT_EQ(f.desktop.keptOnTop, f.curtain.windowIDs());
        // Copied because stopping the watch clears onLost, and the row that lifts first still has
        // to deliver its late report, which must change nothing.
        const auto lost = f.desktop.onLost;
        ASSERT_TRUE(lost);
        if (row.liftedFirst) f.curtain.lift();
        lost();
        f.settle();
        EXPECT_EQ(f.result, row.result);
        EXPECT_EQ(f.events, row.events);
        EXPECT_EQ(f.curtain.phase(), Phase::down);
        EXPECT_TRUE(f.desktop.made[0]->closed);
        EXPECT_TRUE(f.desktop.keptOnTop.empty());
    }
}

TEST(PrivacyCurtainControllerTest, EscapeGesture) {
    {
        Fixture f;
        f.raise();
        f.settle();
        f.press(10.0);
        f.press(10.5);
        // Neither a key repeat nor an injected press counts; if either did, the curtain would
        // already be down here. The press at 11.9 is the third real one, 1.9 s after the first at
        // 10.0.
        f.press(10.6, true);
        f.press(10.7, false, true);
        EXPECT_EQ(f.curtain.phase(), Phase::up);
        f.press(11.9);
        EXPECT_EQ(f.curtain.phase(), Phase::down);
        EXPECT_EQ(f.events, (std::vector<std::string>{"up", "localLift", "down"}));
        EXPECT_FALSE(f.desktop.onKey) << "the key monitor stays installed";
    }
    {
        Fixture f;
        f.raise();
        f.settle();
        f.curtain.escapeLiftEnabled = false;
        // Three quick presses that would otherwise lift; press also checks that the monitor is
        // still installed.
        for (double t : {1.0, 1.1, 1.2}) f.press(t);
        EXPECT_EQ(f.curtain.phase(), Phase::up);
    }
}

TEST(PrivacyCurtainControllerTest, ScreenChanges) {
    {  // Unclaimed: a sharing curtain lifts.
        Fixture f;
        f.raise();
        f.settle();
        f.desktop.onChange();
        EXPECT_EQ(f.curtain.phase(), Phase::down);
        EXPECT_EQ(f.phases, (std::vector<Phase>{Phase::up, Phase::down}));
    }
    {  // Claimed after preparing: the windows only grow until the screens settle.
        Fixture f;
        f.raise();
        f.settle();
        f.curtain.ownsScreenChange = [] { return true; };
        const auto envelope = *CurtainDisplayCoverage::envelope({Rect(0, 0, 1920, 1080)}, {1920, 1080}, {1280, 1024});
        f.curtain.prepareForDisplayChange(envelope);
        EXPECT_EQ(f.desktop.made[0]->frame, envelope);
        // The screen list already gives 1280x1024, but neither the change notice nor a refit may
        // shrink the cover while settled is false. The first refit after that fits it and ends the
        // coverage.
        f.desktop.settled = false;
        f.desktop.screens = {Rect(0, 0, 1280, 1024)};
        f.desktop.onChange();
        EXPECT_EQ(f.curtain.phase(), Phase::up);
        EXPECT_EQ(f.desktop.made[0]->frame, envelope);
        f.curtain.refitToScreens();
        EXPECT_EQ(f.desktop.made[0]->frame, envelope) << "shrunk before the screens settled";
        f.desktop.settled = true;
        f.curtain.refitToScreens();
        EXPECT_EQ(f.desktop.made[0]->frame, Rect(0, 0, 1280, 1024));
        EXPECT_FALSE(f.curtain.changeCoverage());
        EXPECT_EQ(f.phases, std::vector<Phase>{Phase::up});
    }
    {  // An away cover is rebuilt for the new screens and reports up again.
        Fixture f;
        f.curtain.setStyle(PrivacyCurtainStyle::away);
        f.raise();
        EXPECT_EQ(f.result, Result::raised);
        int changed = 0;
        f.curtain.onScreensChanged = [&] { ++changed; };
        f.desktop.screens = {Rect(0, 0, 1920, 1080), Rect(1920, 0, 1280, 1024)};
        f.desktop.onChange();
        EXPECT_EQ(f.curtain.phase(), Phase::up);
        EXPECT_EQ(f.curtain.windows().size(), 2u);
        EXPECT_TRUE(f.desktop.made[0]->closed);
        // Index 0 is the old cover, so 1 and 2 are the new ones, and this is the second of them.
        // It is opaque without the clock having moved.
        EXPECT_EQ(f.desktop.made[2]->alpha, 1);
        EXPECT_EQ(f.desktop.keptOnTop, f.curtain.windowIDs()) << "the new covers are not kept on top";
        EXPECT_EQ(f.phases, (std::vector<Phase>{Phase::up, Phase::up}));
        EXPECT_EQ(changed, 1);
    }
    {  // More screens than windows lifts a sharing curtain.
        Fixture f;
        f.raise();
        f.settle();
        // One window cannot cover two screens, and a refit of a sharing curtain lifts it rather
        // than leave a screen bare.
        f.desktop.screens.push_back(Rect(1920, 0, 1280, 1024));
        f.curtain.refitToScreens();
        EXPECT_EQ(f.curtain.phase(), Phase::down);
    }
}

}  // namespace
}  // namespace morlane
