#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostTerminationLifecycle.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"
#include "tests/RemoteHost/Away/ArmedAwayFixture.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Origin = HostTerminationLifecycle::Origin;

// The shell's quit over away mode with the cover up and a lock that never comes: the user's quit
// is cancelled after 2 s, but a SIGTERM ends the application within 3 s, also when it arrives
// while the user's quit waits.
TEST(HostQuitWaitsForTheLock, ASignalAlwaysEndsTheApplicationWithinThreeSeconds) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, Origin>> requests;  // at, from
        std::optional<std::chrono::milliseconds> endsBy;                      // none: still running at 6 s
    };
    const Row rows[] = {
        {"the user's quit alone is cancelled", {{0ms, Origin::user}}, std::nullopt},
        {"SIGTERM alone", {{0ms, Origin::signal}}, 3000ms},
        {"SIGTERM while the user's quit waits", {{0ms, Origin::user}, {1000ms, Origin::signal}}, 3000ms},
        {"SIGTERM after the user's quit was cancelled", {{0ms, Origin::user}, {2600ms, Origin::signal}}, 5600ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualExecutor main;
        auto host = std::make_shared<awaytesting::ArmingHost>();
        // A session whose lock service takes the request but never confirms it.
        auto away = AwayModeController::create(awaytesting::armedDependencies(main, 50));
        away->setHost(host);
        away->refresh();
        away->coverNow();
        ASSERT_EQ(away->phase().kind, AwayPhase::Case::armedCovered);

        std::optional<std::chrono::nanoseconds> endedAt;  // after the first request
        const auto start = main.now();
        auto lifecycle = HostTerminationLifecycle::create(
            [] {},
            HostTerminationLifecycle::PrepareFrom([&away](Origin origin, HostTerminationLifecycle::Reply reply) {
                return away->prepareForQuit(std::move(reply), origin == Origin::user
                                                                  ? AwayModeController::QuitOrigin::user
                                                                  : AwayModeController::QuitOrigin::session);
            }),
            [&] {
                if (!endedAt) endedAt = main.now() - start;
            });
        std::size_t next = 0;
        for (auto t = 0ms; t <= 6000ms && !endedAt; t += 100ms) {
            while (next < row.requests.size() && row.requests[next].first <= t) lifecycle->requestQuit(row.requests[next++].second);
            main.advance(100ms);
        }
        if (row.endsBy) {
            ASSERT_TRUE(endedAt.has_value());
            EXPECT_LE(*endedAt, *row.endsBy);
        } else {
            EXPECT_FALSE(endedAt.has_value());
            EXPECT_NE(std::find(host->lines.begin(), host->lines.end(), "Away mode: Quit cancelled while the lock is unconfirmed"),
                      host->lines.end());
        }
    }
}

}  // namespace
}  // namespace morlane
