#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morlane {

// Dates as ISO 8601 text in UTC with whole seconds: "2025-01-31T12:34:56Z". The times are seconds
// since 1970-01-01T00:00:00Z.

// The text of a time, the fraction dropped (rounded down); none for a time that is not finite or
// falls outside the years 0000…9999.
std::optional<std::string> formatIso8601(double unixSeconds);

// The time of "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset, optionally with a
// fraction of a second before it (dropped). None for any other form or a date that does not exist
// (a 31 April, a 29 February outside a leap year). A leap second (:60) reads as the next second.
std::optional<double> parseIso8601(std::string_view text);

}  // namespace morlane
