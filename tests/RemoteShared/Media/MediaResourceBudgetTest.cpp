/*
 * Pins down how fast bulk data may go beside live video, using exact numbers and a clock passed in
 * as plain seconds. The first three tests call stateless functions that turn one observation, a
 * time and a round-trip baseline, or a session description, into a rate, a fast-lane verdict or a
 * message size. The rest drive a budget object that keeps state between calls: observe() supplies
 * the rate, elapsed time turns it into byte credit, and permits() spends that credit. Order
 * matters there, because each call moves the credit, the probe rate or the stored time that the
 * next expectation depends on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "RemoteShared/Media/MediaResourceBudget.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Serves both as a pacer delay and as a time. Each ordered comparison with NaN is false, so a
// check of the form "refuse when above the limit" would let it through; the tests demand a
// refusal.
constexpr auto kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves the remaining fields at their defaults, so a case that uses it bare shows the rate before
// any capacity or probe figure is known.
MediaCapacityObservation relay(double at) {
    MediaCapacityObservation o;
    o.at = at;
    o.route = "Relay";
    o.routeDetail = "relay";
    return o;
}

// The default of 5 ms lies well under the 20 ms bound for a quiet LAN, so a test gets the fast
// path unless it raises the value. The separate round-trip sample stays unset.
MediaCapacityObservation lan(double at, double rttMs = 5) {
    MediaCapacityObservation o;
    o.at = at;
    o.route = "Direct";
    o.routeDetail = "lan";
    o.rttMs = rttMs;
    return o;
}

// Takes the observation by value and returns the changed copy, so a base such as `direct` can be
// reused by many rows without one row affecting the next.
MediaCapacityObservation with(MediaCapacityObservation o, const std::function<void(MediaCapacityObservation&)>& f) {
    f(o);
    return o;
}

// Expected rates are kbit/s times 125, which gives bytes per second. With a capacity the rate is
// the smaller of 30 % of it and half the headroom: for 4000 with 3000 of video that includes 200
// of bulk, the headroom is 4000 - 2800 - 128 = 1072, and its half, 536, is below 1200. Route caps
// of 1500 and 16000 then apply. The headroom of 1000 with 900 of video is -28, hence no rate.
TEST(BulkAdmissionPolicy, BytesPerSecond) {
    const auto direct = with(relay(10), [](auto& o) { o.route = "Direct"; o.routeDetail = "p2p"; });
    const struct {
        const char* name;
        MediaCapacityObservation observation;
        double at;
        // Round trip in milliseconds to compare against. With 100 as the baseline, 150 still
        // passes and 151 is refused, so the allowance is 50 ms inclusive.
        std::optional<double> baseline;
        // An empty value means bulk data must not go at all; the tests keep this distinct from a
        // rate of zero.
        std::optional<double> rate;
    } rows[] = {
        {"relay probe start", relay(10), 10, {}, 48000},
        {"direct probe start", direct, 10, {}, 64000},
        {"probe rate clamped to the relay ceiling", with(relay(10), [](auto& o) { o.probeKbps = 9000; }), 10, {},
         1500 * 125},
        {"probe rate clamped to the direct floor", with(direct, [](auto& o) { o.probeKbps = 100; }), 10, {}, 256 * 125},
        {"quiet LAN without capacity", lan(10), 10, {}, 1000000},
        {"LAN slower than 20 ms is not quiet", lan(10, 21), 10, {}, 64000},
        {"3 s old", relay(10), 13, {}, 48000},
        {"older", relay(10), 13.01, {}, std::nullopt},
        {"from the future", relay(10), 9.9, {}, std::nullopt},
        {"unknown route", with(relay(10), [](auto& o) { o.route = "Route pending"; }), 10, {}, std::nullopt},
        {"governor shedding", with(relay(10), [](auto& o) { o.governorDegraded = true; }), 10, {}, std::nullopt},
        {"sender queue 100 ms", with(relay(10), [](auto& o) { o.senderQueueMs = 100; }), 10, {}, std::nullopt},
        {"pacer 50 ms", with(relay(10), [](auto& o) { o.pacerDelayMs = 50; }), 10, {}, std::nullopt},
        {"pacer not a number", with(relay(10), [](auto& o) { o.pacerDelayMs = kNaN; }), 10, {}, std::nullopt},
        {"round trip building up", with(relay(10), [](auto& o) { o.rttMs = 151; }), 10, 100.0, std::nullopt},
        {"round trip within the allowance", with(relay(10), [](auto& o) { o.rttMs = 150; }), 10, 100.0, 48000},
        {"capacity: 30 % of it", with(direct, [](auto& o) { o.capacityKbps = 4000; o.videoKbps = 500; }), 10, {},
         1200 * 125},
        {"capacity: half the headroom",
         with(direct, [](auto& o) { o.capacityKbps = 4000; o.videoKbps = 3000; o.bulkKbps = 200; }), 10, {},
         (4000 - 2800 - 128) / 2.0 * 125},
        {"capacity: relay cap", with(relay(10), [](auto& o) { o.capacityKbps = 20000; }), 10, {}, 1500 * 125},
        {"capacity: direct cap", with(direct, [](auto& o) { o.capacityKbps = 100000; }), 10, {}, 16000 * 125},
        {"no headroom", with(direct, [](auto& o) { o.capacityKbps = 1000; o.videoKbps = 900; }), 10, {}, std::nullopt},
        {"zero capacity", with(direct, [](auto& o) { o.capacityKbps = 0; }), 10, {}, std::nullopt},
        {"negative video", with(direct, [](auto& o) { o.capacityKbps = 1000; o.videoKbps = -1; }), 10, {},
         std::nullopt},
        {"quiet LAN boosts", with(lan(10), [](auto& o) { o.capacityKbps = 4000; o.videoKbps = 500; }), 10, {},
         1000000},
        {"boost with no headroom when the sender's cap fits",
         with(lan(10), [](auto& o) { o.capacityKbps = 1000; o.videoKbps = 1000; o.senderMaxKbps = 1200; }), 10, {},
         1000000},
        {"no boost after an unsettled round trip",
         with(lan(10), [](auto& o) { o.capacityKbps = 4000; o.videoKbps = 500; o.rttSampleMs = 19; }), 10, 2.0,
         1200 * 125},
    };
    for (const auto& row : rows) {
        // Rates are compared exactly, without a tolerance, so a change to the order of the
        // arithmetic can fail a row through rounding alone.
        EXPECT_EQ(BulkAdmissionPolicy::bytesPerSecond(row.observation, row.at, row.baseline), row.rate) << row.name;
    }
}

// Walks the limits of the fast lane. The sample may exceed the baseline a little: 15 against 5
// passes, 18 against 5 does not, though both are under 20 ms. Video of 9000 on a 10000 link
// disqualifies it, unless 2000 of that is bulk data, which leaves 7000, or the sender's cap of
// 12000 applies. No time is passed, so the age of an observation plays no part here.
TEST(BulkAdmissionPolicy, FastLane) {
    const struct {
        const char* name;
        MediaCapacityObservation observation;
        std::optional<double> baseline;
        bool fast;
    } rows[] = {
        {"quiet LAN, no capacity estimate", lan(0), {}, true},
        {"20 ms round trip", lan(0, 20), {}, true},
        {"21 ms round trip", lan(0, 21), {}, false},
        {"p2p", with(lan(0), [](auto& o) { o.routeDetail = "p2p"; }), {}, false},
        {"relay", with(relay(0), [](auto& o) { o.rttMs = 5; }), {}, false},
        {"round-trip sample above 20 ms", with(lan(0), [](auto& o) { o.rttSampleMs = 21; }), {}, false},
        {"round-trip sample far above the baseline", with(lan(0), [](auto& o) { o.rttSampleMs = 18; }), 5.0, false},
        {"round-trip sample near the baseline", with(lan(0), [](auto& o) { o.rttSampleMs = 15; }), 5.0, true},
        {"video fills the link", with(lan(0), [](auto& o) { o.capacityKbps = 10000; o.videoKbps = 9000; }), {}, false},
        {"video fills the link but the sender's cap fits",
         with(lan(0), [](auto& o) { o.capacityKbps = 10000; o.videoKbps = 9000; o.senderMaxKbps = 12000; }), {}, true},
        {"our own bulk data does not count",
         with(lan(0), [](auto& o) { o.capacityKbps = 10000; o.videoKbps = 9000; o.bulkKbps = 2000; }), {}, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BulkAdmissionPolicy::qualifiesForFastLane(row.observation, row.baseline), row.fast) << row.name;
    }
}

// The value counts as large from 65536 upwards, and 0 counts as large too, since in SDP it stands
// for no limit. Only the first matching line decides: a malformed one yields nothing even when a
// good one follows. The attribute must start its line, while blanks around the number and a single
// plus sign are accepted. Twenty nines overflow 64 bits and give no size.
TEST(BulkAdmissionPolicy, MaxMessageSize) {
    // Carries no size attribute of its own, so the last row can use it bare to check the missing
    // case.
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    const struct {
        std::string sdp;
        std::optional<std::int64_t> size;
        bool large;
    } rows[] = {
        {head + "a=sctp-port:5000\r\na=max-message-size:262144\r\n", 262144, true},
        {head + "a=max-message-size:0\r\n", 0, true},
        {head + "a=max-message-size:65535\r\n", 65535, false},
        {head + "a=max-message-size:65536", 65536, true},
        {"a=max-message-size: \t1000 \n", 1000, false},
        {"a=max-message-size:+70000\n", 70000, true},
        {"a=max-message-size:-1\n", -1, false},
        {"a=max-message-size:+-1\n", std::nullopt, false},
        {"a=max-message-size:\n", std::nullopt, false},
        {"a=max-message-size:12ab\n", std::nullopt, false},
        {"a=max-message-size:99999999999999999999\n", std::nullopt, false},
        {" a=max-message-size:70000\n", std::nullopt, false},
        {"a=max-message-size:x\na=max-message-size:70000\n", std::nullopt, false},
        {"a=max-message-size:70000\na=max-message-size:1\n", 70000, true},
        {head, std::nullopt, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BulkAdmissionPolicy::maxMessageSize(row.sdp), row.size) << row.sdp;
        // Checked apart from the size because a parsed value need not be usable: -1 is returned as
        // a size yet does not count as large.
        EXPECT_EQ(BulkAdmissionPolicy::takesLargeMessages(row.sdp), row.large) << row.sdp;
    }
}

// Without a rate the sizes fall back to 16384 and 32768 while permits() refuses, so a plausible
// message size is no sign that sending is allowed. Ending is final: the observation made
// afterwards does not bring the budget back.
TEST(MediaResourceBudget, NothingBeforeTheFirstObservationOrAfterTheEnd) {
    MediaResourceBudget budget(true);
    EXPECT_EQ(budget.messageBytes(0), 16384u);
    EXPECT_EQ(budget.queueBytes(0), 32768u);
    EXPECT_FALSE(budget.permits(100, 0, 0, 0));
    budget.observe(relay(0));
    EXPECT_TRUE(budget.permits(100, 0.5, 0, 0));
    budget.end();
    EXPECT_EQ(budget.messageBytes(0.5), 16384u);
    EXPECT_FALSE(budget.permits(100, 0.6, 0, 0));
    budget.observe(relay(1));
    EXPECT_FALSE(budget.permits(100, 1.5, 0, 0));
}

// The message size follows the rate: 384 kbit/s is 48000 bytes/s, and 2400 bytes is 50 ms of that.
TEST(MediaResourceBudget, RelayStartsAtItsProbeRate) {
    MediaResourceBudget budget(true);
    budget.observe(relay(0));
    EXPECT_EQ(budget.lastObservation()->probeKbps, 384);
    EXPECT_EQ(budget.messageBytes(0), 2400u);
    EXPECT_EQ(budget.queueBytes(0), 32768u);
    // 48000 bytes/s: 0.1 s earns 4800 bytes, two messages of 2400.
    EXPECT_TRUE(budget.permits(2400, 0.1, 0, 0));
    EXPECT_TRUE(budget.permits(2400, 0.1, 0, 0));
    // Same instant as the two before it, so no time has passed to earn more and the 4800 bytes are
    // already spent.
    EXPECT_FALSE(budget.permits(2400, 0.1, 0, 0));
}

// The large queue needs only the fast lane, whereas the 65536-byte message also needs a peer that
// takes it. That is why the second row keeps the 2097152 queue but falls back to 16384 per
// message. At 1000000 bytes/s, half a second earns far more than one large message, so a refusal
// here is about size or rate rather than credit.
TEST(MediaResourceBudget, FastLaneOnAQuietLAN) {
    const struct {
        const char* name;
        bool fastLane;
        bool steppedDown;
        std::int64_t guests;
        bool large;
        std::size_t message;
        std::size_t queue;
        bool permits65536;
    } rows[] = {
        {"quiet LAN, large messages", true, false, 0, true, 65536, 2097152, true},
        {"quiet LAN, small messages", true, false, 0, false, 16384, 2097152, false},
        {"fast lane switched off", false, false, 0, true, 16384, 32768, false},
        {"ladder below its top", true, true, 0, true, 16384, 32768, false},
        {"a guest and no capacity estimate: no rate at all", true, false, 1, true, 16384, 32768, false},
    };
    for (const auto& row : rows) {
        MediaResourceBudget budget(row.fastLane);
        budget.setLadderSteppedDown(row.steppedDown);
        budget.setPeerTakesLargeMessages(row.large);
        budget.observe(lan(0));
        // Rows without guests make no report at all, which is a different situation from reporting
        // zero guests.
        if (row.guests) budget.observeGuests(row.guests, 500, 0);
        EXPECT_EQ(budget.messageBytes(0.5), row.message) << row.name;
        EXPECT_EQ(budget.queueBytes(0.5), row.queue) << row.name;
        EXPECT_EQ(budget.permits(65536, 0.5, 0, 0), row.permits65536) << row.name;
    }
}

TEST(MediaResourceBudget, Refusals) {
    MediaResourceBudget budget(true);
    budget.observe(relay(0));
    EXPECT_FALSE(budget.permits(16385, 1, 0, 0));  // too large for the normal lane, and empties the bucket
    EXPECT_FALSE(budget.permits(2000, 1, 0, 0));   // no credit earned yet
    // 0.05 s at 48000 bytes/s earns 2400, enough for 2000 and leaving 400.
    EXPECT_TRUE(budget.permits(2000, 1.05, 0, 0));
    EXPECT_FALSE(budget.permits(0, 1.2, 0, 0));
    // From 1.05 to 1.2 would have earned 7200 bytes, so this refusal shows that the zero-size
    // request emptied the bucket.
    EXPECT_FALSE(budget.permits(2000, 1.2, 0, 0));
    // Control data waiting: no answer and no credit for the wait.
    EXPECT_FALSE(budget.permits(2000, 1.5, 10, 0));
    EXPECT_FALSE(budget.permits(2000, 1.5, 0, 0));
    EXPECT_TRUE(budget.permits(2000, 1.55, 0, 0));
    // A closed channel or a time before the last credit refuses.
    EXPECT_FALSE(budget.permits(100, 2, std::nullopt, 0));
    EXPECT_FALSE(budget.permits(100, 2.5, 0, std::nullopt));
    // The refusal at 2.5 still moved the credit time forward, so 2.4 now lies in the past.
    EXPECT_FALSE(budget.permits(100, 2.4, 0, 0));
    EXPECT_FALSE(budget.permits(100, kNaN, 0, 0));
    // Passing here shows that the NaN before it was not stored as the last credit time; otherwise
    // later times could no longer be compared with it.
    EXPECT_TRUE(budget.permits(100, 2.6, 0, 0));
    // A full send buffer.
    EXPECT_FALSE(budget.permits(100, 2.7, 0, 32700));
}

TEST(MediaResourceBudget, ProbeFollowsWhatBulkDataManages) {
    // Sends 2400 bytes every 50 ms for one second (the whole 384 kbit/s) with `buffered` bytes
    // waiting, then observes; returns the probe rate.
    auto interval = [](MediaResourceBudget& budget, double start, std::uint64_t buffered,
                       std::optional<double> rttSample = {}) {
        // The result of permits() is ignored on purpose: with a nearly full buffer each attempt is
        // refused, and those refusals are what the probe has to react to.
        for (int i = 1; i <= 20; ++i) budget.permits(2400, start + i * 0.05, 0, buffered);
        // Closes the interval one second after `start`. Callers pass the previous observation's
        // time as `start`, so that consecutive intervals join without a gap.
        budget.observe(with(relay(start + 1), [&](auto& o) { o.rttMs = 40; o.rttSampleMs = rttSample; }));
        return *budget.lastObservation()->probeKbps;
    };
    {
        MediaResourceBudget budget(true);
        // Opens the first interval and gives a 40 ms round trip; without a prior observation there
        // is no rate and each send would be refused.
        budget.observe(with(relay(0), [](auto& o) { o.rttMs = 40; }));
        EXPECT_EQ(interval(budget, 0, 0, 40.0), 576);  // 384 kbit/s used: rises by half
        EXPECT_EQ(interval(budget, 1, 0, 95.0), 288);  // round trip 55 ms over its baseline: halves
    }
    {
        MediaResourceBudget budget(true);
        budget.observe(with(relay(0), [](auto& o) { o.rttMs = 40; }));
        // 384 halves to 192; the next halving would give 96, which the floor raises to 128.
        EXPECT_EQ(interval(budget, 0, 32700), 192);  // every attempt refused for a full buffer: halves
        EXPECT_EQ(interval(budget, 1, 32700), 128);  // never below the floor
        budget.observe(relay(7));                      // 5 s later: the interval is not usable
        EXPECT_EQ(budget.lastObservation()->probeKbps, 128);
    }
    {
        MediaResourceBudget budget(true);
        budget.observe(relay(0));
        budget.observe(relay(1));  // idle: halves towards the start, never below it
        EXPECT_EQ(budget.lastObservation()->probeKbps, 384);
    }
}

TEST(MediaResourceBudget, BulkRateNeedsAUsableInterval) {
    MediaResourceBudget budget(true);
    const auto withTotal = [](double at) { return with(relay(at), [](auto& o) { o.totalTransportKbps = 500; }); };
    budget.observe(withTotal(0));
    // Ten messages of 2400 bytes are 24000 bytes in one second, or 192 kbit/s. Each 0.1 s earns
    // 4800, so none is refused and the whole amount counts.
    for (int i = 1; i <= 10; ++i) budget.permits(2400, i * 0.1, 0, 0);
    budget.observe(withTotal(1));
    // The measured rate is 8 % above the payload, 207.36 kbit/s.
    EXPECT_DOUBLE_EQ(*budget.lastObservation()->bulkKbps, 1.08 * 192);
    // 3.5 s after the previous observation is too long an interval, so the rate is dropped instead
    // of carried over, and the probe stays where it was.
    budget.observe(withTotal(4.5));
    EXPECT_EQ(budget.lastObservation()->bulkKbps, std::nullopt);
    EXPECT_EQ(budget.lastObservation()->probeKbps, 384);
}

TEST(MediaResourceBudget, GuestsEmptyTheBucketWhenTheyGrow) {
    MediaResourceBudget budget(true);
    // The capacity matters: with a guest present and no capacity estimate there would be no rate,
    // and the bucket could not be observed.
    budget.observe(with(relay(0), [](auto& o) { o.capacityKbps = 20000; o.totalTransportKbps = 2000; }));
    budget.observeGuests(1, 300, 0);
    EXPECT_TRUE(budget.permits(1000, 0.5, 0, 0));
    budget.observeGuests(1, 200, 0.6);  // the same guest sending less: the bucket stays
    EXPECT_TRUE(budget.permits(1000, 0.6, 0, 0));
    budget.observeGuests(2, 400, 0.7);  // a second guest joins: the bucket empties
    EXPECT_FALSE(budget.permits(1000, 0.7, 0, 0));
    EXPECT_TRUE(budget.permits(1000, 0.8, 0, 0));
    budget.observeGuests(2, 600, 0.9);  // the guests send more: the bucket empties
    EXPECT_FALSE(budget.permits(1000, 0.9, 0, 0));
    // The time is chosen with care. The observation from 0 is exactly 3 s old and still valid, so
    // only the guest report, 2.1 s old, can cause the refusal; the credit earned since 0.9 would
    // cover 1000 bytes.
    EXPECT_FALSE(budget.permits(1000, 3.0, 0, 0));  // the guest report went stale
}

TEST(MediaResourceBudget, ARouteChangeRestartsTheProbe) {
    MediaResourceBudget budget(true);
    budget.observe(relay(0));
    budget.observe(with(relay(1), [](auto& o) { o.route = "Direct"; o.routeDetail = "p2p"; }));
    // The direct route's own starting rate, 64000 bytes/s, not a value carried over from the
    // relay's 384.
    EXPECT_EQ(budget.lastObservation()->probeKbps, 512);
    // The second spent on the relay would have covered 100 bytes many times over, so the change of
    // route also empties the bucket. By 1.1 the new rate has earned 6400.
    EXPECT_FALSE(budget.permits(100, 1, 0, 0));
    EXPECT_TRUE(budget.permits(100, 1.1, 0, 0));
}

}  // namespace
}  // namespace morlane
