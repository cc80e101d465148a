/*
 * Checks how periodic stream reports become the facts of a diagnostic session report. The byte
 * ledger turns cumulative transport counters into totals by adding the differences between
 * neighbouring readings, and it marks the session incomplete when an interval cannot be measured.
 * The recorder derives current facts from each report, and finishing merges those with the
 * ledger's totals, any data use estimate and the caller's own facts. A fact may be present with an
 * unknown source or absent altogether, and the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include <limits>

#include "RemoteShared/Diagnostics/DiagnosticSessionRecorder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using M = DiagnosticFact::Metric;
using S = DiagnosticFact::Source;
using Map = std::map<std::string, std::uint64_t>;

// Shared by default, so consecutive readings belong to one transport generation and their counters
// can be subtracted.
const Uuid kGeneration = Uuid::random();

// An empty map means the split is known and has no entries; nullopt means it was not reported,
// which makes the split unknown.
StreamStatsReport hostReport(double sampledAt, std::optional<std::uint64_t> sent, std::optional<std::uint64_t> received,
                             std::optional<Map> media = Map{}, std::optional<Map> files = Map{},
                             Uuid generation = kGeneration) {
    StreamStatsReport r;
    r.role = "host";
    TransportUsage usage;
    usage.generation = generation;
    usage.sampledAt = sampledAt;
    usage.bytesSent = sent;
    usage.bytesReceived = received;
    usage.sentKbps = 800;
    usage.receivedKbps = 200;
    usage.mediaByEntry = std::move(media);
    usage.fileByEntry = std::move(files);
    r.transportUsage = usage;
    return r;
}

// The pointer leads into the given vector, so callers keep the facts in a variable while they use
// it. It is null when the metric is absent.
const DiagnosticFact* find(const std::vector<DiagnosticFact>& facts, M metric) {
    for (const auto& f : facts) {
        if (f.metric == metric) return &f;
    }
    return nullptr;
}

// Gives nullopt both for an absent fact and for one without a value; use find where the difference
// matters.
std::optional<double> valueOf(const std::vector<DiagnosticFact>& facts, M metric) {
    const auto* f = find(facts, metric);
    return f ? f->value : std::nullopt;
}

// The recorder is const here, so a session can be finished more than once with different end
// times.
SessionDiagnosticReport finish(const DiagnosticSessionRecorder& recorder, double at,
                               const std::vector<DiagnosticFact>& additional = {}) {
    return recorder.finish(SessionDiagnosticReport::Kind::session, SessionDiagnosticReport::Outcome::sessionEnded, at,
                           additional, DiagnosticArtifact{DiagnosticArtifact::Platform::mac, "1.0", "7", {12, 0, 0}});
}

TEST(DiagnosticByteLedger, CountsOnlyContinuousIntervals) {
    DiagnosticByteLedger ledger;
    // The first reading only sets the baseline. With no interval yet the totals are unknown, not
    // zero.
    ledger.observe({kGeneration, 10, 1000, 500, 8, 2, Map{}, Map{}});
    auto facts = ledger.facts();
    EXPECT_EQ(find(facts, M::transportSentBytes)->source, S::unknown);
    EXPECT_EQ(find(facts, M::transportIntervalsComplete)->source, S::unknown);
    EXPECT_EQ(find(facts, M::transportGBPerHour)->source, S::unknown);

    ledger.observe({kGeneration, 15, 3000, 700, 8, 2, Map{}, Map{}});  // exactly 5 s: measured
    facts = ledger.facts();
    EXPECT_EQ(valueOf(facts, M::transportSentBytes), 2000);
    EXPECT_EQ(valueOf(facts, M::transportReceivedBytes), 200);
    EXPECT_EQ(valueOf(facts, M::transportIntervalsComplete), 1);
    // The rate adds both directions: 8 + 2 = 10 kbit/s, times 3600 s and 0.125 bytes per bit,
    // gives 0.0045 GB per hour.
    EXPECT_DOUBLE_EQ(*valueOf(facts, M::transportGBPerHour), 10 * 3600 * 0.125 / 1e6);

    // The 1000 bytes sent across the gap are not counted, but this reading becomes the new
    // baseline. The next one adds 4100 - 4000 = 100, for a total of 2100.
    ledger.observe({kGeneration, 20.1, 4000, 800, 8, 2, Map{}, Map{}});  // 5.1 s: a gap
    EXPECT_EQ(valueOf(ledger.facts(), M::transportIntervalsComplete), 0);
    EXPECT_FALSE(valueOf(ledger.facts(), M::transportGBPerHour));
    ledger.observe({kGeneration, 21, 4100, 800, 8, 2, Map{}, Map{}});  // counting resumes from 20.1
    facts = ledger.facts();
    EXPECT_EQ(valueOf(facts, M::transportSentBytes), 2100);
    EXPECT_EQ(valueOf(facts, M::transportIntervalsComplete), 0) << "incomplete for the rest of the session";
}

TEST(DiagnosticByteLedger, GenerationChangesShrinkingCountersAndMissingCountsAreGaps) {
    struct Case {
        const char* what;
        DiagnosticByteLedger::Reading second;
        // Whether the second reading can serve as the start of the next interval. Without a sent
        // count there is nothing to subtract from later, so the baseline is dropped.
        bool baselineKept;
    };
    const Uuid other = Uuid::random();
    for (const auto& c : {Case{"new generation", {other, 11, 2000, 600, {}, {}, Map{}, Map{}}, true},
                          Case{"shrinking counters", {kGeneration, 11, 900, 600, {}, {}, Map{}, Map{}}, true},
                          Case{"no byte counts", {kGeneration, 11, std::nullopt, 600, {}, {}, Map{}, Map{}}, false},
                          Case{"time went back", {kGeneration, 9, 2000, 600, {}, {}, Map{}, Map{}}, true}}) {
        DiagnosticByteLedger ledger;
        ledger.observe({kGeneration, 10, 1000, 500, {}, {}, Map{}, Map{}});
        ledger.observe(c.second);
        EXPECT_FALSE(ledger.measured) << c.what;
        EXPECT_FALSE(ledger.complete) << c.what;
        EXPECT_EQ(ledger.previous.has_value(), c.baselineKept) << c.what;
    }

    DiagnosticByteLedger overflow;
    // Presets the running total so that the next 10 bytes would wrap around. The ledger leaves the
    // total alone and marks itself incomplete.
    overflow.sent = std::numeric_limits<std::uint64_t>::max() - 5;
    overflow.observe({kGeneration, 10, 0, 0, {}, {}, Map{}, Map{}});
    overflow.observe({kGeneration, 11, 10, 0, {}, {}, Map{}, Map{}});
    EXPECT_FALSE(overflow.complete);
    EXPECT_EQ(overflow.sent, std::numeric_limits<std::uint64_t>::max() - 5);
}

TEST(DiagnosticByteLedger, SplitsMediaAndFilesWhileEveryIntervalHasBothMaps) {
    DiagnosticByteLedger ledger;
    ledger.observe({kGeneration, 10, 1000, 0, {}, {}, Map{{"v", 100}, {"a", 50}}, Map{{"f", 10}}});
    // Entries are compared one by one: v adds 500, a shrinks and new has no earlier value. Of the
    // 1000 bytes sent, 500 are media and 100 files, which leaves 400 as other.
    ledger.observe({kGeneration, 11, 2000, 0, {}, {}, Map{{"v", 600}, {"a", 40}, {"new", 999}}, Map{{"f", 110}}});
    auto facts = ledger.facts();
    EXPECT_EQ(valueOf(facts, M::mediaRTPBytes), 500) << "a shrinking or new entry adds nothing";
    EXPECT_EQ(valueOf(facts, M::oneOffFileBytes), 100);
    EXPECT_EQ(valueOf(facts, M::otherTransportBytes), 400);
    // 1000 bytes in one second are 8 kbit/s, or 0.0036 GB per hour.
    EXPECT_DOUBLE_EQ(*valueOf(facts, M::transportAverageGBPerHour), 8.0 * 3600 * 0.125 / 1e6);

    // The missing media map spoils the intervals on both sides of it, so the split stays unknown
    // even after maps return. The plain byte total does not need the maps and reaches 3000.
    ledger.observe({kGeneration, 12, 3000, 0, {}, {}, std::nullopt, Map{{"f", 110}}});
    ledger.observe({kGeneration, 13, 4000, 0, {}, {}, Map{{"v", 700}}, Map{{"f", 110}}});
    facts = ledger.facts();
    for (M metric : {M::mediaRTPBytes, M::oneOffFileBytes, M::otherTransportBytes, M::mediaAverageGBPerHour}) {
        EXPECT_EQ(find(facts, metric)->source, S::unknown);
    }
    EXPECT_EQ(valueOf(facts, M::transportSentBytes), 3000);
}

TEST(DiagnosticSessionRecorder, HostSessionReportHoldsThirtyThreeFacts) {
    DiagnosticSessionRecorder recorder;
    auto r = hostReport(100, 0, 0);
    r.sentKbps = 1000;
    r.route = "Direct";
    r.pacerDelayMs = 2.5;
    r.thermalState = -1;
    recorder.observe(r, 100, std::nullopt);
    recorder.observe(hostReport(101, 125'000, 1000), 101, std::nullopt);
    r.route = "Relay";
    // A report with a time that is not a number is dropped whole, so the sample count stays at 2.
    recorder.observe(r, std::numeric_limits<double>::quiet_NaN(), std::nullopt);  // ignored
    EXPECT_EQ(recorder.samples, 2);

    auto last = hostReport(102, 250'000, 2000);
    last.sentKbps = 1000;
    last.route = "Direct";
    last.thermalState = -1;
    last.lowPowerMode = true;
    // The summary is only 100 ms old and holds a thermal state, yet a host report with a negative
    // state of its own does not fall back to it.
    HostStreamSummary summary;
    summary.thermalState = 2;
    last.host = summary;
    last.hostSummaryAgeMs = 100;
    recorder.observe(last, 102, std::nullopt);
    // 1000 kbit/s * 3600 / 8 / 1e6 = 0.45 GB per hour. It is calculated from a rate, hence the
    // inferred source.
    EXPECT_DOUBLE_EQ(*valueOf(recorder.facts, M::videoGBPerHour), 0.45);
    EXPECT_EQ(find(recorder.facts, M::videoGBPerHour)->source, S::inferred);
    EXPECT_EQ(valueOf(recorder.facts, M::routeDirect), 1);
    EXPECT_EQ(valueOf(recorder.facts, M::routeRelay), 0);
    EXPECT_EQ(find(recorder.facts, M::hostThermal)->source, S::unknown) << "negative, and no fallback";
    EXPECT_EQ(valueOf(recorder.facts, M::hostLowPower), 1);
    EXPECT_EQ(find(recorder.facts, M::phoneThermal)->source, S::unknown);

    const auto report = finish(recorder, 110,
                               {{M::hostScreenRecording, S::observed, 1},
                                {M::hostPostEvents, S::observed, 0},
                                {M::hostAccessibility, S::observed, 1}});
    EXPECT_EQ(report.facts.size(), 33u);
    EXPECT_EQ(report.samples, 3);
    EXPECT_EQ(report.seconds, 10);
    EXPECT_EQ(report.value(M::transportSentBytes), 250'000);
    // No estimate was ever supplied, so its facts are left out entirely, whereas the unmeasured
    // energy fact is present with an unknown source.
    EXPECT_FALSE(find(report.facts, M::estimateLowGBPerHour));
    EXPECT_EQ(find(report.facts, M::energyJoules)->source, S::unknown);
    EXPECT_NO_THROW(report.validate());
}

TEST(DiagnosticSessionRecorder, PhoneReportsUseReceivedRateAndOnlyARecentHostSummary) {
    DiagnosticSessionRecorder recorder;
    StreamStatsReport r;
    r.role = "phone";
    r.receivedKbps = 2000;
    r.sentKbps = 5;
    r.thermalState = 1;
    r.lowPowerMode = false;
    HostStreamSummary summary;
    summary.encodeMs = 4.5;
    r.host = summary;
    // 2500 ms is the greatest age at which the host summary still counts; 2500.5 and a value that
    // is not a number both make its facts unknown.
    r.hostSummaryAgeMs = 2500;
    recorder.observe(r, 1, std::nullopt);
    EXPECT_EQ(valueOf(recorder.facts, M::videoKbps), 2000);
    EXPECT_EQ(valueOf(recorder.facts, M::phoneThermal), 1);
    EXPECT_EQ(valueOf(recorder.facts, M::phoneLowPower), 0);
    EXPECT_EQ(valueOf(recorder.facts, M::hostEncodeMeanMs), 4.5);
    EXPECT_EQ(find(recorder.facts, M::routeDirect)->source, S::unknown);

    r.hostSummaryAgeMs = 2500.5;
    recorder.observe(r, 2, std::nullopt);
    EXPECT_EQ(find(recorder.facts, M::hostEncodeMeanMs)->source, S::unknown);
    r.hostSummaryAgeMs = std::numeric_limits<double>::quiet_NaN();
    // A negative rate leaves the video rate unknown, while the hourly figure derived from it is
    // held at 0.
    r.receivedKbps = -3;
    recorder.observe(r, 3, std::nullopt);
    EXPECT_EQ(find(recorder.facts, M::hostEncodeMeanMs)->source, S::unknown);
    EXPECT_EQ(find(recorder.facts, M::videoKbps)->source, S::unknown);
    EXPECT_EQ(valueOf(recorder.facts, M::videoGBPerHour), 0);
}

TEST(DiagnosticSessionRecorder, FinishMergesCallerLedgerAndEstimateFacts) {
    DiagnosticSessionRecorder recorder;
    StreamStatsReport r;
    r.role = "host";
    // The estimate is in kbit/s: 800 gives 0.36 GB per hour and 2400 gives 1.08.
    recorder.observe(r, 100, DataUseEstimate{800, 2400});
    recorder.observe(r, 101, std::nullopt);  // keeps the estimate

    // The end lies before the first report at 100, so the length is held at 0 instead of going
    // negative. The caller's byte count takes the place of the ledger's fact for that metric.
    auto report = finish(recorder, 99, {{M::transportSentBytes, S::observed, 42}});
    EXPECT_EQ(report.seconds, 0) << "finished before it started";
    EXPECT_EQ(report.value(M::transportSentBytes), 42);
    // Counts the entries, because value alone would not reveal a duplicate left by the merge.
    int sentFacts = 0;
    for (const auto& f : report.facts) sentFacts += f.metric == M::transportSentBytes;
    EXPECT_EQ(sentFacts, 1);
    EXPECT_DOUBLE_EQ(*report.value(M::estimateLowGBPerHour), 0.36);
    EXPECT_DOUBLE_EQ(*report.value(M::estimateHighGBPerHour), 1.08);
    EXPECT_EQ(find(report.facts, M::estimateHighGBPerHour)->source, S::inferred);

    // 90,000 s exceeds a day, so the length is capped at 86,400 and the report still validates.
    report = finish(recorder, 100 + 90'000);
    EXPECT_EQ(report.seconds, 86'400);
    EXPECT_NO_THROW(report.validate());
}

}  // namespace
}  // namespace morlane
