/*
 * Checks a finished report, renders it as text and converts it to and from JSON. validate() holds
 * the numeric bounds and the one-fact-per-metric rule, and the functions here do not call it
 * themselves, so a caller who depends on the bounds runs it explicitly. The text side rests on
 * value(), which dataUseSummary() uses to pick out metrics, and preview() places that summary
 * above the full list of facts. Both JSON directions go through a single field table, which keeps
 * the written and the read keys the same.
 */
#include "RemoteShared/Diagnostics/SessionDiagnosticReport.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "Foundation/PlatformWords.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// printf's "%.<digits>f" with "." as the decimal separator whatever the locale.
std::string fixed(double value, int digits) {
    // The largest double has 309 digits before the point, so with a sign, the point and the two
    // decimals used here it fits. to_chars writes no terminator, hence the string built from a
    // pointer range.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return "?";
    return std::string(buffer.data(), result.ptr);
}

// A byte count in decimal units: GB with two decimals, MB with one, else whole KB.
std::string size(double bytes) {
    // The unit is chosen before rounding: 1,500,000,000 gives "1.50 GB", but 999,999 is still
    // below the MB limit and gives "1000 KB". Counts under 500 bytes show as "0 KB".
    if (bytes >= 1e9) return fixed(bytes / 1e9, 2) + " GB";
    if (bytes >= 1e6) return fixed(bytes / 1e6, 1) + " MB";
    return fixed(bytes / 1000, 0) + " KB";
}

}  // namespace

// The qualified name reaches the free function instead of this class's overloads. Using data() as
// a C string relies on the words in EnumWords being null-terminated literals.
const char* SessionDiagnosticReport::rawValue(Kind kind) { return morlane::rawValue(kind).data(); }

std::optional<SessionDiagnosticReport::Kind> SessionDiagnosticReport::kindFromRaw(std::string_view raw) {
    return fromRaw<Kind>(raw);
}

const char* SessionDiagnosticReport::rawValue(Outcome outcome) { return morlane::rawValue(outcome).data(); }

std::optional<SessionDiagnosticReport::Outcome> SessionDiagnosticReport::outcomeFromRaw(std::string_view raw) {
    return fromRaw<Outcome>(raw);
}

void SessionDiagnosticReport::validate() const {
    if (version != kVersion) throw RemoteError::invalidMessage();
    if (!std::isfinite(createdAt)) throw RemoteError::invalidMessage();
    // Comparisons with NaN are false, so NaN fails here too; -0 passes.
    if (!std::isfinite(seconds) || !(seconds >= 0 && seconds <= kMaxSeconds)) throw RemoteError::invalidMessage();
    // Read as unsigned, so a negative count fails.
    if (static_cast<std::uint64_t>(samples) > kMaxSamples) throw RemoteError::invalidMessage();
    if (facts.size() > kMaxFacts) throw RemoteError::invalidMessage();
    if (artifact && !artifact->valid()) throw RemoteError::invalidMessage();
    // A set smaller than the list means a repeated metric: three facts with two distinct metrics
    // throw. value() stops at the first match, so a second entry would be silently ignored.
    std::set<DiagnosticFact::Metric> metrics;
    for (const auto& fact : facts) metrics.insert(fact.metric);
    if (metrics.size() != facts.size()) throw RemoteError::invalidMessage();
    for (const auto& fact : facts) {
        // A missing value has to be declared unknown; a present one has to be finite and not
        // negative, and zero passes.
        if (!fact.value) {
            if (fact.source != DiagnosticFact::Source::unknown) throw RemoteError::invalidMessage();
        } else if (!std::isfinite(*fact.value) || *fact.value < 0) {
            throw RemoteError::invalidMessage();
        }
    }
}

std::optional<double> SessionDiagnosticReport::value(DiagnosticFact::Metric metric) const {
    for (const auto& fact : facts) {
        // An empty result therefore means either no such fact or a fact without a value; callers
        // cannot tell the two apart.
        if (fact.metric == metric) return fact.value;
    }
    return std::nullopt;
}

std::optional<std::string> SessionDiagnosticReport::dataUseSummary() const {
    using Metric = DiagnosticFact::Metric;
    const auto sent = value(Metric::transportSentBytes);
    const auto received = value(Metric::transportReceivedBytes);
    // Tests presence, not size: zero bytes received is a known count and still yields a summary.
    if (!sent || !received) return std::nullopt;

    std::vector<std::string> parts;
    parts.push_back("Data used " + size(*sent + *received) + " total");
    const auto media = value(Metric::mediaRTPBytes);
    const auto files = value(Metric::oneOffFileBytes);
    // The split needs both counters, while a missing remainder is just worded as unknown. It is
    // not computed from the total.
    if (media && files) {
        const auto other = value(Metric::otherTransportBytes);
        parts.push_back("video + audio " + size(*media) + " \u00B7 files " + size(*files) + " \u00B7 other " +
                        (other ? size(*other) : std::string("unknown")));
    } else {
        parts.emplace_back("these counters could not split video and audio from files, so only the total is shown");
    }
    if (const auto average = value(Metric::transportAverageGBPerHour)) {
        parts.push_back("measured " + fixed(*average, 2) + " GB/hour total");
    }
    if (const auto mediaAverage = value(Metric::mediaAverageGBPerHour)) {
        parts.push_back("measured " + fixed(*mediaAverage, 2) + " GB/hour video + audio");
    }
    const auto low = value(Metric::estimateLowGBPerHour);
    const auto high = value(Metric::estimateHighGBPerHour);
    // A range with one end missing is left out altogether.
    if (low && high) {
        parts.push_back("last preset estimate " + fixed(*low, 2) + "\u2013" + fixed(*high, 2) +
                        " GB/hour video + audio (repair, files and guests not included)");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += " \u00B7 ";
        out += parts[i];
    }
    out += '.';
    return out;
}

std::string SessionDiagnosticReport::preview() const {
    std::vector<std::string> lines;
    lines.push_back(std::string("Morlane local diagnostics \u00B7 ") + rawValue(kind) + " \u00B7 " + rawValue(outcome));
    lines.push_back(artifact ? artifact->line() : std::string("Artifact unknown"));
    // The window in whole seconds, the fraction dropped.
    const double window = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    // The truncation matters because fixed() rounds: 59.7 seconds would otherwise read "60s"
    // instead of "59s".
    lines.push_back("Report window " + fixed(window, 0) + "s \u00B7 " + std::to_string(samples) +
                    " samples. No screen, text, host name, address or pairing identifiers.");
    lines.emplace_back(
        "Observed facts describe this artifact/session; inferred causes are suggestions. Unknown does not mean zero.");
    lines.emplace_back(
        "Transport payload is not carrier billing or IP/wire overhead. Video RTP excludes other streams. GB is decimal.");
    lines.emplace_back(
        "Preflight measures bounded authenticated app echoes and current health, not throughput or physical latency.");
    if (auto summary = dataUseSummary()) lines.push_back(std::move(*summary));
    // Facts keep their stored order and share one format whatever the unit, so a thermal state of
    // 2 reads "2.00".
    for (const auto& fact : facts) {
        lines.push_back(platformText(DiagnosticFact::title(fact.metric)) + ": " +
                        (fact.value ? fixed(*fact.value, 2) : std::string("unknown")) + " [" +
                        DiagnosticFact::rawValue(fact.source) + "]");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

namespace {

// Built once, on first use. A new member has to be added here too, or it is neither written nor
// read; renaming a key makes reports stored under the old one fail to decode.
const auto& reportFields() {
    using R = SessionDiagnosticReport;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"), wire::field<&R::id>("id"), wire::field<&R::createdAt>("createdAt"),
        wire::field<&R::kind>("kind"), wire::field<&R::outcome>("outcome"), wire::field<&R::seconds>("seconds"),
        wire::field<&R::samples>("samples"), wire::field<&R::facts>("facts"), wire::field<&R::artifact>("artifact"));
    return table;
}

}  // namespace

Json SessionDiagnosticReport::toJson() const { return reportFields().encode(*this); }

std::string SessionDiagnosticReport::encoded() const {
    return writeJson(toJson(), JsonForm::plain);
}

SessionDiagnosticReport SessionDiagnosticReport::fromJson(const Json& json) {
    return reportFields().decode(json, "report");
}

// Malformed text fails in the parser, before the field table sees it; a failure in either step
// throws, so no half-filled report is returned.
SessionDiagnosticReport SessionDiagnosticReport::decode(std::string_view text) {
    return fromJson(parseJson(text));
}

}  // namespace morlane
