/*
 * Drives the prewarm from application activation to session end against fake accessibility calls,
 * with time moved by hand. The fixture's hooks record each attribute write and keep one flag per
 * pid, so a later activation or revert sees what an earlier one left behind. Activations go
 * through the broker's queue and answer once the executor is advanced. Steps inside a test
 * therefore depend on their order: a process has to be asked before it can be found already asked
 * or be reverted.
 */
#include "RemoteHost/Focus/HostAXWebPrewarm.hpp"

#include <gtest/gtest.h>

#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using K = HostAXPrewarmOutcome::Kind;

// Members are initialised in declaration order, so executor and clock must stay above broker and
// activator, which are built from them. The classifier looks at the last folder name alone:
// "/opt/electron" is a web engine, "/usr/bin" is native.
struct PrewarmFixture : ::testing::Test {
    ManualExecutor executor;
    std::function<double()> clock = [this] { return executor.clock().uptimeSeconds(); };
    HostAXBroker broker{executor, executor, clock};
    HostAXWebActivator activator{[](const std::optional<std::filesystem::path>& folder) {
                                     return folder && folder->filename() == "electron" ? HostAppEngine::electron
                                                                                       : HostAppEngine::native;
                                 },
                                 clock};
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::vector<std::pair<HostAXWebAttribute, bool>> sets;
    std::map<std::int32_t, bool> enhancedOn;
    bool accessible = false;
    std::vector<std::int32_t> watched;

    void SetUp() override { Log::setSink(sink); }
    void TearDown() override { Log::setSink(nullptr); }

    // Returns a prewarm that points into the fixture, so variants made in one test share
    // activator, broker and flags.
    HostAXWebPrewarm prewarm() {
        HostAXWebPrewarm p;
        p.activator = &activator;
        p.broker = &broker;
        // Refusing the manual attribute forces the fallback to the enhanced one, and that write
        // alone changes the pid's flag.
        p.set = [this](HostAXWebAttribute a, bool on, std::int32_t pid, HostAXBudget&) {
            sets.emplace_back(a, on);
            if (a == HostAXWebAttribute::manual) return HostAXSetOutcome::unsupported;
            enhancedOn[pid] = on;
            return HostAXSetOutcome::applied;
        };
        // Ignores which attribute is read; a pid never written is inserted as false and reads as
        // off.
        p.isOn = [this](HostAXWebAttribute, std::int32_t pid, HostAXBudget&) {
            return enhancedOn[pid] ? HostAXFlagRead::on : HostAXFlagRead::off;
        };
        p.isAlive = [](const HostAXProcessKey&) { return true; };
        p.reportsFocus = [this](std::int32_t, HostAXBudget&) { return accessible; };
        p.watch = [this](std::int32_t pid) { watched.push_back(pid); };
        p.manualOnly = false;
        p.ownPid = 4242;
        return p;
    }
    // The second field stays 7.0, so two calls with the same pid and folder describe the same
    // process. The callback writes to a local, and advancing 1 s lets the queued work answer
    // before that local goes away.
    HostAXPrewarmOutcome activate(const HostAXWebPrewarm& p, std::int32_t pid, bool session = true,
                                  const char* folder = "/opt/electron") {
        std::optional<HostAXPrewarmOutcome> outcome;
        p.appActivated({pid, 7.0, std::filesystem::path(folder)}, session, [&](auto o) { outcome = o; });
        executor.advance(1s);
        EXPECT_TRUE(outcome);
        return outcome.value_or(HostAXPrewarmOutcome{});
    }
};

TEST_F(PrewarmFixture, ActivationOutcomes) {
    const auto p = prewarm();
    struct Case {
        const char* name;
        std::function<HostAXPrewarmOutcome()> run;
        HostAXPrewarmOutcome expected;
    } cases[] = {
        {"no session", [&] { return activate(p, 100, false); }, {K::noSession, std::nullopt}},
        {"pid 0", [&] { return activate(p, 0); }, {K::native, std::nullopt}},
        {"own process", [&] { return activate(p, 4242); }, {K::native, std::nullopt}},
        {"native application", [&] { return activate(p, 101, true, "/usr/bin"); }, {K::native, std::nullopt}},
        {"first activation: enhanced interface after manual is unsupported", [&] { return activate(p, 102); },
         {K::requested, HostAXWebActivation{HostAXWebAttribute::enhanced, HostAXSetOutcome::applied}}},
        {"next activation of that process", [&] { return activate(p, 102); }, {K::alreadyAsked, std::nullopt}},
    };
    // Cases run in table order, as the last needs pid 102 to have been asked by the one before.
    // Clearing the sink ties the log line to the current case.
    for (const auto& c : cases) {
        sink->clear();
        EXPECT_EQ(c.run(), c.expected) << c.name;
        EXPECT_TRUE(sink->contains("prewarm " + std::string(c.expected.name()))) << c.name;
    }

    auto untrusted = prewarm();
    untrusted.trusted = [] { return false; };
    EXPECT_EQ(activate(untrusted, 103).kind, K::notTrusted);
    // The session argument is true here, so noSession can come only from the sessionIsCurrent
    // hook.
    auto stale = prewarm();
    stale.sessionIsCurrent = [] { return false; };
    EXPECT_EQ(activate(stale, 103).kind, K::noSession);

    // Tap focus on: only the manual tree is asked for; an application that already reports
    // focus is left alone; its focus changes are watched either way.
    auto manual = prewarm();
    manual.manualOnly = true;
    // Drops the writes left by pid 102, so that the checks below see those of the manual-only
    // variant.
    sets.clear();
    accessible = true;
    EXPECT_EQ(activate(manual, 104).kind, K::alreadyAccessible);
    EXPECT_TRUE(sets.empty());
    accessible = false;
    EXPECT_EQ(activate(manual, 105),
              (HostAXPrewarmOutcome{K::requested, HostAXWebActivation{HostAXWebAttribute::manual, HostAXSetOutcome::unsupported}}));
    // A single entry shows that a refused manual request does not fall back to the enhanced
    // attribute in this mode.
    EXPECT_EQ(sets, (std::vector<std::pair<HostAXWebAttribute, bool>>{{HostAXWebAttribute::manual, true}}));
    // The list also proves that the earlier activations, made with manualOnly off, were not
    // watched.
    EXPECT_EQ(watched, (std::vector<std::int32_t>{104, 105}));
}

TEST_F(PrewarmFixture, BusyLaneAndTimeOut) {
    // Jobs on a queue of their own that the test does not run: the first job holds the lane for
    // longer than the prewarm's 0.25 s wait.
    ManualExecutor jobs(executor.sharedClock());
    HostAXBroker held(jobs, executor, clock);
    held.run<int>(
        5.0, 0, [](HostAXBudget&) -> std::optional<int> { return 1; }, [](std::optional<int>) {});
    auto p = prewarm();
    p.broker = &held;
    std::optional<HostAXPrewarmOutcome> outcome;
    p.appActivated({106, 7.0, std::filesystem::path("/opt/electron")}, true, [&](auto o) { outcome = o; });
    // Moves the clock shared with the jobs queue without running its jobs, so the wait ends while
    // the lane is still held.
    executor.advance(1s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, K::laneBusy);
    jobs.runUntilIdle();

    // The job starts but its budget runs out: timedOut.
    outcome.reset();
    auto slow = prewarm();
    // Uses up 300 ms from within the job, which now runs on the fixture's own free lane.
    slow.trusted = [this] {
        executor.clock().advance(300ms);
        return true;
    };
    outcome.reset();
    slow.appActivated({107, 7.0, std::filesystem::path("/opt/electron")}, true, [&](auto o) { outcome = o; });
    executor.advance(1s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, K::timedOut);
}

TEST_F(PrewarmFixture, ControlStartAndSessionEnd) {
    const auto p = prewarm();
    std::optional<HostAXPrewarmOutcome> outcome;
    // Without an application the answer arrives before the call returns; the executor is not
    // advanced.
    p.controlStarted(std::nullopt, [&](auto o) { outcome = o; });
    EXPECT_EQ(outcome, (HostAXPrewarmOutcome{K::native, std::nullopt}));
    EXPECT_FALSE(sink->contains("prewarm"));

    activate(p, 200);
    activate(p, 201);
    EXPECT_TRUE(enhancedOn[200] && enhancedOn[201]);
    struct Case {
        bool screenReader;
        bool current;
        std::string reason;
    } cases[] = {{true, true, "skippedScreenReader"}, {false, false, "skippedNewSession"}, {false, true, "reverted=2"}};
    for (const auto& c : cases) {
        std::optional<HostAXRevertResult> result;
        p.sessionEnded(c.screenReader, [&] { return c.current; }, [&](auto r) { result = r; });
        executor.advance(1s);
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->reason(), c.reason);
        EXPECT_TRUE(sink->contains("session-end revert " + c.reason)) << c.reason;
    }
    EXPECT_FALSE(enhancedOn[200] || enhancedOn[201]);
    // Reverted processes may be asked again in a later session.
    EXPECT_EQ(activate(p, 200).kind, K::requested);
}

}  // namespace
}  // namespace morlane
