/*
 * Checks how an application's web engine is recognised from the files beside its executable, and
 * how its accessibility attributes are switched on, retried and switched back. The engine tests
 * run on a real temporary folder tree and on the test's own process. The activator tests use
 * scripted answers and a clock moved by hand, so no application is asked. A request tries the
 * manual attribute first and may fall back to the enhanced one; enhanced attempts are remembered
 * by process key, and the revert works through that memory.
 */
#include "RemoteHost/Focus/HostAXWebActivator.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Foundation/Log.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

// The process id in the folder name keeps test processes running side by side apart. Two trees
// alive in one process would share the root, and the first destructor would delete the other's
// files.
struct TempTree {
    fs::path root = fs::temp_directory_path() / ("morlane-engines-" + std::to_string(::getpid()));
    TempTree() { fs::create_directories(root); }
    ~TempTree() { fs::remove_all(root); }
    fs::path make(const std::string& folder, std::initializer_list<std::string> files) {
        const fs::path dir = root / folder;
        fs::create_directories(dir);
        for (const auto& f : files) {
            // A listed file may sit in a subfolder, as resources/app.asar does; without its parent
            // folder the stream would fail to open and silently create nothing.
            fs::create_directories((dir / f).parent_path());
            std::ofstream(dir / f) << "x";
        }
        return dir;
    }
};

// An app.asar inside resources decides for Electron even when the Chromium files are there too.
// Chromium needs both a crashpad handler, under either name, and a .pak file of whatever name; one
// without the other stays native.
TEST(HostAppEngineTest, ClassifiesByTheExecutableFolder) {
    TempTree tree;
    struct Case {
        std::string folder;
        std::initializer_list<std::string> files;
        HostAppEngine expected;
    } cases[] = {
        {"electron", {"app", "resources/app.asar", "chrome_crashpad_handler", "resources.pak"}, HostAppEngine::electron},
        {"asar-only", {"resources/app.asar"}, HostAppEngine::electron},
        {"chromium", {"chromium", "chrome_crashpad_handler", "resources.pak"}, HostAppEngine::chromium},
        {"crashpad", {"browser", "crashpad_handler", "locales.pak"}, HostAppEngine::chromium},
        {"pak-no-handler", {"game", "data.pak"}, HostAppEngine::native},
        {"handler-no-pak", {"tool", "chrome_crashpad_handler"}, HostAppEngine::native},
        {"asar-elsewhere", {"app.asar", "resources/other.asar"}, HostAppEngine::native},
        {"plain", {"xterm"}, HostAppEngine::native},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyEngine(tree.make(c.folder, c.files)), c.expected) << c.folder;
    }
    EXPECT_EQ(classifyEngine(std::nullopt), HostAppEngine::native);
    // A folder that does not exist answers native like an absent one, without throwing.
    EXPECT_EQ(classifyEngine(tree.root / "missing"), HostAppEngine::native);
}

TEST(HostAppEngineTest, OwnProcessFolderAndLaunchDateAreRead) {
    const auto folder = executableFolder(::getpid());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::exists(*folder));
    const auto launched = processStartTime(::getpid());
    ASSERT_TRUE(launched);
    EXPECT_TRUE(HostAXWebActivator::isAlive({::getpid(), launched}));
    EXPECT_FALSE(HostAXWebActivator::isAlive({::getpid(), *launched - 10}));  // pid reused
    // Without a recorded launch time the pid alone decides, so a reused pid could not be told
    // apart here.
    EXPECT_TRUE(HostAXWebActivator::isAlive({::getpid(), std::nullopt}));
    EXPECT_FALSE(HostAXWebActivator::isAlive({0, std::nullopt}));
}

// The lambdas read the fixture's own members: tests move time by changing now, and classifications
// counts the calls that got past the engine cache.
struct ActivatorFixture : ::testing::Test {
    double now = 100;
    int classifications = 0;
    HostAXWebActivator activator{[this](const std::optional<fs::path>&) {
                                     ++classifications;
                                     return HostAppEngine::electron;
                                 },
                                 [this] { return now; }};
    std::vector<HostAXWebAttribute> sets;
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    void SetUp() override { Log::setSink(sink); }
    // The sink is global to the process, so it is taken out again before another test logs.
    void TearDown() override { Log::setSink(nullptr); }

    // Runs one request with scripted answers: manual and enhanced are what setting each attribute
    // returns, enhancedState is what reading the flag returns. Each attempted set lands in sets in
    // call order, so a test can see whether the fallback was reached.
    HostAXActivationAttempt ask(HostAXProcessKey key, HostAXSetOutcome manual, HostAXFlagRead enhancedState,
                                HostAXSetOutcome enhanced, bool manualOnly = false) {
        return activator.request(
            key, HostAppEngine::electron, manualOnly,
            [&](HostAXWebAttribute a) {
                sets.push_back(a);
                return a == HostAXWebAttribute::manual ? manual : enhanced;
            },
            [&](HostAXWebAttribute) { return enhancedState; });
    }
};

TEST_F(ActivatorFixture, EngineCacheKeyedByNormalisedFolderAndEmptiedWhenFull) {
    activator.engine(fs::path("/opt/app/"));
    activator.engine(fs::path("/opt/./app/"));
    EXPECT_EQ(classifications, 1);
    EXPECT_EQ(activator.engine(std::nullopt), HostAppEngine::native);
    EXPECT_EQ(classifications, 1);  // absent folder: not classified, not cached
    // With /opt/app these 127 folders make 128 entries, which still fit.
    for (int i = 0; i < 127; ++i) activator.engine(fs::path("/opt/a" + std::to_string(i)));
    EXPECT_EQ(classifications, 128);
    activator.engine(fs::path("/opt/app/"));  // still cached
    EXPECT_EQ(classifications, 128);
    activator.engine(fs::path("/opt/b"));  // the 129th empties the cache
    // /opt/b was classification 129 and is the only entry left after the emptying, so /opt/app has
    // to be classified again, giving 130.
    activator.engine(fs::path("/opt/app/"));
    EXPECT_EQ(classifications, 130);
}

TEST(HostAXWebActivationPolicyTest, OnceThenRetriesAfterFailures) {
    HostAXWebActivationPolicy policy;
    const HostAXProcessKey key{42, 1.0};
    // A native application is refused and leaves no trace that blocks the same key: the Chromium
    // claim at the same time 0 is admitted below.
    EXPECT_FALSE(policy.claim(key, HostAppEngine::native, 0));
    struct Step {
        double at;
        bool failBefore;
        bool admitted;
    } steps[] = {
        {0, false, true},    // first ask
        {10, false, false},  // done: never again
    };
    for (const auto& s : steps) EXPECT_EQ(policy.claim(key, HostAppEngine::chromium, s.at).has_value(), s.admitted);

    HostAXWebActivationPolicy retry;
    const HostAXProcessKey other{7, std::nullopt};
    ASSERT_TRUE(retry.claim(other, HostAppEngine::electron, 0));
    struct Retry {
        double at;
        bool admitted;
    } retries[] = {{4.9, false}, {5.0, true}, {9.9, false}, {10.0, true}, {20.0, false}};
    for (const auto& r : retries) {
        // Marked failed before each ask, so a refusal comes from the timing or the attempt count.
        // The wait of 5 s runs from the last admitted claim: 9.9 is only 4.9 after 5.0. At 20.0
        // the wait is long over, but three attempts are used up.
        retry.records[other].failed = true;
        EXPECT_EQ(retry.claim(other, HostAppEngine::electron, r.at).has_value(), r.admitted) << r.at;
    }
    EXPECT_EQ(retry.records[other].attempts, 3);
}

TEST(HostAXWebActivationPolicyTest, TableEmptiedAtThe65thProcess) {
    HostAXWebActivationPolicy policy;
    for (int pid = 1; pid <= 64; ++pid) ASSERT_TRUE(policy.claim({pid, std::nullopt}, HostAppEngine::electron, 0));
    EXPECT_EQ(policy.records.size(), 64u);
    ASSERT_TRUE(policy.claim({65, std::nullopt}, HostAppEngine::electron, 0));
    // The table is emptied before the new process is entered, so pid 65 remains as the one record.
    EXPECT_EQ(policy.records.size(), 1u);
    EXPECT_TRUE(policy.claim({1, std::nullopt}, HostAppEngine::electron, 0));  // forgotten: askable
}

TEST_F(ActivatorFixture, RequestOutcomes) {
    using A = HostAXWebAttribute;
    using S = HostAXSetOutcome;
    using R = HostAXFlagRead;
    struct Case {
        const char* name;
        S manual;
        R enhancedState;
        S enhanced;
        bool manualOnly;
        std::vector<A> expectedSets;
        HostAXActivationAttempt expected;
        bool remembered;
    } cases[] = {
        {"manual applied", S::applied, R::off, S::applied, false, {A::manual}, HostAXWebActivation{A::manual, S::applied}, false},
        {"fallback to enhanced", S::unsupported, R::off, S::applied, false, {A::manual, A::enhanced},
         HostAXWebActivation{A::enhanced, S::applied}, true},
        {"enhanced already on", S::unsupported, R::on, S::applied, false, {A::manual},
         HostAXWebActivation{A::manual, S::unsupported}, false},
        {"manual only", S::unsupported, R::off, S::applied, true, {A::manual}, HostAXWebActivation{A::manual, S::unsupported}, false},
        {"enhanced failed is remembered", S::unsupported, R::unknown, S::failed, false, {A::manual, A::enhanced},
         HostAXWebActivation{A::enhanced, S::failed}, true},
        {"no budget", S::notAttempted, R::off, S::applied, false, {A::manual}, HostAXNotSent{}, false},
        {"read not attempted", S::unsupported, R::notAttempted, S::applied, false, {A::manual}, HostAXNotSent{}, false},
    };
    int pid = 100;
    for (const auto& c : cases) {
        sets.clear();
        // A fresh pid for each case keeps the claim of one case from blocking the next.
        const HostAXProcessKey key{++pid, 5.0};
        EXPECT_EQ(ask(key, c.manual, c.enhancedState, c.enhanced, c.manualOnly), c.expected) << c.name;
        EXPECT_EQ(sets, c.expectedSets) << c.name;
        // Remembered means the enhanced attribute was attempted, even if that failed. When it was
        // already on, the activator did not set it, so a later revert must leave it alone.
        EXPECT_EQ(activator.enhancedByUs().count(key), c.remembered ? 1u : 0u) << c.name;
        // A request that was not sent leaves the process askable; every other one is not repeated.
        sets.clear();
        const auto again = ask(key, S::applied, R::off, S::applied);
        const bool notSent = std::holds_alternative<HostAXNotSent>(c.expected);
        EXPECT_EQ(std::holds_alternative<HostAXAlreadyAsked>(again), !notSent) << c.name;
    }
    EXPECT_TRUE(sink->contains("AX tree requested engine=electron attribute=AXEnhancedUserInterface outcome=applied"));
    EXPECT_TRUE(sink->contains("AX tree request not sent; process stays askable"));
}

TEST_F(ActivatorFixture, FailedRequestRetriedAfterFiveSeconds) {
    const HostAXProcessKey key{9, 1.0};
    // Manual only, so the failure stays with the manual attribute and the enhanced one is not
    // tried.
    ask(key, HostAXSetOutcome::failed, HostAXFlagRead::off, HostAXSetOutcome::failed, true);
    now += 4.9;
    EXPECT_TRUE(std::holds_alternative<HostAXAlreadyAsked>(ask(key, HostAXSetOutcome::failed, HostAXFlagRead::off,
                                                                HostAXSetOutcome::failed, true)));
    // Now 5 s after the failure at 100. The refused ask at 104.9 did not restart the wait.
    now += 0.1;
    EXPECT_EQ(ask(key, HostAXSetOutcome::applied, HostAXFlagRead::off, HostAXSetOutcome::failed, true),
              HostAXActivationAttempt(HostAXWebActivation{HostAXWebAttribute::manual, HostAXSetOutcome::applied}));
}

TEST_F(ActivatorFixture, RevertSwitchesOffKeepsUndecidedAndForgetsTheRest) {
    using S = HostAXSetOutcome;
    using R = HostAXFlagRead;
    struct Proc {
        std::int32_t pid;
        bool alive;
        R state;
        S off;
        bool reverted, kept;
    } procs[] = {
        {30, true, R::on, S::applied, true, false},  {10, true, R::on, S::applied, true, false},
        {20, false, R::on, S::applied, false, false}, {40, true, R::unknown, S::applied, false, true},
        {50, true, R::off, S::applied, false, false}, {60, true, R::on, S::failed, false, true},
        {70, true, R::on, S::unsupported, false, false},
    };
    // Manual unsupported with the enhanced flag off sends each process through the fallback, which
    // puts all seven into the activator's memory.
    for (const auto& p : procs) ask({p.pid, 1.0}, S::unsupported, R::off, S::applied);
    auto find = [&](const HostAXProcessKey& k) -> const Proc& {
        for (const auto& p : procs)
            if (p.pid == k.pid) return p;
        // A key that was not requested above fails the test instead of getting a made-up answer.
        throw std::logic_error("unknown key");
    };
    const auto reverted = activator.revertEnhanced([&](const HostAXProcessKey& k) { return find(k).alive; },
                                                   [&](const HostAXProcessKey& k) { return find(k).state; },
                                                   [&](const HostAXProcessKey& k) { return find(k).off; });
    // The result is in key order, not request order: 30 was asked before 10.
    EXPECT_EQ(reverted, (std::vector<HostAXProcessKey>{{10, 1.0}, {30, 1.0}}));
    const auto policy = activator.policySnapshot();
    for (const auto& p : procs) {
        EXPECT_EQ(activator.enhancedByUs().count({p.pid, 1.0}), p.kept ? 1u : 0u) << p.pid;
        // Kept are 40, whose flag could not be read, and 60, whose switching off failed; both can
        // be tried again by a later revert. The others lose their policy record too, including the
        // reverted ones, so a new request may ask them again.
        EXPECT_EQ(policy.records.count({p.pid, 1.0}), p.kept ? 1u : 0u) << p.pid;
    }
    EXPECT_TRUE(sink->contains("AX enhanced UI reverted=2 kept=2"));
    // Without clearing, the line logged by the first revert would satisfy the search below, which
    // checks that a revert with nothing remembered logs nothing.
    sink->clear();
    HostAXWebActivator empty{[](const std::optional<fs::path>&) { return HostAppEngine::native; }, [] { return 0.0; }};
    EXPECT_TRUE(empty.revertEnhanced([](auto&) { return true; }, [](auto&) { return R::on; },
                                     [](auto&) { return S::applied; })
                    .empty());
    EXPECT_FALSE(sink->contains("AX enhanced UI"));
}

}  // namespace
}  // namespace morlane
