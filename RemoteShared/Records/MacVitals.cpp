#include "RemoteShared/Records/MacVitals.hpp"

#include <algorithm>
#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = MacVitals;
    static const auto table = std::tuple{
        records::field("power", &R::power),
        records::field("batteryPercent", &R::batteryPercent),
        records::field("charging", &R::charging),
        records::field("batteryWarning", &R::batteryWarning),
        records::field("thermal", &R::thermal),
        records::field("lowPowerMode", &R::lowPowerMode),
        records::field("load", &R::load),
        records::field("loadCause", &R::loadCause),
    };
    return table;
}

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

std::optional<std::string> wordOnly(const std::optional<std::string>& value) {
    return wordOrAbsent(value) ? value : std::nullopt;
}

}  // namespace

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
    MacVitals out = *this;
    out.batteryPercent = clamp(batteryPercent, 0, 100);
    out.batteryWarning = clamp(batteryWarning, 1, 3);
    out.thermal = clamp(thermal, 0, 3);
    out.power = wordOnly(power);
    out.load = wordOnly(load);
    out.loadCause = wordOnly(loadCause);
    return out;
}

Json MacVitals::toJson() const { return records::encodeFields(*this, fields()); }

MacVitals MacVitals::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "macVitals");
}

}  // namespace morlane
