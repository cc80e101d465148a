// The session's capture trouble, load, privacy curtain, away cover and capture-scope choice, on a
// manual executor and clock with a stand-in curtain, away mode and capture.

#include <gtest/gtest.h>

#include <unistd.h>

#include "Foundation/ManualExecutor.hpp"
#include "ModelTestSupport.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "RemoteHost/Capture/CaptureError.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using Phase = HostCurtain::Phase;
using Result = HostCurtain::RaiseResult;
using EventKind = HostEventLog::Kind;

// The curtain controller as the model sees it: raises wait until the test finishes them.
class TableCurtain final : public HostCurtain {
public:
    Phase phase() const override { return current; }
    // Drops a waiting raise without calling its done. The phase is set before the callback, so the
    // model reads the new value from inside it, and a second lift is silent because the curtain is
    // already down.
    void lift() override {
        pending = nullptr;
        if (current == Phase::down) return;
        current = Phase::down;
        if (onPhaseChange) onPhaseChange(Phase::down);
    }
    // Ignores the hooks and both durations and stays in raising until finish() or lift(). A raise
    // started while another waits replaces the older callback.
    void raise(PrivacyCurtainController::CaptureHooks, std::chrono::nanoseconds, std::chrono::nanoseconds,
               std::function<void(RaiseResult)> done) override {
        raises += 1;
        current = Phase::raising;
        pending = std::move(done);
    }
    // A curtain that is still raising already names its windows; only one that is down has none.
    std::set<std::uint32_t> windowIDs() const override {
        return current == Phase::down ? std::set<std::uint32_t>{} : windows;
    }
    bool escapeAvailable() override { return escape; }
    // Ends the running raise as the controller would.
    void finish(Result result) {
        // Without a running raise the test fails here, and the empty function is not called.
        ASSERT_TRUE(pending);
        // Emptied before done runs, because done may lead the model to raise again; clearing it
        // afterwards would wipe the new callback.
        auto done = std::exchange(pending, nullptr);
        // A raise that worked announces its phase before done is called. One that failed goes back
        // to down with no phase callback, so the model learns of it from the result alone.
        current = result == Result::raised ? Phase::up : Phase::down;
        if (result == Result::raised && onPhaseChange) onPhaseChange(Phase::up);
        done(result);
    }

    Phase current = Phase::down;
    std::set<std::uint32_t> windows{11, 12};
    bool escape = true;
    int raises = 0;
    std::function<void(RaiseResult)> pending;
};

// Setting a field tells the model nothing, so a test follows it with a call such as
// awayStateChanged() or a lock event.
class SettableAway final : public HostAwayMode {
public:
    Phase phase() const override { return current; }
    bool coverKept() const override { return kept; }
    bool lockRequested() const override { return requested; }
    Phase current = Phase::off;
    bool kept = false;
    bool requested = false;
};

class CoverReporter final : public HostWatchdogReporter {
public:
    void persist() override {}
    void scheduleHeartbeat() override {}
    HostLaunchAssessment assessment() const override { return launch; }
    void resetCrashLoop(double) override {}
    void markCleanExit() override {}
    void setCurtainUp(bool) override {}
    bool setAwayCoverUp(bool) override { return saves; }
    std::optional<double> launchedAt() const override { return launched; }
    std::function<bool(double)> hangHandler() override { return [](double) { return false; }; }
    // Returned as it is at each call. Tests fill it through the adjust hook of CoverSession, so
    // that it is in place before the model is built.
    HostLaunchAssessment launch;
    std::optional<double> launched;
    bool saves = true;
};

// Readings that do not move, so the load tests do not depend on the machine they run on. The
// thermal value of 1 is what the load test looks for in the capture message.
class FixedVitals final : public MacVitalsSources {
public:
    void start() override {}
    void stop() override {}
    std::int64_t powerGeneration() const override { return 0; }
    MacMemoryPressure memoryPressure() override { return MacMemoryPressure::normal; }
    std::optional<CPUTicks> cpuTicks() override { return CPUTicks{}; }
    double ownCPUSeconds() override { return 0; }
    long activeProcessors() override { return 2; }
    std::optional<MacPowerReading> readPower() override { return std::nullopt; }
    std::optional<std::int64_t> batteryWarning() override { return std::nullopt; }
    std::int64_t thermal() override { return 1; }
    bool lowPowerMode() override { return false; }
};

// A paired, sharing model with the stand-ins above; connect() brings a phone in.
struct CoverSession : ModelHarness {
    // The model gets the same three objects, so a test can steer them and read their counters
    // after the build.
    std::shared_ptr<TableCurtain> curtain = std::make_shared<TableCurtain>();
    std::shared_ptr<SettableAway> away = std::make_shared<SettableAway>();
    std::shared_ptr<CoverReporter> reporter = std::make_shared<CoverReporter>();
    // Kept apart from the main executor, so a test can stop between the moment content is listed
    // and the moment the result is applied.
    ManualExecutor scopeQueue;
    ShareableContent content;
    // Each exclusion request with its window set and its answer callback. Nothing answers by
    // itself: the exclusion stays open until the test calls second.
    std::vector<std::pair<std::set<std::uint32_t>, std::function<void(bool)>>> exclusions;
    std::vector<std::pair<std::string, Json>> reports;

    explicit CoverSession(const std::function<void(HostModelServices&)>& adjust = {}) {
        // Stored before the build. With control allowed from the start, a later false from
        // allowControl() has to come from the capture scope.
        defaults.set("allowControl", true);
        h.storePaired();
        auto s = services.make();
        s.curtain = curtain;
        s.away = away;
        s.watchdog = reporter;
        s.captureExclusion = [this](std::set<std::uint32_t> windows, std::function<void(bool)> done) {
            exclusions.emplace_back(std::move(windows), std::move(done));
        };
        s.scopeQueue = &scopeQueue;
        s.ownPid = getpid();
        // Reads the member at call time, so a test changes what is shared just by editing content.
        // The lambda holds this, so the session must stay where it was built.
        s.session.content = [this] { return content; };
        // Runs after the services above are set and before the build, so a test can replace any of
        // them or prepare what the model finds at launch.
        if (adjust) adjust(s);
        build(std::move(s));
        m().onSessionReport = [this](std::string_view kind, const Json& fields) { reports.emplace_back(kind, fields); };
        listDisplays();
    }
    // The phone leaves; the next session comes in as the first did.
    void reconnect() {
        // The model must be idle again before the next session starts. The curtain and away
        // objects are kept, so counters such as raises run on across both sessions.
        h.c().peerDisconnected();
        h.run();
        ASSERT_EQ(m().sessionState(), RemoteHostModel::SessionState::idle);
        connect();
    }
    // Registration, route message, session and media come in this order, and the executor then
    // runs until the model shows a picture. A failed ASSERT returns only from this helper; the
    // calling test goes on with the failure recorded.
    void connect() {
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession({});
        h.connectMedia(side);
        h.run();
        ASSERT_TRUE(h.c().connected());
        ASSERT_EQ(m().sessionState(), RemoteHostModel::SessionState::picture);
    }
    // Filters the whole packet list at each call, so comparing sizes before and after a step shows
    // how many messages the step sent.
    std::vector<RemoteAction> captureMessages() {
        std::vector<RemoteAction> out;
        for (const auto& packet : h.media().packets())
            if (packet.action.action == "capture") out.push_back(packet.action);
        return out;
    }
    // Sends a new message first, so the result shows the model's present state. A test that must
    // prove the model sent one unasked reads captureMessages().back() instead, since this call
    // would hide a missing message.
    RemoteAction lastCapture() {
        m().sendCaptureHealth(std::nullopt, std::nullopt);
        return captureMessages().back();
    }
    std::vector<std::string> events(EventKind kind) {
        std::vector<std::string> out;
        for (const auto& e : m().events().entries())
            if (e.kind == kind) out.push_back(e.message);
        return out;
    }
    // Compares the whole text, so a line with a variable ending needs a prefix check on events()
    // instead.
    bool hasEvent(EventKind kind, const std::string& text) {
        const auto all = events(kind);
        return std::find(all.begin(), all.end(), text) != all.end();
    }
};

// ---- the away cover and the picture ----

TEST(RemoteHostModelCover, ThePictureIsClearOnlyAfterTheCurrentAttemptExcludedExactlyTheCurrentWindows) {
    CoverSession t;
    t.connect();
    EXPECT_TRUE(t.m().awayPictureClear()) << "no cover wanted";
    t.away->current = HostAwayMode::Phase::armedCovered;
    t.m().awayStateChanged();  // the run record takes the cover, so it is committed and raised
    ASSERT_EQ(t.curtain->raises, 1);
    EXPECT_FALSE(t.m().awayPictureClear()) << "wanted, nothing excluded yet";
    t.curtain->finish(Result::raised);
    t.h.run();
    ASSERT_EQ(t.exclusions.size(), 1u);
    EXPECT_EQ(t.exclusions[0].first, (std::set<std::uint32_t>{11, 12}));
    EXPECT_FALSE(t.m().awayPictureClear()) << "the exclusion has not answered";

    // An answer for a window set that is no longer the curtain's is discarded.
    t.curtain->windows = {11, 13};
    t.exclusions[0].second(true);
    EXPECT_FALSE(t.m().awayPictureClear());

    t.curtain->onScreensChanged();  // excludes the current windows again
    t.h.run();
    ASSERT_EQ(t.exclusions.size(), 2u);
    // This answer is for {11, 13}, the set the curtain holds now, so the receipt matches and the
    // picture becomes clear.
    t.exclusions[1].second(true);
    EXPECT_TRUE(t.m().awayPictureClear());
    t.m().captureHealthChanged(true);
    // In these messages x is 1.0 with healthy capture and a clear picture, and 0.0 once the
    // attempt has ended, as checked at the end of this test.
    EXPECT_EQ(t.lastCapture().x, 1.0);

    // No callback tells the model of this change, so the check must compare the receipt with the
    // curtain's windows at the moment it is asked.
    t.curtain->windows = {11};
    EXPECT_FALSE(t.m().awayPictureClear()) << "the receipt names other windows";
    // The windows match the receipt again, so only the new attempt can make the next check fail.
    t.curtain->windows = {11, 13};
    t.m().stopCapture();  // a new capture attempt
    EXPECT_FALSE(t.m().awayPictureClear()) << "the receipt belongs to the old attempt";
    EXPECT_EQ(t.lastCapture().x, 0.0);
}

TEST(RemoteHostModelCover, AnExclusionLostUnderTheCoverStopsInputAndExcludesAgain) {
    CoverSession t;
    t.connect();
    t.away->current = HostAwayMode::Phase::armedCovered;
    t.m().awayStateChanged();
    t.curtain->finish(Result::raised);
    t.h.run();
    t.exclusions.back().second(true);
    t.m().captureHealthChanged(true);
    ASSERT_TRUE(t.m().awayPictureClear());

    t.m().exclusionLost();
    EXPECT_FALSE(t.m().awayPictureClear());
    EXPECT_FALSE(t.m().captureHealthy());
    // Read without asking for a new message: the model itself must have told the phone.
    EXPECT_EQ(t.captureMessages().back().x, 0.0);
    // Counted after exclusionLost() and before the executor runs, because the repeated exclusion
    // is queued work and not part of that call.
    const auto before = t.exclusions.size();
    t.h.run();
    EXPECT_EQ(t.exclusions.size(), before + 1) << "the cover's windows are excluded again";
    EXPECT_EQ(t.curtain->current, Phase::up) << "the away cover stays";
}

TEST(RemoteHostModelCover, ACoverTheRunRecordCannotHoldIsRefused) {
    CoverSession t;
    // Set before the cover is wanted, so the very first attempt to record it fails and no raise is
    // started.
    t.reporter->saves = false;
    t.connect();
    t.away->current = HostAwayMode::Phase::armedCovered;
    t.m().awayStateChanged();
    EXPECT_TRUE(t.hasEvent(EventKind::curtain, "Away mode: Cover refused: recovery record could not be saved"));
    EXPECT_EQ(t.curtain->raises, 0);
    // With the record working again, a raise that still does not come shows that the refusal is
    // remembered and is not just a second failed write.
    t.reporter->saves = true;
    t.m().awayStateChanged();
    EXPECT_EQ(t.curtain->raises, 0) << "refused until the next launch";
}

// ---- the sharing curtain ----

TEST(RemoteHostModelCurtain, RaiseResultsGiveTheirWordsAndLines) {
    struct Case {
        Result result;
        PrivacyCurtainState word;
        // The exact event text. It is looked for among the curtain events when the raise worked
        // and among the errors when it did not.
        std::string line;
    };
    for (const auto& c : {Case{Result::raised, PrivacyCurtainState::up, "Curtain up on 2 display(s)"},
                          Case{Result::verificationFailed, PrivacyCurtainState::failed,
                               "Cover could not be prepared: verificationFailed"},
                          Case{Result::exclusionFailed, PrivacyCurtainState::failed,
                               "Cover could not be prepared: exclusionFailed"},
                          Case{Result::noScreens, PrivacyCurtainState::failed, "Cover could not be prepared: noScreens"}}) {
        SCOPED_TRACE(c.line);
        CoverSession t;
        t.connect();
        t.m().setPrivacyCurtain(true);
        EXPECT_EQ(t.curtain->raises, 0) << "never raised over capture that is not healthy";
        EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::pending);
        // Healthy capture alone releases the waiting request; no tick is needed to start the
        // raise.
        t.m().captureHealthChanged(true);
        ASSERT_EQ(t.curtain->raises, 1);
        t.curtain->finish(c.result);
        EXPECT_EQ(t.m().curtainState(), c.word);
        EXPECT_EQ(t.lastCapture().curtain, std::string(rawValue(c.word)));
        const auto kind = c.result == Result::raised ? EventKind::curtain : EventKind::error;
        EXPECT_TRUE(t.hasEvent(kind, c.line));
        // A tick must not start another raise: in the first row the curtain is already up, and in
        // the others the failure has to hold.
        t.m().lifecycleTick();
        EXPECT_EQ(t.curtain->raises, 1) << "a failed raise is not tried again";
    }
}

TEST(RemoteHostModelCurtain, TheWordFollowsScopeEscapeAndALocalLift) {
    {
        SCOPED_TRACE("an application shared");
        CoverSession t;
        t.connect();
        t.m().setPrivacyCurtain(true);
        // The curtain stays requested, but with a single application shared the word is off rather
        // than pending, even once capture is healthy.
        t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::application);
        t.m().captureHealthChanged(true);
        EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::off);
        EXPECT_EQ(t.curtain->raises, 0);
    }
    {
        SCOPED_TRACE("no Escape watch");
        CoverSession t;
        // Set before the request. Without a working Escape watch nobody at the computer could lift
        // the curtain that way, so the model reports unavailable and raises nothing.
        t.curtain->escape = false;
        t.connect();
        t.m().setPrivacyCurtain(true);
        t.m().captureHealthChanged(true);
        EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::unavailable);
        EXPECT_EQ(t.curtain->raises, 0);
    }
    {
        SCOPED_TRACE("lifted at the machine");
        CoverSession t;
        t.connect();
        t.m().setPrivacyCurtain(true);
        t.m().captureHealthChanged(true);
        t.curtain->finish(Result::raised);
        // The reason comes before the drop: when lift() reports the phase change, the model
        // already knows that someone at the computer asked for it and keeps the word
        // liftedLocally.
        t.curtain->onLocalLift();
        t.curtain->lift();
        EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::liftedLocally);
        // Taken from the messages already sent, so the phone must have been told without a request
        // from the test.
        EXPECT_EQ(t.captureMessages().back().curtain, std::string("liftedLocally"));
        EXPECT_TRUE(t.hasEvent(EventKind::curtain, "Lifted at the computer with Esc ×3"));
        t.m().lifecycleTick();
        EXPECT_EQ(t.curtain->raises, 1) << "not raised again in this session";
    }
}

// A lift at the computer and a cover that could not stay on top hold for their session only:
// the next session covers the screen again.
TEST(RemoteHostModelCurtain, ALiftOrAFailedCoverLastsOneSession) {
    // Both causes block a new raise within their session and differ only in the word shown, so one
    // body covers them.
    for (const bool lifted : {true, false}) {
        SCOPED_TRACE(lifted ? "lifted at the machine" : "the cover could not stay on top");
        CoverSession t;
        t.connect();
        t.m().setPrivacyCurtain(true);
        t.m().captureHealthChanged(true);
        t.curtain->finish(Result::raised);
        lifted ? t.curtain->onLocalLift() : t.curtain->onCoverLost();
        t.curtain->lift();
        ASSERT_EQ(t.m().curtainState(), lifted ? PrivacyCurtainState::liftedLocally : PrivacyCurtainState::failed);

        // The curtain is not requested again, so the request must outlive the session while the
        // block on raising does not.
        t.reconnect();
        t.m().captureHealthChanged(true);
        // One raise for each session: the first gave 1, and healthy capture in the second brings
        // the count to 2.
        EXPECT_EQ(t.curtain->raises, 2) << "raised again for the new session";
        t.curtain->finish(Result::raised);
        EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::up);
        EXPECT_EQ(t.lastCapture().curtain, std::string("up"));
    }
}

TEST(RemoteHostModelCurtain, ACoverThatCannotStayOnTopIsNotRaisedAgain) {
    CoverSession t;
    t.connect();
    t.m().setPrivacyCurtain(true);
    t.m().captureHealthChanged(true);
    t.curtain->finish(Result::raised);
    t.curtain->onCoverLost();
    // Takes the curtain down after the loss was reported; the word must stay failed and not turn
    // to off because the phase is down.
    t.curtain->lift();
    EXPECT_EQ(t.m().curtainState(), PrivacyCurtainState::failed);
    t.m().lifecycleTick();
    EXPECT_EQ(t.curtain->raises, 1);
}

TEST(RemoteHostModelCurtain, AnExclusionLostUnderTheSharingCurtainTakesItDown) {
    CoverSession t;
    t.connect();
    t.m().setPrivacyCurtain(true);
    t.m().captureHealthChanged(true);
    t.curtain->finish(Result::raised);
    ASSERT_EQ(t.m().curtainState(), PrivacyCurtainState::up);
    t.m().exclusionLost();
    // The away cover stays up when its exclusion is lost, but the sharing curtain comes down and
    // is raised anew. TableCurtain leaves that second raise unfinished, in raising, so the check
    // is for not up rather than for down.
    EXPECT_NE(t.curtain->current, Phase::up);
    EXPECT_EQ(t.curtain->raises, 2) << "the reconciliation raises it again over healthy capture";
}

// ---- lock warnings and the recovery notice ----

TEST(RemoteHostModelCurtain, LockWarnings) {
    // One lock of the screen: idle seconds and screen saver before it, whether away mode asked for
    // it, and the away phase at that time. An empty warning means the lock is no surprise.
    struct Case {
        const char* name;
        double idle;
        bool screenSaver;
        bool byAway;
        HostAwayMode::Phase away;
        std::optional<RemoteHostModel::LockWarningKind> warning;
    };
    using W = RemoteHostModel::LockWarningKind;
    using A = HostAwayMode::Phase;
    // The idle limit includes 30 s: 29 s gives no warning and 30 s does. A screen saver warns even
    // at 0 s idle. In the last row both 300 s idle and the screen saver would warn, but a lock
    // that away mode asked for outweighs them.
    for (const auto& c : {Case{"29 s idle", 29, false, false, A::off, std::nullopt},
                          Case{"30 s idle", 30, false, false, A::off, W::lockedWhileSharing},
                          Case{"screen saver", 0, true, false, A::off, W::screenSaverLocked},
                          Case{"screen saver, away armed", 0, true, false, A::armedPresent, W::screenSaverLocked},
                          Case{"asked for by away mode", 300, true, true, A::armedPresent, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        CoverSession t;
        ASSERT_TRUE(t.m().wantsSharing());
        t.desktop->idle = c.idle;
        t.away->current = c.away;
        // Has to come before the lock is noted, because the model learns of the screen saver only
        // through this handler.
        if (c.screenSaver) t.desktop->handlers.screenSaverStarted();
        t.m().noteUnexpectedLock(c.byAway);
        ASSERT_EQ(t.m().lockWarning().has_value(), c.warning.has_value());
        if (!c.warning) continue;
        EXPECT_EQ(t.m().lockWarning()->kind, *c.warning);
        // The warning carries the away phase along, so the two screen saver rows share a kind but
        // differ here.
        EXPECT_EQ(t.m().lockWarning()->awayArmed, c.away == A::armedPresent);
    }
    // The same decision reached through the desktop's own lock handler. The screen saver no longer
    // counts once stopped, and 100 s idle is past the 30 s limit, so the idle rule gives the
    // warning.
    CoverSession t;
    t.desktop->idle = 100;
    t.desktop->handlers.screenSaverStarted();
    t.desktop->handlers.screenSaverStopped();
    t.desktop->handlers.screenLocked();
    ASSERT_TRUE(t.m().lockWarning());
    EXPECT_EQ(t.m().lockWarning()->kind, W::lockedWhileSharing) << "the screen saver stopped before the lock";
    EXPECT_TRUE(t.hasEvent(EventKind::availability, "This computer locked while sharing without anyone choosing to lock it"));

    // The lock away mode itself asked for is no surprise.
    CoverSession own;
    own.desktop->idle = 100;
    // The 100 s idle would give a warning as in the case above, so its absence comes from the away
    // state set here and on the next line.
    own.away->current = HostAwayMode::Phase::locking;
    own.away->requested = true;
    own.desktop->handlers.screenLocked();
    EXPECT_FALSE(own.m().lockWarning());
}

// The first session after a recovery hears of it; the next one, in the same hour, does not.
TEST(RemoteHostModelCurtain, OneSessionHearsOfTheRecovery) {
    CoverSession t([](HostModelServices& s) {
        // The hook sees only the interface type. The cast is not checked at run time and holds
        // because the constructor put a CoverReporter there.
        std::static_pointer_cast<CoverReporter>(s.watchdog)->launch.recoveredFromUnexpectedExit = true;
    });
    // Launch time is now, so the hour cannot run out during the test and only the change of
    // session can end the notice.
    t.reporter->launched = t.h.main.clock().uptimeSeconds();
    t.connect();
    EXPECT_EQ(t.lastCapture().hostEvent, std::optional<std::string>("recovered"));
    t.reconnect();
    EXPECT_EQ(t.lastCapture().hostEvent, std::nullopt);
}

TEST(RemoteHostModelCurtain, RecoveredOnlyWithinTheFirstHour) {
    // The hour ends exactly at its last second: at 3599 s the message still says recovered, at
    // 3600 s it no longer does.
    for (const double since : {3599.0, 3600.0}) {
        SCOPED_TRACE(since);
        CoverSession t([](HostModelServices& s) {
            auto reporter = std::static_pointer_cast<CoverReporter>(s.watchdog);
            reporter->launch.recoveredFromUnexpectedExit = true;
        });
        t.reporter->launched = t.h.main.clock().uptimeSeconds();
        t.connect();
        // The clock moves after the session has connected, so one running session is asked at the
        // given age.
        t.h.main.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(since)));
        const auto message = t.lastCapture();
        EXPECT_EQ(message.hostEvent, since < 3600 ? std::optional<std::string>("recovered") : std::nullopt);
    }
}

// ---- capture failures ----

TEST(RemoteHostModelCapture, FailuresByKind) {
    using K = CaptureError::Kind;
    struct Case {
        const char* name;
        K kind;
        CaptureScopeFrame::Kind scope;
        bool screenGranted;
        std::optional<std::string> detail;
        // Only the beginning of the line, since the messages for a system stop go on after the
        // bracket with text that is not compared.
        std::optional<std::string> errorLine;
        bool approvalPending;
        // Whether sharing is kept from starting by itself after this failure.
        bool suppressed;
    };
    const std::string gone = "Shared content is unavailable. Choose it again on this computer; sharing has stopped.";
    // The kind alone does not decide. A missing target asks for a new choice when a window was
    // shared, but counts as an ordinary failure when the display was. Stops by the system wait for
    // approval and leave auto start alone, while ordinary failures hold it back. With the screen
    // permission gone, neither happens.
    for (const auto& c : {
             Case{"window gone", K::targetUnavailable, CaptureScopeFrame::Kind::window, true, gone, std::nullopt, false, false},
             Case{"display target error", K::targetUnavailable, CaptureScopeFrame::Kind::display, true,
                  "Screen sharing stopped unexpectedly. Try again.", "Capture stopped unexpectedly", false, true},
             Case{"stream stopped confirming", K::notCapturing, CaptureScopeFrame::Kind::display, true, std::nullopt,
                  "Capture stopped by the system (", true, false},
             Case{"display server gone", K::serverGone, CaptureScopeFrame::Kind::display, true, std::nullopt,
                  "Capture stopped by the system (", true, false},
             Case{"failed, granted", K::streamFailed, CaptureScopeFrame::Kind::display, true,
                  "Screen sharing stopped unexpectedly. Try again.", "Capture stopped unexpectedly", false, true},
             Case{"failed, no longer granted", K::streamFailed, CaptureScopeFrame::Kind::display, false, std::nullopt,
                  std::nullopt, false, false},
         }) {
        SCOPED_TRACE(c.name);
        CoverSession t;
        t.connect();
        t.m().setCaptureScopeKind(c.scope);
        // Changed after connecting, so the model has to look at the permission again when the
        // failure arrives.
        t.probes->screen = c.screenGranted;
        t.m().captureFailed(CaptureError(c.kind, "test"));
        EXPECT_EQ(t.m().detail(), c.detail);
        const auto errors = t.events(EventKind::error);
        // A row without an error line leaves the error log unchecked; it does not claim that the
        // log is empty.
        if (c.errorLine) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back().rfind(*c.errorLine, 0), 0u) << errors.back();
        }
        EXPECT_EQ(t.m().captureApproval().pendingSince.has_value(), c.approvalPending);
        EXPECT_EQ(t.m().autoStart().suppressed, c.suppressed);
        // Losing a shared window or application ends the wish to share until someone chooses
        // again, so the model does not fall back to the whole display.
        if (c.scope != CaptureScopeFrame::Kind::display) {
            EXPECT_TRUE(t.m().captureScopeNeedsSelection());
            EXPECT_FALSE(t.m().wantsSharing());
        }
        if (!c.screenGranted) {
            EXPECT_EQ(t.m().displayRefreshStatus(), HostDisplayRefreshStatus::permissionDenied);
        }
    }
}

// ---- load and vitals ----

StreamStatsReport backlog() {
    StreamStatsReport r;
    r.role = "host";
    r.encodedFPS = 240;
    r.encoderSessionAgeS = 100;
    // The one value that differs from the quiet reports in the tests below, so it is what makes
    // the ladder step.
    r.encodeInFlightMax = 3;
    return r;
}

TEST(RemoteHostModelLoad, ALadderDecisionIsLoggedAndCarriedByTheNextCaptureMessage) {
    // Replaces the vitals source before the build, so the readings in the capture message are the
    // fixed ones.
    CoverSession t([](HostModelServices& s) { s.vitalsSources = [] { return std::make_shared<FixedVitals>(); }; });
    t.connect();
    t.m().beginLoadMonitor(nullptr);  // the fake session has no video sender of its own
    ASSERT_TRUE(t.m().loadMonitorRunning());

    // A report that switches no rung and changes no busy state sends nothing extra.
    const auto before = t.captureMessages().size();
    StreamStatsReport quiet;
    quiet.role = "host";
    quiet.encodedFPS = 240;
    quiet.encoderSessionAgeS = 100;
    t.m().observeLoad(quiet, false);
    EXPECT_EQ(t.captureMessages().size(), before);
    auto message = t.lastCapture();
    EXPECT_EQ(message.ladder, std::nullopt);
    EXPECT_EQ(message.busy, std::nullopt);
    ASSERT_TRUE(message.macVitals) << "vitals go out without any load decision";
    EXPECT_EQ(message.macVitals->thermal, 1);

    // Counted anew because lastCapture() above sent a message of its own; the earlier count would
    // be one short.
    const auto sent = t.captureMessages().size();
    t.m().observeLoad(backlog(), false);
    const auto messages = t.captureMessages();
    ASSERT_EQ(messages.size(), sent + 1) << "a decision sends the message at once";
    // One backlog report is enough for the first step: rung 1, 30 fps, scale 1.0, with encoding as
    // the reason. The event line below repeats the same numbers.
    const LadderState stepped{1, 30, 1.0, "encoding"};
    EXPECT_EQ(messages.back().ladder, stepped);
    EXPECT_TRUE(t.hasEvent(EventKind::session, "Ladder rung 1: 30 fps × 1.0 (encoding)"));

    t.m().endLoadMonitor();
    message = t.lastCapture();
    EXPECT_EQ(message.ladder, std::nullopt);
    EXPECT_FALSE(message.macVitals);
    // The same report stepped the ladder above, so an empty state now shows that the monitor has
    // really ended.
    t.m().observeLoad(backlog(), false);
    EXPECT_EQ(t.m().ladderState(), std::nullopt) << "reports after the end change nothing";
}

// The phone's load comes with its heartbeats and counts for 2.5 s; a heartbeat without one
// clears it.
TEST(RemoteHostModelLoad, PhoneLoadCountsForTwoAndAHalfSeconds) {
    // The age runs from the last heartbeat to the load report, and steps tells whether the phone's
    // load still moves the ladder by then.
    struct Case {
        double age;
        bool clearedAfter;
        bool steps;
    };
    // The limit includes 2.5 s, and 2.6 s is too old. At 1.0 s the load would still count, but a
    // second heartbeat without one has cleared it.
    for (const auto& c : {Case{2.5, false, true}, Case{2.6, false, false}, Case{1.0, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.age << (c.clearedAfter ? " cleared" : ""));
        CoverSession t;
        t.connect();
        t.m().beginLoadMonitor(nullptr);
        RemoteAction beat;
        beat.action = "heartbeat";
        // Read from the model after connecting, so the heartbeat belongs to the running session.
        beat.epoch = t.m().inputEpoch();
        beat.phoneLoad = PhoneLoadFeedback{{}, {}, {}, 3, {}};
        t.m().receiveControl(beat);
        if (c.clearedAfter) {
            beat.phoneLoad.reset();
            t.m().receiveControl(beat);
        }
        t.h.main.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.age)));
        // These numbers leave the ladder alone in the test above, so a step here can come only
        // from the phone's load.
        StreamStatsReport quiet;
        quiet.role = "host";
        quiet.encodedFPS = 240;
        quiet.encoderSessionAgeS = 100;
        t.m().observeLoad(quiet, false);
        EXPECT_EQ(t.m().ladderState().has_value(), c.steps);
        if (c.steps) {
            EXPECT_EQ(t.m().ladderState()->reason, "phone");
        }
    }
}

TEST(RemoteHostModelLoad, TheDisplayWakesOnlyWhenAsleepUnlessForced) {
    // Declared before the session, whose service holds a reference to it, so it is destroyed after
    // the session.
    int wakes = 0;
    CoverSession t([&wakes](HostModelServices& s) { s.wakeDisplay = [&wakes] { wakes += 1; }; });
    t.m().wakeDisplayForRemoteSession(false);
    EXPECT_EQ(wakes, 0);
    t.m().wakeDisplayForRemoteSession(true);
    EXPECT_EQ(wakes, 1);
}

// ---- the capture scope ----

struct ScopeSession : CoverSession {
    // The parent process plays the application that owns the windows: it has a real process id and
    // launch date and differs from the test's own id, which the model was given as ownPid.
    int app = getppid();
    std::optional<double> appLaunch = processLaunchDate(getppid());
    ScopeSession() {
        // The base class has already built the model at this point. Filling content now still
        // works because the content service reads it at each call.
        HostDisplay shown = display(1, true);
        content.displays = {shown};
        content.windows = {ShareableWindow{71, app, appLaunch, "Notes", "Editor", 10, 10, 300, 200, true},
                           ShareableWindow{72, app, appLaunch, "Draft", "Editor", 10, 10, 300, 200, true}};
    }
    // A listing takes two steps: the content is read on scopeQueue and the result is applied on
    // the main executor. Both must run, in this order, before the options are up to date.
    std::vector<HostCaptureScopeOption> refresh() {
        m().refreshCaptureScopes();
        scopeQueue.runUntilIdle();
        h.run();
        return m().captureScopeOptions();
    }
    // Finds the id through the model's own options, so refresh() has to come first; a name that is
    // not listed gives an empty id.
    std::string idOf(const std::string& name) {
        for (const auto& option : m().captureScopeOptions())
            if (option.name == name) return option.id;
        return {};
    }
    // Finishes a listing or a selection check that is already queued, without starting a new one.
    void settle() {
        scopeQueue.runUntilIdle();
        h.run();
    }
};

TEST(RemoteHostModelScope, RefreshListsTheChoicesAndOnlyTheNewestApplies) {
    ScopeSession t;
    const auto options = t.refresh();
    // Four choices: the whole display, the one application and its two windows, which come last.
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0], (HostCaptureScopeOption{"display", "Entire display"}));
    EXPECT_EQ(options[2].name, "Window: Notes");

    // Three listings of different length tell which one was applied: four choices are the ones
    // kept, three would be this older refresh, and one is the newest, with just the display left.
    t.content.windows.pop_back();
    t.m().refreshCaptureScopes();
    t.scopeQueue.runUntilIdle();  // its answer waits for the main thread
    t.content.windows.clear();
    t.m().refreshCaptureScopes();  // a newer refresh started meanwhile
    t.h.run();
    EXPECT_EQ(t.m().captureScopeOptions().size(), 4u) << "the older listing is not applied";
    t.settle();
    EXPECT_EQ(t.m().captureScopeOptions().size(), 1u) << "only the newest listing counts";

    // No display at all counts as a failed listing and not as an empty one, so the earlier choices
    // stay and the message asks for a refresh.
    t.content.displays.clear();
    t.refresh();
    EXPECT_EQ(t.m().detail(), std::string("Couldn’t list shared content. Refresh and choose a live app or window."));
    EXPECT_EQ(t.m().captureScopeOptions().size(), 1u) << "a failed listing keeps the choices";
}

TEST(RemoteHostModelScope, Selections) {
    {
        SCOPED_TRACE("the whole display again ends the session");
        ScopeSession t;
        t.connect();
        const auto epoch = t.m().captureScopeEpoch();
        t.m().selectCaptureScope("display");
        t.h.run();
        EXPECT_EQ(t.m().detail(), std::string("Entire display selected. Share again when ready."));
        EXPECT_FALSE(t.h.c().connected());
        // Choosing the kind already in use still counts as a change: the epoch moves on and the
        // phone is dropped.
        EXPECT_NE(t.m().captureScopeEpoch(), epoch);
        EXPECT_EQ(t.m().captureScopeKind(), CaptureScopeFrame::Kind::display);
    }
    {
        SCOPED_TRACE("an id not listed");
        ScopeSession t;
        t.refresh();
        t.m().selectCaptureScope("nothing-like-it");
        EXPECT_EQ(t.m().detail(), std::string("That content is unavailable. Refresh and choose it again."));
        EXPECT_TRUE(t.m().captureScopeNeedsSelection());
        // An unknown id does not leave the whole display shared. The model turns to a view-only
        // window scope with no target and waits for a new choice.
        EXPECT_EQ(t.m().captureScopeKind(), CaptureScopeFrame::Kind::window);
        EXPECT_TRUE(t.m().captureScopeStatus().viewOnly);
    }
    {
        SCOPED_TRACE("a second choice before the first check applies only the second");
        ScopeSession t;
        t.refresh();
        t.m().selectCaptureScope(t.idOf("Window: Notes"));
        // Neither check has run yet, since scopeQueue is idle until settle(). The result of the
        // first must be ignored, so the target is window 72, Draft, and not 71.
        t.m().selectCaptureScope(t.idOf("Window: Draft"));
        t.settle();
        ASSERT_TRUE(t.m().captureScopeTarget());
        EXPECT_EQ(t.m().captureScopeTarget()->windowID, 72u);
        EXPECT_FALSE(t.m().captureScopeNeedsSelection());
        EXPECT_EQ(t.defaults.boolValue("captureScopeRequiresSelection"), true) << "a relaunch asks again";
        EXPECT_EQ(t.m().captureScopeKind(), CaptureScopeFrame::Kind::window);
        // CoverSession allowed control at the start, so the view-only choice must have taken it
        // away.
        EXPECT_FALSE(t.m().allowControl());
        EXPECT_EQ(t.m().detail(),
                  std::string("View-only content selected. Audio, control and transfers are off. Share again when ready."));
    }
    {
        SCOPED_TRACE("closed between listing and check");
        ScopeSession t;
        t.refresh();
        t.m().selectCaptureScope(t.idOf("Window: Notes"));
        // Removes Notes after it was chosen but before its check runs, so the check has to look at
        // the live content and not at the earlier listing.
        t.content.windows.erase(t.content.windows.begin());
        t.settle();
        EXPECT_FALSE(t.m().captureScopeTarget());
        EXPECT_EQ(t.m().detail(), std::string("That content closed or its app quit. Refresh and choose a live target."));
    }
    {
        SCOPED_TRACE("a refresh that no longer lists the target");
        ScopeSession t;
        t.refresh();
        t.m().selectCaptureScope(t.idOf("Window: Notes"));
        t.settle();
        ASSERT_TRUE(t.m().captureScopeTarget());
        // Here the check has already passed and the target is set; it is the next refresh that
        // finds the window missing and gives the target up.
        t.content.windows.erase(t.content.windows.begin());
        t.refresh();
        EXPECT_FALSE(t.m().captureScopeTarget());
        EXPECT_TRUE(t.m().captureScopeNeedsSelection());
        EXPECT_EQ(t.m().detail(),
                  std::string("Shared content is unavailable. Choose it again on this computer; sharing has stopped."));
    }
}

TEST(RemoteHostModelScope, AViewOnlySessionDropsClipboardAndFilesAndOffersNoPointer) {
    ScopeSession t;
    t.connect();
    // Set directly on the running session, so the message and the refusals can be read while the
    // phone is still connected.
    t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::window);
    const auto message = t.lastCapture();
    EXPECT_EQ(message.pointerLocatorSupported, false);
    ASSERT_TRUE(message.captureScope);
    EXPECT_TRUE(message.captureScope->viewOnly);
    // The refusal is a fixed word, compared exactly, so a change of wording in the model has to be
    // made here too.
    EXPECT_EQ(t.m().fileTransferRefusal(), std::string("viewOnlyScope"));
    EXPECT_FALSE(t.m().allowControl());
}

}  // namespace
}  // namespace morlane::testing
