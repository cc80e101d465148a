/*
 * Turns samples of cumulative counters into session totals and then into report facts. Each usable
 * sample becomes the baseline for the next, and only the growth between two samples that can be
 * bridged is added. Once a gap or an overflow clears the completeness flag, nothing here sets it
 * again, and the same holds for the media and file split. Samples must be fed in time order.
 */
#include "RemoteShared/Diagnostics/DiagnosticByteLedger.hpp"

#include <cmath>
#include <limits>

#include "RemoteShared/Records/TransportByteSplit.hpp"

namespace morlane {

namespace diagnostics {

DiagnosticFact measured(DiagnosticFact::Metric metric, DiagnosticFact::Source source, std::optional<double> x) {
    // Zero is kept as a real value. A rejected value loses its source as well, so no fact claims a
    // source without a number.
    if (x && std::isfinite(*x) && *x >= 0) return {metric, source, *x};
    return {metric, DiagnosticFact::Source::unknown, std::nullopt};
}

DiagnosticFact gbPerHour(DiagnosticFact::Metric metric, DiagnosticFact::Source source, std::optional<double> kbps) {
    if (!kbps) return measured(metric, source, std::nullopt);
    // Infinity is not clamped here and ends as unknown through the check in measured.
    const double rate = (std::isnan(*kbps) || *kbps < 0) ? 0.0 : *kbps;
    // Kilobits per second to gigabytes per hour: 8000 * 3600 * 0.125 = 3,600,000 kilobytes, which
    // is 3.6 GB.
    return measured(metric, source, rate * 3600.0 * 0.125 / 1'000'000.0);
}

}  // namespace diagnostics

namespace {

__extension__ typedef unsigned __int128 Wide;

// Compares against the room left above a, since a + b itself could wrap before the test.
bool addWouldOverflow(std::uint64_t a, std::uint64_t b) { return b > std::numeric_limits<std::uint64_t>::max() - a; }

}  // namespace

void DiagnosticByteLedger::observe(const Reading& next) {
    // Without a usable time and both counters there is no baseline to keep, so the next good
    // reading starts afresh and the bytes in between stay uncounted.
    if (!std::isfinite(next.at) || !next.sent || !next.received) {
        previous.reset();
        recentKbps.reset();
        complete = false;
        return;
    }
    if (!previous) {
        previous = next;
        return;
    }
    const Reading& p = *previous;
    // Times must strictly increase by at most 5 s: 10 to 15 counts, 10 to 15.1 does not. The
    // counter comparisons also keep the unsigned subtractions below from wrapping.
    const bool continuous = p.generation == next.generation && p.sent && p.received && p.at < next.at &&
                            next.at - p.at <= kMaxIntervalSeconds && *next.sent >= *p.sent &&
                            *next.received >= *p.received;
    if (!continuous) {
        recentKbps.reset();
        complete = false;
    } else {
        const std::uint64_t sentGrowth = *next.sent - *p.sent;
        const std::uint64_t receivedGrowth = *next.received - *p.received;
        // Both sums are tested before either total changes, so bytes and seconds always cover the
        // same intervals.
        if (addWouldOverflow(sent, sentGrowth) || addWouldOverflow(received, receivedGrowth)) {
            complete = false;
            recentKbps.reset();
        } else {
            sent += sentGrowth;
            received += receivedGrowth;
            measured = true;
            seconds += next.at - p.at;
            if (p.media && p.files && next.media && next.files) {
                media += TransportByteSplit::growth(*p.media, *next.media);  // wraps at 2^64
                files += TransportByteSplit::growth(*p.files, *next.files);
            } else {
                // The interval still counts in the totals; only the split is given up for the
                // session.
                splitComplete = false;
            }
            const bool rates = next.sentKbps && next.receivedKbps && std::isfinite(*next.sentKbps) &&
                               std::isfinite(*next.receivedKbps) && *next.sentKbps >= 0 && *next.receivedKbps >= 0;
            // A missing or unusable rate clears the recent one, so an older rate is not shown as
            // current.
            recentKbps = rates ? std::optional<double>(*next.sentKbps + *next.receivedKbps) : std::nullopt;
        }
    }
    // Also done after a break, so counting resumes with the next interval.
    previous = next;
}

std::vector<DiagnosticFact> DiagnosticByteLedger::facts() const {
    using M = DiagnosticFact::Metric;
    using S = DiagnosticFact::Source;
    using diagnostics::gbPerHour;
    // splitComplete starts out true, so measured is needed to keep an empty ledger from reporting
    // zero bytes.
    const bool split = measured && splitComplete;
    const double total = static_cast<double>(sent) + static_cast<double>(received);
    auto when = [](bool condition, double value) { return condition ? std::optional<double>(value) : std::nullopt; };

    std::vector<DiagnosticFact> out;
    out.reserve(9);
    out.push_back(diagnostics::measured(M::transportSentBytes, S::observed, when(measured, static_cast<double>(sent))));
    out.push_back(
        diagnostics::measured(M::transportReceivedBytes, S::observed, when(measured, static_cast<double>(received))));
    out.push_back(gbPerHour(M::transportGBPerHour, S::inferred, recentKbps));
    out.push_back(diagnostics::measured(M::transportIntervalsComplete, S::observed, when(measured, complete ? 1 : 0)));
    out.push_back(diagnostics::measured(M::mediaRTPBytes, S::observed, when(split, static_cast<double>(media))));
    out.push_back(diagnostics::measured(M::oneOffFileBytes, S::observed, when(split, static_cast<double>(files))));
    // The other bytes in exact integer arithmetic, 128 bits wide so that neither sum wraps.
    const Wide all = static_cast<Wide>(sent) + received;
    const Wide parts = static_cast<Wide>(media) + files;
    std::optional<double> other;
    // Guards the unsigned subtraction; if the parts exceed the total, the fact is unknown. With
    // 700 sent, 300 received, 600 media and 100 file bytes, the rest is 300.
    if (split && all >= parts) other = static_cast<double>(all - parts);
    out.push_back(diagnostics::measured(M::otherTransportBytes, S::observed, other));
    const bool timed = seconds > 0;
    // 1,000,000 bytes over 8 s are 1000 kbit/s, or 0.45 GB per hour. Zero seconds must not reach
    // the division: 0 / 0 is NaN, which gbPerHour would report as a measured 0.
    out.push_back(measured && timed ? gbPerHour(M::transportAverageGBPerHour, S::observed, total * 8.0 / 1000.0 / seconds)
                                    : diagnostics::measured(M::transportAverageGBPerHour, S::observed, std::nullopt));
    out.push_back(split && timed
                      ? gbPerHour(M::mediaAverageGBPerHour, S::observed, static_cast<double>(media) * 8.0 / 1000.0 / seconds)
                      : diagnostics::measured(M::mediaAverageGBPerHour, S::observed, std::nullopt));
    return out;
}

}  // namespace morlane
