// The interval report a host peer assembles from its statistics and its own state, fed with
// scripted statistics (WebRTC in process for the peer itself; no session is needed).

#include <gtest/gtest.h>

#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

using Value = StreamStatsEntry::Value;

// Builds scripted statistics entries and feeds them to a real host peer on a manual clock, then
// compares the reports, guest observations and budget observations that come back. The fixture
// keeps one log per outlet, and each interval adds at most one entry to a log, so an index in a
// log is the interval's number from zero. Rates come from differences between intervals, so a test
// needs at least two intervals to see one. State such as the ladder or the counters has to be set
// before the interval whose report should show it.
StreamStatsEntry statsEntry(std::string id, std::string type, std::map<std::string, Value, std::less<>> values,
                            double timestamp = 0) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    e.timestamp = timestamp;
    return e;
}

// Keeps what it is told to observe and answers the rest with fixed values: sizes are zero and
// nothing is permitted. Tests here can therefore judge only the observations.
struct RecordingBudget final : MediaResourceBudgetLink {
    std::vector<MediaCapacityObservation> observations;
    void remoteDescriptionApplied(std::string_view) override {}
    void setLadderSteppedDown(bool) override {}
    void observe(const MediaCapacityObservation& observation) override { observations.push_back(observation); }
    void end() override {}
    std::size_t messageBytes(double) override { return 0; }
    std::size_t queueBytes(double) override { return 0; }
    bool permits(std::size_t, double, std::optional<std::uint64_t>, std::optional<std::uint64_t>) override { return false; }
};

class PeerMediaReport : public ::testing::Test {
protected:
    PeerMediaReport() {
        PeerMedia::Environment environment;
        environment.main = &main_;
        environment.defaults = &defaults_;
        environment.clock = &main_.clock();
        environment.power = &power_;
        // Hands the peer the fixture's own budget, so the test can read the observations the peer
        // makes through it.
        environment.makeResourceBudget = [this](bool) { return budget_; };
        PeerMedia::Options options;
        options.hevc = false;
        options.hevc444 = false;
        peer_ = PeerMedia::make(options, environment);
        peer_->onSenderStatistics = [this](const StreamStatsReport& report) { reports_.push_back(report); };
        peer_->onGuestTransportStatistics = [this](const GuestTransportObservation& o) { guests_.push_back(o); };
    }
    ~PeerMediaReport() override {
        // The callbacks capture this fixture, so the peer is closed and the tasks already queued
        // are run while the logs still exist.
        peer_->close();
        main_.runUntilIdle();
    }

    // One interval one second after the last: the transport has sent `bytes` in all, the selected
    // pair (when `paired`) measures `rttSeconds`.
    void interval(double bytes, double rttSeconds, bool paired = true) {
        // The peer reads this same clock, so it moves in step with the timestamp below. One
        // timestamp unit is one second: 125,000 more bytes between two calls give 1,000,000 bits
        // per second, or 1000 kbit/s.
        main_.advance(1s);
        ++second_;
        std::map<std::string, Value, std::less<>> transport{{"bytesSent", Value{bytes}}, {"bytesReceived", Value{bytes / 10}}};
        // This id is the start of the chain the peer follows: transport T names pair P, and P
        // names candidates L and R. Leaving it out makes the pair unknown even though bytes still
        // flow.
        if (paired) transport["selectedCandidatePairId"] = Value{std::string("P")};
        std::vector<StreamStatsEntry> entries{statsEntry("T", "transport", transport, second_)};
        if (paired) {
            entries.push_back(statsEntry("P", "candidate-pair", {{"localCandidateId", Value{std::string("L")}},
                                                                 {"remoteCandidateId", Value{std::string("R")}},
                                                                 {"currentRoundTripTime", Value{rttSeconds}},
                                                                 {"bytesSent", Value{bytes}}},
                                         second_));
            // Both candidates are of type host, which is what makes the route read "Direct". Their
            // addresses come from a range reserved for documentation.
            entries.push_back(statsEntry("L", "local-candidate", {{"candidateType", Value{std::string("host")}},
                                                                  {"address", Value{std::string("192.0.2.1")}}}));
            entries.push_back(statsEntry("R", "remote-candidate", {{"candidateType", Value{std::string("host")}},
                                                                   {"address", Value{std::string("192.0.2.2")}}}));
        }
        peer_->handleStatistics(entries);
    }

    // The peer is given plain pointers to the executor, defaults and power conditions, so these
    // stand before it: members are destroyed in reverse order and the peer goes first.
    ManualExecutor main_;
    MemoryDefaults defaults_;
    FixedPowerConditions power_{HostThermalState::serious, true};
    std::shared_ptr<RecordingBudget> budget_ = std::make_shared<RecordingBudget>();
    std::shared_ptr<PeerMedia> peer_;
    std::vector<StreamStatsReport> reports_;
    std::vector<GuestTransportObservation> guests_;
    double second_ = 0;
};

TEST_F(PeerMediaReport, IntervalsCarryCountersRatesAndTheHostsState) {
    // Adds to the live counters under their lock. Reporting an interval starts the count again:
    // the 3 skipped before the first report never reach the second, which shows 2 and not 5.
    auto skip = [this](int n) { peer_->counters()->withLock([n](StreamCounters::State& s) { s.snapshot.pushSkipped += n; }); };
    peer_->applyLadder({1, 30, 0.5, "network"});
    peer_->setLoadState(BusyState{BusyState::Level::strained, 30, 1000, "thermal"}, "applied, no cap", false);
    skip(3);
    interval(0, 0.012);
    skip(2);
    interval(125'000, 0.012);
    // 14.26 ms less the 12 ms baseline is 2.26, expected in the report as 2.3.
    interval(250'000, 0.01426);
    ASSERT_EQ(reports_.size(), 3u);

    EXPECT_FALSE(reports_[0].pushSkipped) << "the first report's counters are discarded";
    EXPECT_EQ(reports_[1].pushSkipped, 2) << "the second carries only its own interval";
    EXPECT_FALSE(reports_[0].networkQueueMs) << "no baseline yet";
    EXPECT_EQ(reports_[2].networkQueueMs, 2.3) << "14.3 ms against the 12 ms baseline";

    const auto& last = reports_.back();
    EXPECT_EQ(last.role, "host");
    EXPECT_EQ(last.route, "Direct");
    // Stays 60 although the ladder and the busy state set above both carry a 30.
    EXPECT_EQ(last.targetFPS, 60);
    EXPECT_EQ(last.ladder, (LadderState{1, 30, 0.5, "network"}));
    EXPECT_EQ(last.busy, (BusyState{BusyState::Level::strained, 30, 1000, "thermal"}));
    EXPECT_EQ(last.senderQueueGovernor, "applied, no cap");
    EXPECT_EQ(last.transportPriorityRequested, "DSCP off \u00B7 priority medium");
    // The number for the serious thermal state the fixture's power conditions give.
    EXPECT_EQ(last.thermalState, 2);
    EXPECT_EQ(last.lowPowerMode, true);
    EXPECT_TRUE(last.lanTrusted.has_value());
    EXPECT_FALSE(last.bweCeilingKbps) << "nothing configured before the remote description";
    ASSERT_TRUE(last.transportUsage);

    // The guests' uplink watcher and the budget see the transport's send rate (1000 kbit/s).
    ASSERT_EQ(guests_.size(), 3u);
    EXPECT_FALSE(guests_[0].totalKbps);
    EXPECT_EQ(guests_[2].totalKbps, 1000.0);
    EXPECT_EQ(guests_[2].baselineRTTMs, 12.0);
    EXPECT_FALSE(guests_[2].controlBufferedBytes) << "the control channel is not open";
    ASSERT_EQ(budget_->observations.size(), 3u);
    // No RTP entry is fed, so with a selected pair the video rate equals the whole transport rate.
    EXPECT_EQ(budget_->observations[2].videoKbps, 1000.0);
    EXPECT_EQ(budget_->observations[2].totalTransportKbps, 1000.0);
    EXPECT_EQ(budget_->observations[2].route, "Direct");
}

// Without a selected pair the transport is the one naming no pair, the guest reading has no
// rate and the budget's video rate falls back to the report's own.
TEST_F(PeerMediaReport, NoSelectedPair) {
    // The round trip time is not used without a pair, so zero is only a filler.
    interval(0, 0, false);
    interval(125'000, 0, false);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1].route, "Route pending");
    EXPECT_FALSE(guests_[1].totalKbps);
    EXPECT_FALSE(budget_->observations[1].totalTransportKbps);
    EXPECT_EQ(budget_->observations[1].videoKbps, reports_[1].sentKbps);
    EXPECT_FALSE(reports_[1].networkQueueMs);
}

TEST_F(PeerMediaReport, HostSummaryIsHandedOutOnce) {
    EXPECT_FALSE(peer_->takeHostSummary()) << "none before a report";
    // A total this large tests the upper bound: with encoder restart on, the summary must show the
    // limit instead of the 2,000,000,000,000 set here.
    peer_->counters()->withLock([](StreamCounters::State& s) { s.encodedFramesTotal = 2'000'000'000'000; });
    interval(0, 0.01);
    auto summary = peer_->takeHostSummary();
    ASSERT_TRUE(summary);
    EXPECT_FALSE(peer_->takeHostSummary());
    if (peer_->tuning().encoderRestart) {
        EXPECT_EQ(summary->framesEncodedTotal, StreamCounters::kTotalLimit);
    } else {
        EXPECT_EQ(summary->framesEncodedTotal, reports_.back().hostSummary().framesEncodedTotal);
    }
    EXPECT_FALSE(summary->macLink) << "192.0.2.1 is no address of this machine";
    // Two reports pass without a take, yet only one summary can be taken afterwards, so summaries
    // do not queue up.
    interval(1000, 0.01);
    interval(2000, 0.01);
    EXPECT_TRUE(peer_->takeHostSummary()) << "a newer report replaces the one not taken";
    EXPECT_FALSE(peer_->takeHostSummary());
}

TEST_F(PeerMediaReport, NothingAfterClose) {
    // The fixture's destructor closes the peer again, so closing twice has to be harmless.
    // Statistics arriving after the close must leave neither a report nor a summary.
    peer_->close();
    interval(0, 0.01);
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(peer_->takeHostSummary());
}

}  // namespace
