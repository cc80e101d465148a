/*
 * Feeds fixed tables to a transport sampler and to two functions that decide how much bandwidth a
 * guest may use, and compares the results exactly. The sampler remembers earlier readings, so its
 * rows are sequences of steps run in order. The ceiling functions work from one observation and a
 * time: the first derives the owner's share for a guest, and the second limits such a share by the
 * guest's own reading. Missing, stale or congested input gives an empty ceiling, not zero.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "RemoteShared/Media/GuestBudgetPolicy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// NaN never equals itself, so the tables use it only as input and never as an expected value.
constexpr auto kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GuestTransportSampler, Sequences) {
    struct Step {
        std::optional<std::string> identity;
        std::optional<double> timestamp;
        std::optional<double> bytes;
        // The round trip of a reading that yields no rate stays out of the baseline: B's first 20
        // is left out, so its next reading reports 25. A NaN round trip leaves the baseline as it
        // was.
        std::optional<double> rtt;
        GuestTransportSampler::Reading expected;
    };
    // A rate is the byte difference times 8, over 1000, over the seconds between readings: 125000
    // bytes in 1 s give 1000. A reading refused for its distance still becomes the new starting
    // point: after gaps of 0.2 s and 2.5 s, the step from 13.7 to 14.7 gives (300000 - 175000) * 8
    // / 1000 = 1000.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"one second and 125000 bytes is 1000 kbit/s",
         {{"A", 10, 0, {}, {}}, {"A", 11, 125000, {}, {1000, std::nullopt}}}},
        {"too close, too far, and measured against the refused reading",
         {{"A", 10, 0, 40.0, {}},
          {"A", 11, 125000, 40.0, {1000, 40}},
          {"A", 11.2, 150000, 30.0, {}},
          {"A", 13.7, 175000, 30.0, {}},
          {"A", 14.7, 300000, 35.0, {1000, 35}}}},
        {"fewer bytes than before", {{"A", 10, 5000, {}, {}}, {"A", 11, 4000, {}, {}}}},
        {"the baseline follows the lowest round trip",
         {{"A", 10, 0, 50.0, {}},
          {"A", 11, 1000, 40.0, {8, 40}},
          {"A", 12, 2000, 30.0, {8, 30}},
          {"A", 13, 3000, 35.0, {8, 30}},
          {"A", 14, 4000, kNaN, {8, 30}},
          {"B", 15, 5000, 20.0, {}},
          {"B", 16, 6000, 25.0, {8, 25}}}},
        {"a reading without identity, time or bytes forgets everything",
         {{"A", 10, 0, 30.0, {}},
          {"A", 11, 1000, 30.0, {8, 30}},
          {"", 12, 2000, 30.0, {}},
          {"A", 13, 3000, 30.0, {}},
          {"A", 14, 4000, 30.0, {8, 30}},
          {"A", 15, -1, 30.0, {}},
          {"A", 16, 6000, 30.0, {}},
          {"A", kNaN, 7000, 30.0, {}},
          {"A", 18, 8000, 30.0, {}}}},
    };
    for (const auto& row : rows) {
        // A new sampler for each row keeps one sequence's last reading and baseline out of the
        // next.
        GuestTransportSampler sampler;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const auto& s = row.steps[i];
            EXPECT_EQ(sampler.sample(s.identity, s.timestamp, s.bytes, s.rtt), s.expected) << row.name << " #" << i;
        }
    }
}

// Builds a reading taken at time 100 with no congestion in it, so that a row can spoil a single
// field and show what that field alone does.
GuestBudgetObservation owner(double capacity, double ownerKbps, std::map<std::string, double> guests) {
    GuestBudgetObservation o;
    o.at = 100;
    o.capacityKbps = capacity;
    o.ownerMediaKbps = ownerKbps;
    o.guestKbps = std::move(guests);
    o.controlBufferedBytes = 0;
    o.rttMs = 30;
    o.baselineRTTMs = 20;
    o.pacerDelayMs = 5;
    return o;
}

// Changes a copy, so the shared base keeps its values from row to row.
GuestBudgetObservation with(GuestBudgetObservation o, const std::function<void(GuestBudgetObservation&)>& f) {
    f(o);
    return o;
}

TEST(GuestBudgetPolicy, OwnerShare) {
    const auto base = owner(2000, 600, {{"g1", 0}, {"g2", 100}});
    // The expected values fit 0.7 * capacity - owner media - file - FEC - 128, divided by the
    // number of guests: (1400 - 600 - 128) / 2 = 336. Another 100 + 50 for file and FEC lowers
    // that by 75 to 261. The 100 that g2 already uses does not reduce g1's share here.
    const struct {
        const char* name;
        GuestBudgetObservation observation;
        // A reading counts for less than 2 s: at an age of 1.99 s it is used, at 2 s it is not,
        // and a time before the reading is refused too.
        double now;
        // A share under 128 becomes no ceiling instead of a small one: owner media of 175 leaves
        // 420 - 175 - 128 = 117. The round-trip rows refuse from 50 ms above the baseline on: 150
        // over 100 and 70 over 20.
        std::optional<double> ceiling;
    } rows[] = {
        {"fair share of two guests", base, 100, 336},
        {"a single guest's headroom", owner(600, 150, {{"g1", 0}}), 100, 142},
        {"a little less headroom", owner(600, 160, {{"g1", 0}}), 100, 132},
        {"headroom below 128", owner(600, 175, {{"g1", 0}}), 100, std::nullopt},
        {"at most 1000", owner(10000, 100, {{"g1", 0}}), 100, 1000},
        {"1.99 s old", base, 101.99, 336},
        {"2 s old", base, 102, std::nullopt},
        {"from the future", base, 99.9, std::nullopt},
        {"a queued control byte", with(base, [](auto& o) { o.controlBufferedBytes = 1; }), 100, std::nullopt},
        {"control channel unknown", with(base, [](auto& o) { o.controlBufferedBytes.reset(); }), 100, std::nullopt},
        {"pacer 50 ms", with(base, [](auto& o) { o.pacerDelayMs = 50; }), 100, std::nullopt},
        {"round trip 150 over 100", with(base, [](auto& o) { o.rttMs = 150; o.baselineRTTMs = 100; }), 100,
         std::nullopt},
        {"round trip 149.9 over 100", with(base, [](auto& o) { o.rttMs = 149.9; o.baselineRTTMs = 100; }), 100, 336},
        {"round trip 69 over 20", with(base, [](auto& o) { o.rttMs = 69; }), 100, 336},
        {"round trip 70 over 20", with(base, [](auto& o) { o.rttMs = 70; }), 100, std::nullopt},
        {"three guests", owner(2000, 600, {{"g1", 0}, {"g2", 0}, {"g3", 0}}), 100, std::nullopt},
        {"a guest rate that is not a number", owner(2000, 600, {{"g1", 0}, {"g2", kNaN}}), 100, std::nullopt},
        {"file transfer takes its part", with(base, [](auto& o) { o.fileKbps = 100; o.fecKbps = 50; }), 100, 261},
        {"no capacity estimate", with(base, [](auto& o) { o.capacityKbps.reset(); }), 100, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GuestBudgetPolicy::ceilingKbps("g1", row.observation, row.now), row.ceiling) << row.name;
    }
}

TEST(GuestBudgetPolicy, GuestBound) {
    GuestTransportObservation guest;
    guest.at = 100;
    guest.totalKbps = 200;
    guest.capacityKbps = 300;
    // Returns a changed copy, so the captured guest stays as it is for the rows that use it
    // directly.
    auto g = [&](const std::function<void(GuestTransportObservation&)>& f) {
        auto copy = guest;
        f(copy);
        return std::optional(copy);
    };
    // The smaller of owner share and guest capacity wins, up to 1000: 900 against 300 gives 300,
    // 1500 against 5000 gives 1000. Either one under 128 leaves no ceiling.
    const struct {
        const char* name;
        std::optional<double> owner;
        // The send rate enters none of the expected numbers, yet without it there is no ceiling. A
        // round trip of 500 without a baseline to compare it with is ignored.
        std::optional<GuestTransportObservation> guest;
        double now;
        std::optional<double> ceiling;
    } rows[] = {
        {"the guest's capacity bounds", 900, guest, 100, 300},
        {"both above 1000", 1500, g([](auto& o) { o.capacityKbps = 5000; }), 100, 1000},
        {"the owner's share bounds", 200, guest, 101, 200},
        {"owner share under 128", 127.9, guest, 100, std::nullopt},
        {"no owner share", std::nullopt, guest, 100, std::nullopt},
        {"no guest reading", 900, std::nullopt, 100, std::nullopt},
        {"stale guest reading", 900, guest, 102, std::nullopt},
        {"no send rate", 900, g([](auto& o) { o.totalKbps.reset(); }), 100, std::nullopt},
        {"guest capacity under 128", 900, g([](auto& o) { o.capacityKbps = 127; }), 100, std::nullopt},
        {"absent round trips are not held against the guest", 900, g([](auto& o) { o.rttMs = 500; }), 100, 300},
        {"a queue on the guest's path", 900, g([](auto& o) { o.rttMs = 150; o.baselineRTTMs = 100; }), 100,
         std::nullopt},
        {"pacer 50 ms", 900, g([](auto& o) { o.pacerDelayMs = 50; }), 100, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GuestBudgetPolicy::boundedCeilingKbps(row.owner, row.guest, row.now), row.ceiling) << row.name;
    }
}

}  // namespace
}  // namespace morlane
