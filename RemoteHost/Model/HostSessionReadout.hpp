#pragma once

// The live connection readout: route, round trip and frame rate of the session, read from the
// coordinator's one-line diagnostics.

#include <optional>
#include <string>
#include <string_view>

namespace morlane {

struct HostSessionReadout {
    enum class Route { direct, relayed };

    std::optional<Route> route;
    std::optional<long long> roundTripMs;
    std::optional<long long> framesPerSecond;

    // Reads the route, frame-rate and round-trip parts of a diagnostic line; none when the line
    // holds none of them. Numbers read the same in every locale and round halves away from zero;
    // one that is infinite, not a number or beyond the integer range is ignored.
    static std::optional<HostSessionReadout> parse(std::string_view text);

    // "Direct · 24 ms · 60 fps"
    std::string caption() const;
    // "Direct connection, 24 milliseconds, 60 frames per second"
    std::string spokenCaption() const;

    bool operator==(const HostSessionReadout&) const = default;
};

std::string_view name(HostSessionReadout::Route route);

}  // namespace morlane
