/*
 * Checks the sample windows behind the latency and cadence figures: nearest-rank percentiles, the
 * sample limits, the skipping of non-finite values and the gaps between frame times. Draining
 * returns the figures of an interval and empties the window, so expectations depend on the order
 * of records and drains. Most expected values are worked out by hand. The last test instead writes
 * random sets to a text file, runs a Python script over it and compares the answers with the
 * window's own, in the order the sets were drained.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RemoteShared/Stats/FrameCadenceWindow.hpp"
#include "RemoteShared/Stats/LatencyWindow.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(LatencyWindow, PercentilesFollowTheNearestRankRule) {
    LatencyWindow window;
    EXPECT_EQ(window.drainPercentiles(), LatencyWindow::Percentiles{});

    window.record(7.5);
    EXPECT_EQ(window.drainPercentiles(), (LatencyWindow::Percentiles{7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 1}));

    for (double v : {4.0, 9.0, 1.0, 10.0, 2.0, 6.0, 3.0, 8.0, 5.0, 7.0}) window.record(v);
    // The rank is the percentile times the count, rounded up. With ten samples p50 takes the 5th
    // smallest, p90 the 9th, and p95 (9.5) and p99 (9.9) both the 10th. Interpolation would give
    // 5.5 for p50.
    EXPECT_EQ(window.drainPercentiles(), (LatencyWindow::Percentiles{5, 9, 10, 10, 1, 10, 10}));

    for (int i = 1; i <= 2048; ++i) window.record(i);
    const auto full = window.drainPercentiles();
    // The values 1 to 2048 equal their own ranks: 1843.2, 1945.6 and 2027.52 round up to 1844,
    // 1946 and 2028.
    EXPECT_EQ(full.p90, 1844);
    EXPECT_EQ(full.p95, 1946);
    EXPECT_EQ(full.p99, 2028);
}

TEST(LatencyWindow, KeepsTheFirst2048FiniteSamplesOfAnInterval) {
    LatencyWindow window;
    window.record(std::numeric_limits<double>::quiet_NaN());
    window.record(std::numeric_limits<double>::infinity());
    for (int i = 0; i < 2049; ++i) window.record(i);
    EXPECT_EQ(window.samples().size(), 2048u);
    // The samples kept are 0 to 2047, so a value is its rank less one: rank 1024 gives 1023 and
    // rank 1844 gives 1843. The 2049th value was dropped, and NaN and infinity took no slot.
    EXPECT_EQ(window.drain(), (LatencyWindow::Summary{1023, 1843, 2048}));
    EXPECT_EQ(window.drain(), LatencyWindow::Summary{});

    const auto* storage = window.samples().data();
    for (int i = 0; i < 2048; ++i) window.record(-i);
    EXPECT_EQ(window.samples().size(), 2048u);
    EXPECT_EQ(window.samples().data(), storage) << "the window reuses its storage";
}

TEST(FrameCadenceWindow, GapsSpanDrainsAndAnEarlierTimeRecordsNoGap) {
    FrameCadenceWindow cadence;
    cadence.record(10.0);
    cadence.record(10.5);
    cadence.record(10.4);  // earlier: no gap, but it becomes the last time and counts
    // Measured from 10.4, this gap is 200 ms. With the 500 ms from 10.0 to 10.5 that makes two
    // gaps for four frames.
    cadence.record(10.6);
    EXPECT_EQ(cadence.gaps().size(), 2u);
    const auto first = cadence.drain();
    EXPECT_EQ(first.frames, 4);
    EXPECT_NEAR(*first.max, 500, 1e-9);

    cadence.record(11.6);  // spans the drain boundary from 10.6
    const auto second = cadence.drain();
    EXPECT_EQ(second.frames, 1);
    EXPECT_NEAR(*second.p50, 1000, 1e-9);
    EXPECT_EQ(cadence.drain(), FrameCadenceWindow::Summary{});

    // The first call adds a gap of 8400 ms from 11.6, so 1026 gaps compete for 1024 places. This
    // window drops the oldest, where LatencyWindow refuses the newest.
    for (int i = 0; i <= 1025; ++i) cadence.record(20.0 + i);  // 1025 gaps after the first of these
    const auto gaps = cadence.gaps();
    ASSERT_EQ(gaps.size(), 1024u);
    EXPECT_NEAR(gaps.front(), 1000, 1e-6) << "the oldest gap (from 11.6) gave way";
}

// 10,000 random sample sets through the window and through numpy's inverted-CDF percentiles.
TEST(LatencyWindow, AgreesWithNumpyOnRandomSampleSets) {
    constexpr int kSets = 10'000;
    std::mt19937_64 random(20261214);
    std::uniform_real_distribution<double> real(-50.0, 5000.0);
    std::uniform_int_distribution<int> small(0, 20);
    std::uniform_int_distribution<int> percent(0, 99);

    const auto folder = std::filesystem::temp_directory_path() / ("morlane-percentiles-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto input = folder / "sets.txt";
    const auto output = folder / "reference.txt";

    std::vector<LatencyWindow::Percentiles> ours;
    ours.reserve(kSets);
    {
        // The enclosing block closes the stream, which flushes the file before the script reads
        // it.
        std::ofstream out(input);
        // Seventeen significant digits bring a double back unchanged from text, which the exact
        // comparison below relies on.
        out.precision(17);
        LatencyWindow window;
        for (int set = 0; set < kSets; ++set) {
            const int kind = percent(random);
            // About 3 sets in 100 hold 2000 to 2792 samples, so some pass the 2048 limit; the
            // others hold 1 to 199.
            const int size = kind < 3 ? 2000 + percent(random) * 8 : 1 + percent(random) * 2;
            for (int i = 0; i < size; ++i) {
                double v = kind % 2 == 0 ? static_cast<double>(small(random)) : real(random);  // ties or spread
                if (percent(random) == 0) v = (i % 2) ? std::numeric_limits<double>::quiet_NaN()
                                                      : std::numeric_limits<double>::infinity();
                window.record(v);
                if (std::isnan(v)) {
                    out << "nan ";
                } else if (std::isinf(v)) {
                    out << "inf ";
                } else {
                    out << v << ' ';
                }
            }
            out << '\n';
            ours.push_back(window.drainPercentiles());
        }
    }

    const std::string command = "/usr/bin/python3 " MORLANE_SOURCE_DIR "/tests/RemoteShared/Stats/nearest_rank_reference.py " +
                                input.string() + " > " + output.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::ifstream reference(output);
    std::string line;
    int mismatches = 0;
    for (int set = 0; set < kSets; ++set) {
        ASSERT_TRUE(std::getline(reference, line)) << "reference ended at set " << set;
        const auto& p = ours[static_cast<std::size_t>(set)];
        if (line == "empty") {
            EXPECT_EQ(p.count, 0) << "set " << set;
            continue;
        }
        std::istringstream fields(line);
        std::string text;
        std::vector<double> expected;
        while (fields >> text) expected.push_back(std::strtod(text.c_str(), nullptr));
        ASSERT_EQ(expected.size(), 6u);
        const std::vector<std::optional<double>> actual{p.p50, p.p90, p.p95, p.p99, p.min, p.max};
        for (std::size_t i = 0; i < 6; ++i) {
            // Nearest rank picks an existing sample and computes nothing, so the values must match
            // exactly, without a tolerance.
            if (!(actual[i] && *actual[i] == expected[i])) {
                ++mismatches;
                ADD_FAILURE() << "set " << set << " value " << i << ": window " << actual[i].value_or(-1)
                              << ", numpy " << expected[i];
            }
        }
        if (mismatches > 10) break;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morlane
