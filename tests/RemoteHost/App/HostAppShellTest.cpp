// The application shell's pure decisions: its command line, the orderly quit and what opens at
// launch and on reopen.

#include <gtest/gtest.h>

#include "RemoteHost/App/HostAppOptions.hpp"
#include "RemoteHost/App/HostLaunchDecision.hpp"
#include "RemoteHost/App/HostTerminationLifecycle.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Table rows and a small rig pin down the shell's decisions without starting an application. The
// option rows go through parse(), which gives either options or an error text. For the quit,
// QuitRig hands the lifecycle three callbacks and counts their calls: a request first asks the
// prepare callback, then terminates at once or waits for the stored reply, and terminating leads
// back through willTerminate() to the cleanup. The launch and reopen rows compare the window
// chosen for a set of facts.
TEST(HostAppOptions, ParsesTheLaunchWordsAndRefusesWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        bool autostart = false, recovered = false, safeMode = false;
        std::string url = {};
        std::string ca = {};
    };
    // Fields a row leaves out keep their defaults, so a row expected to parse also states that its
    // unnamed switches stay false and its unnamed texts empty.
    const std::vector<Case> cases{
        {{}, true},
        {{"--autostart"}, true, true},
        {{"--morlane-recovered", "--morlane-safe-mode"}, true, false, true, true},
        {{"--service-url", "wss://127.0.0.1:9/signal", "--ca", "/tmp/ca.pem"}, true, false, false, false,
         "wss://127.0.0.1:9/signal", "/tmp/ca.pem"},
        {{"--service-url", "ws://127.0.0.1:9/signal"}, true, false, false, false, "ws://127.0.0.1:9/signal"},
        {{"--ca", "/tmp/ca.pem"}, false},                  // a trust without an address
        {{"--service-url"}, false},                        // no value
        {{"--service-url", ""}, false},
        {{"--service-url", "127.0.0.1:9"}, false},         // no scheme
        {{"--autostart", "--bogus"}, false},
        {{"-platform", "offscreen"}, false},
        {{"--browser-service", "ws://127.0.0.1:8790/host"}, true},
        {{"--browser-service", "ws://10.0.0.1:8788/host"}, false},  // the service is never elsewhere
        {{"--browser-service", "ws://127.0.0.1.evil:8788/host"}, false},
        {{"--browser-service", "wss://127.0.0.1:8788/host"}, false},
        {{"--browser-service", "ws://127.0.0.1:99999/host"}, false},
        {{"--browser-service"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.arguments) joined += a + " ";
        SCOPED_TRACE(joined);
        std::string error;
        const auto options = HostAppOptions::parse(c.arguments, error);
        ASSERT_EQ(options.has_value(), c.ok) << error;
        if (!options) {
            // A refusal has to come with a message. The continue then keeps the checks below from
            // reading an empty optional.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options->autostart, c.autostart);
        EXPECT_EQ(options->recovered, c.recovered);
        EXPECT_EQ(options->safeMode, c.safeMode);
        EXPECT_EQ(options->serviceURL.value_or(""), c.url);
        EXPECT_EQ(options->caFile.value_or(""), c.ca);
    }
}

// A recording stand-in for the application and away mode.
struct QuitRig {
    int cleanups = 0;
    int terminations = 0;
    int prepares = 0;
    bool holds = false;  // away mode armed: it answers later
    HostTerminationLifecycle::Reply pending;
    // The callbacks capture the rig's address, so a rig has to stay where it was built; a copy's
    // lifecycle would still count into the first one. In the second callback false means nothing
    // holds the quit, and true means the reply was kept and will be called later.
    std::shared_ptr<HostTerminationLifecycle> lifecycle = HostTerminationLifecycle::create(
        [this] { ++cleanups; },
        [this](HostTerminationLifecycle::Reply reply) {
            ++prepares;
            if (!holds) return false;
            pending = std::move(reply);
            return true;
        },
        [this] {
            // This runs inside requestQuit() or inside the reply, so willTerminate() re-enters the
            // lifecycle while that call is still on the stack.
            ++terminations;
            // The application's quit runs the cleanup as it ends.
            lifecycle->willTerminate();
        });
};

TEST(HostTerminationLifecycle, QuitsAtOnceWithAwayModeOffAndCleansUpOnce) {
    QuitRig rig;
    rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::user);
    EXPECT_EQ(rig.prepares, 1);
    EXPECT_EQ(rig.terminations, 1);
    EXPECT_EQ(rig.cleanups, 1);
    // A question after the cleanup terminates at once without asking away mode again.
    rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::user);
    rig.lifecycle->willTerminate();
    EXPECT_EQ(rig.prepares, 1);
    // The second request ran the terminate callback again, hence 2. Both the willTerminate()
    // inside that callback and the direct call found the cleanup done, so cleanups stays at 1.
    EXPECT_EQ(rig.terminations, 2);
    EXPECT_EQ(rig.cleanups, 1);
}

TEST(HostTerminationLifecycle, AwayModeHoldsTheQuitUntilItsAnswer) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed);
        QuitRig rig;
        // Set before the first request, because the prepare callback reads it when asked.
        rig.holds = true;
        rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::signal);
        EXPECT_EQ(rig.terminations, 0);
        EXPECT_TRUE(rig.lifecycle->awaitingAnswer());
        // Another signal or a user quit while the answer is awaited asks nothing more.
        rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::signal);
        rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::user);
        EXPECT_EQ(rig.prepares, 1);
        ASSERT_TRUE(rig.pending);
        rig.pending(confirmed);
        rig.pending(true);  // a second answer counts for nothing
        // In the pass that answers false, the stray true that follows would show up here as a
        // termination; 0 proves that the first answer settled the question.
        EXPECT_EQ(rig.terminations, confirmed ? 1 : 0);
        EXPECT_EQ(rig.cleanups, confirmed ? 1 : 0);
        EXPECT_FALSE(rig.lifecycle->awaitingAnswer());
        if (!confirmed) {
            // Cancelled: the application keeps running and a later signal may ask again.
            EXPECT_FALSE(rig.lifecycle->didRequestTermination());
            rig.holds = false;
            rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::signal);
            // The held request made the first prepare and this one the second. With holds off it
            // ends at once, giving one termination and one cleanup.
            EXPECT_EQ(rig.prepares, 2);
            EXPECT_EQ(rig.terminations, 1);
            EXPECT_EQ(rig.cleanups, 1);
        }
    }
}

TEST(HostTerminationLifecycle, TwoSignalsAskOnceAndAnEndWithoutAQuitStillCleansUp) {
    QuitRig rig;
    rig.holds = true;
    rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::signal);
    rig.lifecycle->requestQuit(HostTerminationLifecycle::Origin::signal);
    EXPECT_EQ(rig.prepares, 1);
    // This rig never sees requestQuit(): the first willTerminate() does the cleanup by itself and
    // the second adds nothing.
    QuitRig ended;
    ended.lifecycle->willTerminate();
    ended.lifecycle->willTerminate();
    EXPECT_EQ(ended.cleanups, 1);
}

TEST(HostLaunchDecision, LaunchAndReopenTables) {
    using S = HostSetupStep;
    using W = HostLaunchWindow;
    struct Launch {
        HostLaunchFacts facts;
        W expected;
    };
    // The facts read in order: setup step, pairing put off, consent due, icon shown, started as a
    // login item. An unfinished step opens setup even for a login item, as the accessibility row
    // shows, while pairing can be put off.
    const std::vector<Launch> launches{
        {{S::screenRecording, false, false, true, false}, W::setup},
        {{S::accessibility, false, false, true, true}, W::setup},
        {{S::pairPhone, false, false, true, false}, W::setup},
        {{S::pairPhone, true, false, true, false}, W::none},       // pairing put off
        {{S::pairPhone, true, false, false, false}, W::settings},  // ... and the icon hidden
        {{S::done, false, true, true, false}, W::setup},           // consent due
        {{S::done, false, false, false, false}, W::settings},      // icon hidden, started by hand
        {{S::done, false, false, false, true}, W::none},           // icon hidden, login item
        {{S::done, false, false, true, false}, W::none},
    };
    for (std::size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(HostLaunchDecision::atLaunch(launches[i].facts), launches[i].expected);
    }
    struct Reopen {
        S step;
        bool consentPending;
        bool iconShown;
        W expected;
    };
    // The hidden icon outranks both unfinished setup and pending consent here. With the icon shown
    // and nothing due, a reopen gives Settings where the same state at launch opens no window.
    const std::vector<Reopen> reopens{
        {S::done, false, true, W::settings},
        {S::accessibility, false, true, W::setup},
        {S::done, true, true, W::setup},
        {S::accessibility, false, false, W::settings},  // a hidden icon always leads to Settings
        {S::done, true, false, W::settings},
    };
    for (std::size_t i = 0; i < reopens.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = reopens[i];
        EXPECT_EQ(HostLaunchDecision::atReopen(r.step, r.consentPending, r.iconShown), r.expected);
    }
}

}  // namespace
}  // namespace morlane
