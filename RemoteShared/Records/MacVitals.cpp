/*
 * Converts the Mac's vitals to and from JSON and offers two ways to handle values outside their
 * bounds. validate() rejects the record, while clamped() returns a repaired copy that passes
 * validate(). Both use the same limits, so a changed limit must be changed in both.
 */
#include "RemoteShared/Records/MacVitals.hpp"

#include <algorithm>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = MacVitals;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::power>("power"),
        wire::field<&R::batteryPercent>("batteryPercent"),
        wire::field<&R::charging>("charging"),
        wire::field<&R::batteryWarning>("batteryWarning"),
        wire::field<&R::thermal>("thermal"),
        wire::field<&R::lowPowerMode>("lowPowerMode"),
        wire::field<&R::load>("load"),
        wire::field<&R::loadCause>("loadCause"));
    return table;
}

// An absent value passes, since a missing reading is not an error; both ends of the range are
// included.
bool inRange(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    return !value || (*value >= low && *value <= high);
}

bool wordOrAbsent(const std::optional<std::string>& value) {
    return !value || MacVitals::isWord(*value);
}

std::optional<std::int64_t> clamp(const std::optional<std::int64_t>& value, std::int64_t low,
                                  std::int64_t high) {
    if (!value) return std::nullopt;
    return std::clamp(*value, low, high);
}

// A malformed word is dropped rather than shortened, because a cut word could read as a different
// one.
std::optional<std::string> wordOnly(const std::optional<std::string>& value) {
    return wordOrAbsent(value) ? value : std::nullopt;
}

}  // namespace

// Checks the form only, so an unfamiliar word of letters and digits is still accepted.
bool MacVitals::isWord(std::string_view text) {
    return records::bytesAre(text, 1, 12, [](char c) {
        return records::isAsciiLetter(c) || records::isAsciiDigit(c);
    });
}

void MacVitals::validate() const {
    using records::require;
    require(inRange(batteryPercent, 0, 100));
    require(inRange(batteryWarning, 1, 3));
    require(inRange(thermal, 0, 3));
    require(wordOrAbsent(power));
    require(wordOrAbsent(load));
    require(wordOrAbsent(loadCause));
}

MacVitals MacVitals::clamped() const {
    // Starting from a copy carries charging and lowPowerMode over unchanged. A batteryPercent of
    // 130 becomes 100 and a batteryWarning of 0 becomes 1, while absent numbers stay absent.
    MacVitals out = *this;
    out.batteryPercent = clamp(batteryPercent, 0, 100);
    out.batteryWarning = clamp(batteryWarning, 1, 3);
    out.thermal = clamp(thermal, 0, 3);
    out.power = wordOnly(power);
    out.load = wordOnly(load);
    out.loadCause = wordOnly(loadCause);
    return out;
}

Json MacVitals::toJson() const { return fields().encode(*this); }

MacVitals MacVitals::fromJson(const Json& json) {
    return fields().decode(json, "macVitals");
}

}  // namespace morlane
