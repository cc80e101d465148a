/*
 * Checks HostSessionReadout, which turns a diagnostic text line into a route, a round trip in
 * milliseconds and a frame rate, and words these as a short caption and a spoken one.
 * diagnosticLine builds the input from raw values, parse reads it back, and the tests compare the
 * optional fields and then the captions. A part that is still pending stays empty in the readout;
 * with none of the three known, parse returns no readout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteHost/Model/HostSessionReadout.hpp"
#include "RulesTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using Route = HostSessionReadout::Route;

TEST(HostSessionReadout, ReadsEveryCombinationOfPendingParts) {
    struct RouteCase {
        std::string word;
        std::optional<Route> route;
    };
    const RouteCase routes[] = {{"Direct", Route::direct}, {"Relay", Route::relayed}, {"Route pending", std::nullopt}};
    for (const auto& r : routes) {
        for (bool hasFps : {false, true}) {
            for (bool hasRtt : {false, true}) {
                for (bool codec : {false, true}) {
                    // Both numbers need rounding: 29.5 fps is expected as 30, and 0.0424 s is 42.4
                    // ms, expected as 42. The codec flag is varied as well, but no expectation
                    // below depends on it.
                    const auto line = diagnosticLine(r.word, hasFps ? std::optional(29.5) : std::nullopt,
                                                     hasRtt ? std::optional(0.0424) : std::nullopt, codec);
                    SCOPED_TRACE(line);
                    const auto readout = HostSessionReadout::parse(line);
                    // Reached with codec both false and true, so a codec alone does not make a
                    // readout.
                    if (!r.route && !hasFps && !hasRtt) {
                        EXPECT_FALSE(readout);
                        continue;
                    }
                    ASSERT_TRUE(readout);
                    EXPECT_EQ(readout->route, r.route);
                    EXPECT_EQ(readout->framesPerSecond, hasFps ? std::optional(30LL) : std::nullopt);
                    EXPECT_EQ(readout->roundTripMs, hasRtt ? std::optional(42LL) : std::nullopt);
                }
            }
        }
    }
}

TEST(HostSessionReadout, NumbersAndCaptions) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::string route;
        std::optional<double> fps;
        std::optional<double> rttSeconds;
        std::optional<HostSessionReadout> readout;
        std::string caption;
        std::string spoken;
    };
    // 1e17 seconds would fit a 64-bit integer, but in milliseconds it is 1e20, past the limit of
    // about 9.2e18, so that field is dropped while the route survives. 0.0004 s is 0.4 ms, stored
    // as 0 and shown as "<1 ms", which keeps a stored 0 distinct from a missing value.
    const Case cases[] = {
        {"the worked example", "Direct", 59.6, 0.0235, HostSessionReadout{Route::direct, 24, 60},
         "Direct · 24 ms · 60 fps", "Direct connection, 24 milliseconds, 60 frames per second"},
        {"under a millisecond", "Route pending", std::nullopt, 0.0004, HostSessionReadout{std::nullopt, 0, std::nullopt},
         "<1 ms", "under 1 millisecond"},
        {"relay alone", "Relay", std::nullopt, std::nullopt, HostSessionReadout{Route::relayed, std::nullopt, std::nullopt},
         "Relayed", "Relayed connection"},
        {"pending parts only", "Route pending", std::nullopt, std::nullopt, std::nullopt, "", ""},
        {"an infinite frame rate", "Route pending", inf, std::nullopt, std::nullopt, "", ""},
        {"not a number", "Route pending", std::nan(""), std::nullopt, std::nullopt, "", ""},
        {"beyond the integer range", "Relay", 1e30, 1e17, HostSessionReadout{Route::relayed, std::nullopt, std::nullopt},
         "Relayed", "Relayed connection"},
        {"large but in range", "Direct", 1e15, std::nullopt, HostSessionReadout{Route::direct, std::nullopt, 1000000000000000},
         "Direct · 1000000000000000 fps", "Direct connection, 1000000000000000 frames per second"},
    };
    for (const auto& c : cases) {
        const auto line = diagnosticLine(c.route, c.fps, c.rttSeconds);
        SCOPED_TRACE(std::string(c.name) + ": " + line);
        const auto readout = HostSessionReadout::parse(line);
        EXPECT_EQ(readout, c.readout);
        // Rows that expect no readout stop here, so their caption columns are not compared.
        if (!readout) continue;
        EXPECT_EQ(readout->caption(), c.caption);
        EXPECT_EQ(readout->spokenCaption(), c.spoken);
    }
}

}  // namespace
