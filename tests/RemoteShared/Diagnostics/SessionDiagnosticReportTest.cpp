#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "RemoteShared/Diagnostics/SessionDiagnosticReport.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using Metric = DiagnosticFact::Metric;
using Source = DiagnosticFact::Source;

SessionDiagnosticReport sampleReport() {
    SessionDiagnosticReport report;
    report.id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    report.createdAt = 787000000.25;
    report.kind = SessionDiagnosticReport::Kind::session;
    report.outcome = SessionDiagnosticReport::Outcome::sessionEnded;
    report.seconds = 59.9;
    report.samples = 12;
    report.facts = {
        {Metric::networkRoundTripMs, Source::observed, 41.2},
        {Metric::hostThermal, Source::unknown, std::nullopt},
    };
    report.artifact = DiagnosticArtifact{DiagnosticArtifact::Platform::mac, "1.4", "212", {15, 2, 0}};
    return report;
}

bool throwsInvalidMessage(const SessionDiagnosticReport& report) {
    try {
        report.validate();
    } catch (const RemoteError& error) {
        return error.kind() == RemoteError::Kind::invalidMessage;
    }
    return false;
}

TEST(SessionDiagnosticReport, ValidateRefusesEachBrokenBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, std::function<void(SessionDiagnosticReport&)>> broken[] = {
        {"version 2", [](auto& r) { r.version = 2; }},
        {"createdAt NaN", [&](auto& r) { r.createdAt = nan; }},
        {"seconds above a day", [](auto& r) { r.seconds = 86400.5; }},
        {"seconds negative", [](auto& r) { r.seconds = -1; }},
        {"seconds infinite", [&](auto& r) { r.seconds = inf; }},
        {"seconds NaN", [&](auto& r) { r.seconds = nan; }},
        {"samples above a million", [](auto& r) { r.samples = 1'000'001; }},
        {"samples negative", [](auto& r) { r.samples = -1; }},
        {"49 facts",
         [](auto& r) {
             r.facts.clear();
             for (int i = 0; i < 49; ++i) r.facts.push_back({static_cast<Metric>(i % 42), Source::observed, 1.0});
         }},
        {"metric twice", [](auto& r) { r.facts.push_back({Metric::networkRoundTripMs, Source::inferred, 3.0}); }},
        {"no value but observed", [](auto& r) { r.facts.push_back({Metric::videoKbps, Source::observed, std::nullopt}); }},
        {"negative value", [](auto& r) { r.facts.push_back({Metric::videoKbps, Source::observed, -0.5}); }},
        {"infinite value", [&](auto& r) { r.facts.push_back({Metric::videoKbps, Source::observed, inf}); }},
        {"os of two numbers", [](auto& r) { r.artifact->os = {15, 2}; }},
        {"os part above 1000", [](auto& r) { r.artifact->os = {15, 1001, 0}; }},
        {"os part negative", [](auto& r) { r.artifact->os = {15, -1, 0}; }},
        {"version with a letter", [](auto& r) { r.artifact->version = "1.4b"; }},
    };
    ASSERT_NO_THROW(sampleReport().validate());
    for (const auto& [name, breakIt] : broken) {
        SCOPED_TRACE(name);
        auto report = sampleReport();
        breakIt(report);
        EXPECT_TRUE(throwsInvalidMessage(report));
    }

    auto edges = sampleReport();
    edges.seconds = -0.0;
    edges.samples = 1'000'000;
    edges.facts = {{Metric::videoKbps, Source::unknown, 0.0}, {Metric::decodeMeanMs, Source::inferred, -0.0}};
    edges.artifact.reset();
    EXPECT_NO_THROW(edges.validate());
    edges.seconds = 86400;
    edges.artifact = DiagnosticArtifact{DiagnosticArtifact::Platform::phone, std::nullopt, std::nullopt, {0, 0, 1000}};
    EXPECT_NO_THROW(edges.validate());
}

TEST(SessionDiagnosticReport, JsonRoundTripAndFileForm) {
    const auto report = sampleReport();
    const std::string text = report.encoded();
    EXPECT_EQ(text,
              R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAt":787000000.25,"kind":"session",)"
              R"("outcome":"sessionEnded","seconds":59.9,"samples":12,"facts":[{"metric":"networkRoundTripMs",)"
              R"("source":"observed","value":41.2},{"metric":"hostThermal","source":"unknown"}],)"
              R"("artifact":{"platform":"mac","version":"1.4","build":"212","os":[15,2,0]}})");
    EXPECT_EQ(SessionDiagnosticReport::decode(text), report);

    auto bare = report;
    bare.artifact.reset();
    EXPECT_EQ(bare.encoded().find("artifact"), std::string::npos);

    // Either case of the id, unknown keys ignored.
    const auto lower = SessionDiagnosticReport::decode(
        R"({"version":1,"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","createdAt":5,"kind":"fullPreflight",)"
        R"("outcome":"timedOut","seconds":1,"samples":0,"facts":[],"extra":{"x":1}})");
    EXPECT_EQ(lower.id, report.id);
    EXPECT_EQ(lower.kind, SessionDiagnosticReport::Kind::fullPreflight);

    // An unknown raw value anywhere makes the whole file unreadable.
    const char* const unreadable[] = {
        R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAt":5,"kind":"other","outcome":"timedOut","seconds":1,"samples":0,"facts":[]})",
        R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAt":5,"kind":"session","outcome":"timedOut","seconds":1,"samples":0,"facts":[{"metric":"warpFactor","source":"observed","value":1}]})",
        R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAt":5,"kind":"session","outcome":"timedOut","seconds":1,"samples":0,"facts":[],"artifact":{"platform":"tablet","os":[1,2,3]}})",
        R"({"version":1,"id":"not-a-uuid","createdAt":5,"kind":"session","outcome":"timedOut","seconds":1,"samples":0,"facts":[]})",
        R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAt":5,"kind":"session","outcome":"timedOut","seconds":1,"facts":[]})",
    };
    for (const char* file : unreadable) {
        EXPECT_THROW(SessionDiagnosticReport::decode(file), JsonDecodeError) << file;
    }
}

TEST(SessionDiagnosticReport, PreviewLines) {
    const auto report = sampleReport();
    EXPECT_EQ(report.preview(),
              "Morlane local diagnostics \u00B7 session \u00B7 sessionEnded\n"
              "Artifact mac \u00B7 version 1.4 build 212 \u00B7 OS 15.2.0\n"
              "Report window 59s \u00B7 12 samples. No screen, text, host name, address or pairing identifiers.\n"
              "Observed facts describe this artifact/session; inferred causes are suggestions. Unknown does not mean zero.\n"
              "Transport payload is not carrier billing or IP/wire overhead. Video RTP excludes other streams. GB is decimal.\n"
              "Preflight measures bounded authenticated app echoes and current health, not throughput or physical latency.\n"
              "Selected-pair network RTT ms: 41.20 [observed]\n"
              "Computer public thermal state (0\u20133): unknown [unknown]");

    auto bare = sampleReport();
    bare.artifact.reset();
    const std::string preview = bare.preview();
    EXPECT_EQ(preview.substr(preview.find('\n') + 1, 17), "Artifact unknown\n");

    DiagnosticArtifact phone;
    phone.platform = DiagnosticArtifact::Platform::phone;
    phone.build = "7";
    phone.os = {17, 0, 1};
    EXPECT_EQ(phone.line(), "Artifact phone \u00B7 version unknown build 7 \u00B7 OS 17.0.1");
}

TEST(SessionDiagnosticReport, DataUseSummary) {
    SessionDiagnosticReport report;
    report.facts = {{Metric::transportSentBytes, Source::observed, 400.0},
                    {Metric::transportReceivedBytes, Source::unknown, std::nullopt}};
    EXPECT_EQ(report.dataUseSummary(), std::nullopt);

    report.facts = {{Metric::transportSentBytes, Source::observed, 400.0},
                    {Metric::transportReceivedBytes, Source::observed, 112.0}};
    EXPECT_EQ(report.dataUseSummary(),
              "Data used 1 KB total \u00B7 these counters could not split video and audio from files, so only the "
              "total is shown.");

    report.facts = {
        {Metric::transportSentBytes, Source::observed, 1.0e9},
        {Metric::transportReceivedBytes, Source::observed, 0.234e9},
        {Metric::mediaRTPBytes, Source::observed, 20.5e6},
        {Metric::oneOffFileBytes, Source::observed, 999.0},
        {Metric::transportAverageGBPerHour, Source::inferred, 1.5},
        {Metric::mediaAverageGBPerHour, Source::inferred, 1.256},
        {Metric::estimateLowGBPerHour, Source::inferred, 0.25},
        {Metric::estimateHighGBPerHour, Source::inferred, 2.0},
    };
    EXPECT_EQ(report.dataUseSummary(),
              "Data used 1.23 GB total \u00B7 video + audio 20.5 MB \u00B7 files 1 KB \u00B7 other unknown \u00B7 "
              "measured 1.50 GB/hour total \u00B7 measured 1.26 GB/hour video + audio \u00B7 last preset estimate "
              "0.25\u20132.00 GB/hour video + audio (repair, files and guests not included).");
    // The summary sits between the fixed notes and the fact lines.
    EXPECT_NE(report.preview().find("latency.\nData used 1.23 GB total"), std::string::npos);
}

TEST(SessionDiagnosticReport, ValueAndNumeric) {
    auto report = sampleReport();
    EXPECT_EQ(report.value(Metric::networkRoundTripMs), 41.2);
    EXPECT_EQ(report.value(Metric::hostThermal), std::nullopt);
    EXPECT_EQ(report.value(Metric::videoKbps), std::nullopt);

    EXPECT_EQ(DiagnosticArtifact::numeric("1.10.0"), "1.10.0");
    EXPECT_EQ(DiagnosticArtifact::numeric(std::string(32, '9')), std::string(32, '9'));
    for (const char* refused : {"", "1.0 (2)", "1 0", "1.0b", "v1"}) {
        EXPECT_EQ(DiagnosticArtifact::numeric(std::string(refused)), std::nullopt) << refused;
    }
    EXPECT_EQ(DiagnosticArtifact::numeric(std::string(33, '1')), std::nullopt);
    EXPECT_EQ(DiagnosticArtifact::numeric(std::nullopt), std::nullopt);
}

TEST(DiagnosticArtifact, CurrentDropsNonNumericVersionsAndReadsTheSystem) {
    const auto artifact = DiagnosticArtifact::current(std::string("2.0"), std::string("build 7"));
    EXPECT_EQ(artifact.platform, DiagnosticArtifact::Platform::mac);
    EXPECT_EQ(artifact.version, "2.0");
    EXPECT_EQ(artifact.build, std::nullopt);
    EXPECT_TRUE(artifact.valid());

    EXPECT_EQ(DiagnosticArtifact::versionNumbers("13"), (std::vector<std::int64_t>{13, 0, 0}));
    EXPECT_EQ(DiagnosticArtifact::versionNumbers("24.04"), (std::vector<std::int64_t>{24, 4, 0}));
    EXPECT_EQ(DiagnosticArtifact::versionNumbers("6.1.0-18-amd64"), (std::vector<std::int64_t>{6, 1, 0}));
    EXPECT_EQ(DiagnosticArtifact::versionNumbers("rolling"), std::nullopt);
}

TEST(DiagnosticFact, CatalogueRawValuesRoundTrip) {
    const auto& all = DiagnosticFact::allMetrics();
    EXPECT_STREQ(DiagnosticFact::rawValue(all.front()), "authenticatedEchoes");
    EXPECT_STREQ(DiagnosticFact::rawValue(all.back()), "mediaAverageGBPerHour");
    EXPECT_STREQ(DiagnosticFact::title(Metric::awdlCause), "AWDL causation");
    for (const auto metric : all) EXPECT_EQ(DiagnosticFact::metricFromRaw(DiagnosticFact::rawValue(metric)), metric);
    EXPECT_EQ(DiagnosticFact::metricFromRaw("NetworkRoundTripMs"), std::nullopt);
}

}  // namespace
