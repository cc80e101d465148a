#pragma once

#include <string>

#include "RemoteHost/Diagnostics/HostDiagnosticsSnapshot.hpp"

namespace morlane {

// The plain-text summary of the host's state that the owner copies for support. It holds
// status words, counts and durations only; every row value and event message is sanitized.
namespace HostDiagnosticsReport {

// The whole report, ending with one line feed.
std::string render(const HostDiagnosticsSnapshot& snapshot);

// "2h 5m", "4m 0s", "59s": rounded to whole seconds (halves away from zero), negative as 0.
std::string duration(double seconds);

}  // namespace HostDiagnosticsReport

}  // namespace morlane
