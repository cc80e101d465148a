/*
 * Turns a diagnostic line into route, round trip and frame rate, and turns those back into text
 * for display or speech. parse() cuts the line at middle dots, matches each piece by its wording
 * and ignores the rest, so pieces may come in any order. The two caption functions use a fixed
 * order and leave out what is unknown. Their wording differs from the input's, so a caption is not
 * meant to be parsed again.
 */
#include "RemoteHost/Model/HostSessionReadout.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace morlane {

namespace {

// Two bytes in UTF-8, so it is searched for as a string and stepped over by its size.
constexpr std::string_view kDot = "\u00B7";

std::string_view trimBlanks(std::string_view part) {
    // Line breaks are not blanks here: "Direct" followed by a newline is not recognised.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    while (!part.empty() && blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && blank(part.back())) part.remove_suffix(1);
    return part;
}

// The whole of `text` as a decimal number rounded half away from zero; none when it does not
// read or falls outside the integer range.
std::optional<long long> roundedNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    if (*begin == '+') ++begin;  // from_chars takes no plus sign
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
    // The pointer test rejects leftovers: "60x" stops at the x, and "1e3" at the e because the
    // format is fixed. from_chars accepts "inf" and "nan", hence the last test.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    const double rounded = std::round(value);
    // 2^63 as a double; every double below it in magnitude converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    // The bounds differ because -2^63 fits the type and 2^63 does not.
    if (rounded >= kLimit || rounded < -kLimit) return std::nullopt;
    return static_cast<long long>(rounded);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<HostSessionReadout> HostSessionReadout::parse(std::string_view text) {
    HostSessionReadout readout;
    std::size_t start = 0;
    // With "Direct · 59.6 fps · 24 ms network RTT" the three rounds give direct, 60 and 24. `<=`
    // lets a line that ends in a dot yield one last empty piece, which matches nothing.
    while (start <= text.size()) {
        const auto at = text.find(kDot, start);
        const auto part = trimBlanks(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        constexpr std::string_view kFps = " fps";
        constexpr std::string_view kRtt = " ms network RTT";
        if (part == "Direct") {
            readout.route = Route::direct;
        } else if (part == "Relay") {
            readout.route = Route::relayed;
        } else if (endsWith(part, kFps)) {
            // An unreadable number leaves an earlier value in place; of two readable ones the
            // later wins. "60fps" lacks the suffix's space and is ignored.
            if (auto n = roundedNumber(part.substr(0, part.size() - kFps.size()))) readout.framesPerSecond = n;
        } else if (endsWith(part, kRtt)) {
            if (auto n = roundedNumber(part.substr(0, part.size() - kRtt.size()))) readout.roundTripMs = n;
        }
        if (at == std::string_view::npos) break;
        start = at + kDot.size();
    }
    if (!readout.route && !readout.roundTripMs && !readout.framesPerSecond) return std::nullopt;
    return readout;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Decides by the text so far, so the first part must not be empty; both callers meet that.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

std::string HostSessionReadout::caption() const {
    std::vector<std::string> parts;
    if (route) parts.emplace_back(*route == Route::direct ? "Direct" : "Relayed");
    // Rounding turns 0.4 into 0, which is shown as "<1 ms" and not as "0 ms".
    if (roundTripMs) parts.push_back(*roundTripMs >= 1 ? std::to_string(*roundTripMs) + " ms" : "<1 ms");
    if (framesPerSecond) parts.push_back(std::to_string(*framesPerSecond) + " fps");
    return join(parts, " \u00B7 ");
}

std::string HostSessionReadout::spokenCaption() const {
    std::vector<std::string> parts;
    if (route) parts.emplace_back(*route == Route::direct ? "Direct connection" : "Relayed connection");
    if (roundTripMs) {
        parts.push_back(*roundTripMs >= 1 ? std::to_string(*roundTripMs) + " milliseconds" : "under 1 millisecond");
    }
    if (framesPerSecond) parts.push_back(std::to_string(*framesPerSecond) + " frames per second");
    return join(parts, ", ");
}

std::string_view name(HostSessionReadout::Route route) {
    return route == HostSessionReadout::Route::direct ? "direct" : "relayed";
}

}  // namespace morlane
