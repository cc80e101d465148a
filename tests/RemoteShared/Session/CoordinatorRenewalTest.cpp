// Lease renewal: the plan's arithmetic and the coordinator's renew/renewed cycle in virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoordinatorSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The plan starts at time 100 and its times are absolute. Renew-after is held between 0.25 and
// 3600 s, so an offer of 0.1 gives 100.25, while 7200 and infinity both give 3700.
TEST(RenewalPlanTest, OfferDelaysAndLifetimes) {
    struct Row {
        double renewAfter;
        double expectedDelay;
    };
    for (const Row& row : {Row{0.1, 0.25}, Row{0.25, 0.25}, Row{300, 300}, Row{7200, 3600},
                           Row{std::numeric_limits<double>::infinity(), 3600}}) {
        const RenewalPlan plan(RenewalOffer{1, 600, row.renewAfter, 0}, 100);
        EXPECT_EQ(plan.nextAttemptAt, 100 + row.expectedDelay) << row.renewAfter;
        // The lease end counts from the start of the plan, 100 + 600, whatever delay the row asks
        // for.
        EXPECT_EQ(plan.leaseEndsAt, 700);
        EXPECT_FALSE(plan.credentialsEndAt);  // 0 s is no lifetime
    }
}

// Two ways to back off. An unanswered request leaves at least 10 s for an answer, while an
// unusable answer waits just the doubling delay. Both stop growing at 30 s.
TEST(RenewalPlanTest, UnansweredAndUnusableBackOff) {
    RenewalPlan plan(RenewalOffer{1, std::nullopt, 10, std::nullopt}, 0);
    std::vector<double> gaps;
    double now = 0;
    // Time jumps straight to the next attempt with no answer in between, so each start after the
    // first finds the previous request still outstanding.
    for (int i = 0; i < 8; ++i) {
        plan.attemptStarted(now);
        gaps.push_back(plan.nextAttemptAt - now);
        now = plan.nextAttemptAt;
    }
    // The doubling runs 2, 4, 8, 16, 32 from the second request on. The 10 s floor hides the first
    // three values, 16 shows through, and 32 is cut to 30.
    EXPECT_EQ(gaps, (std::vector<double>{10, 10, 10, 10, 16, 30, 30, 30}));

    RenewalPlan failing(RenewalOffer{1, std::nullopt, 10, std::nullopt}, 0);
    gaps.clear();
    for (int i = 0; i < 7; ++i) {
        // The clock stays at 0, so nextAttemptAt is the delay itself.
        failing.attemptFailed(0);
        gaps.push_back(failing.nextAttemptAt);
    }
    EXPECT_EQ(gaps, (std::vector<double>{2, 4, 8, 16, 30, 30, 30}));
}

// Harness with a timed record of what goes out on the cloud transport. It keeps its own position
// in the sent list, so watching does not consume messages that takeTypes() or hostMessages() would
// return.
struct Renewing : Harness {
    // The times at which "renew" went out, in seconds of the scheduler's clock.
    std::vector<double> renewTimes() {
        std::vector<double> out;
        for (const auto& [at, type] : log) {
            if (type == "renew") out.push_back(at);
        }
        return out;
    }
    // Messages are stamped with the time of this call, not of the send, so it has to run after
    // each small step of the clock.
    void watch() {
        // Record the send time of every message the host sends.
        for (; watched < cloud->sent.size(); ++watched) log.push_back({scheduler->now(), cloud->sent[watched].type});
    }
    // Advances in 0.25 s steps, recording sends as they happen.
    void advanceWatching(std::chrono::milliseconds span) {
        // A recorded time can be late by up to one step, so the tests use deadlines that fall on
        // multiples of 0.25 s. A span that is not such a multiple is rounded up to the next step.
        for (auto t = 0ms; t < span; t += 250ms) {
            main.advance(250ms);
            watch();
        }
    }
    std::vector<std::pair<double, std::string>> log;
    std::size_t watched = 0;
};

// Turns absolute send times into waits, the first one counted from start: times 35 and 45 with
// start 5 give 30 and 10. Rounding to hundredths lets the tests compare doubles with ==.
std::vector<double> gapsOf(const std::vector<double>& times, double start) {
    std::vector<double> gaps;
    double previous = start;
    for (double t : times) {
        gaps.push_back(std::round((t - previous) * 100) / 100);
        previous = t;
    }
    return gaps;
}

// The service's answer to "renew". Without urls the servers field is left untouched, which the
// coordinator treats differently from a list it has to judge.
RelayMessage renewed(double renewAfter, std::optional<std::vector<std::string>> urls = std::nullopt) {
    RelayMessage m;
    m.type = "renewed";
    m.renewAfterSeconds = renewAfter;
    m.leaseSeconds = 600;
    m.credentialSeconds = 3600;
    if (urls) m.servers = std::vector<ICEServerConfiguration>{{*urls, "user", "secret"}};
    return m;
}

TEST(CoordinatorRenewalTest, RenewAtTheOfferedTimeThenBackOffWhileUnanswered) {
    Renewing h;
    h.storePaired();
    const double start = h.scheduler->now();
    h.registerHost(RenewalOffer{1, 600, 30, 3600});
    // Logs what registration sent before the clock moves, so those messages do not get the time of
    // the first step.
    h.watch();
    // The span adds up to 146 s and ends exactly on the eighth request; they go out at 30, 40, 50,
    // 60, 70, 86, 116 and 146 s.
    h.advanceWatching(30s + 10s * 4 + 16s + 30s + 30s);
    EXPECT_EQ(gapsOf(h.renewTimes(), start), (std::vector<double>{30, 10, 10, 10, 10, 16, 30, 30}));
    const auto plan = h.c().renewalPlan();
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->attemptOutstanding);
    EXPECT_EQ(plan->failures, 7);  // every request after the first went unanswered
}

TEST(CoordinatorRenewalTest, GoodAnswerResetsAndUnusableAnswersBackOff) {
    Renewing h;
    h.storePaired();
    h.registerHost(RenewalOffer{1, 600, 5, 3600});
    h.advanceWatching(5s + 10s * 3);  // three unanswered requests
    // Requests went out at 5, 15, 25 and 35 s. The fourth is the one the next message answers.
    ASSERT_EQ(h.renewTimes().size(), 4u);
    const double answeredAt = h.scheduler->now();
    h.cloud->deliver(renewed(20, std::vector<std::string>{"turn:192.0.2.1:3478"}));
    EXPECT_EQ(h.c().renewalPlan()->failures, 0);
    EXPECT_TRUE(h.c().hasRelay());
    EXPECT_EQ(h.c().servers().size(), 1u);
    h.advanceWatching(20s + 10s);
    const std::vector<double> times = h.renewTimes();
    // Skips the four requests made before the answer. The new renew-after of 20 counts from the
    // moment the answer came, and the request after it waits 10 s unanswered.
    EXPECT_EQ(gapsOf(std::vector<double>(times.begin() + 4, times.end()), answeredAt),
              (std::vector<double>{20, 10}));

    // Refreshed servers without a relay are refused: 2, 4, 8, 16, 30 s back-off, servers kept.
    h.cloud->deliver(renewed(20, std::vector<std::string>{"turn:192.0.2.1:3478"}));
    // The good answer just delivered clears the failure count, so the refusals below start again
    // at 2 s.
    const std::size_t before = h.renewTimes().size();
    std::vector<double> answers;
    for (int i = 0; i < 5; ++i) {
        // A stun: address is no relay to the fake engine's hasRelay().
        h.cloud->deliver(renewed(20, std::vector<std::string>{"stun:192.0.2.1"}));
        answers.push_back(h.c().renewalPlan()->nextAttemptAt - h.scheduler->now());
        // Advancing by exactly the announced delay sends the retry, so the loop adds five requests
        // for its five refused answers.
        h.advanceWatching(std::chrono::milliseconds(static_cast<int>(answers.back() * 1000)));
    }
    EXPECT_EQ(answers, (std::vector<double>{2, 4, 8, 16, 30}));
    EXPECT_EQ(h.renewTimes().size(), before + 5);
    EXPECT_EQ(h.c().servers()[0].urls[0], "turn:192.0.2.1:3478");
}

// An offer needs version 1 and a renew-after above 0 to start a cycle. An answer is judged more
// leniently: there 0 is accepted and raised to 0.25 s.
TEST(CoordinatorRenewalTest, OffersAndAnswersThatStartNothing) {
    struct Row {
        const char* name;
        std::optional<RenewalOffer> offer;
        bool cycle;
    };
    const std::vector<Row> rows = {
        {"no offer", std::nullopt, false},
        {"version 2", RenewalOffer{2, 600, 30, 3600}, false},
        {"renew after 0", RenewalOffer{1, 600, 0, 3600}, false},
        {"renew after -5", RenewalOffer{1, 600, -5, 3600}, false},
        {"renew after 0.1", RenewalOffer{1, 0, 0.1, 3600}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh harness for each row, so that no plan carries over from the row before.
        Renewing h;
        h.storePaired();
        h.registerHost(row.offer);
        EXPECT_EQ(h.c().renewalPlan().has_value(), row.cycle);
        if (row.cycle) {
            EXPECT_FALSE(h.c().renewalPlan()->leaseEndsAt);  // a lease of 0 s is none
            // The offered 0.1 s is raised to 0.25 s, so a single step reaches the first request.
            h.advanceWatching(250ms);
            EXPECT_EQ(h.renewTimes().size(), 1u);
        }
    }

    // Answers without a usable renew-after are ignored; the pending retry still fires.
    Renewing h;
    h.storePaired();
    h.registerHost(RenewalOffer{1, 600, 1, 3600});
    h.advanceWatching(1s);
    RelayMessage useless = renewed(std::numeric_limits<double>::quiet_NaN());
    h.cloud->deliver(useless);
    // The NaN answer neither settles the request nor counts as a failure, so the retry keeps its
    // time, 10 s after the first request.
    EXPECT_TRUE(h.c().renewalPlan()->attemptOutstanding);
    h.advanceWatching(10s);
    EXPECT_EQ(h.renewTimes().size(), 2u);
    // A renew-after of 0 is accepted and clamped.
    h.cloud->deliver(renewed(0));
    EXPECT_EQ(h.c().renewalPlan()->nextAttemptAt - h.scheduler->now(), 0.25);
    // Without servers, credentials keep their end.
    const auto credentials = h.c().renewalPlan()->credentialsEndAt;
    h.cloud->deliver(renewed(10));
    EXPECT_EQ(h.c().renewalPlan()->credentialsEndAt, credentials);
}

TEST(CoordinatorRenewalTest, RefreshedServersReachTheLiveSession) {
    Renewing h;
    h.storePaired();
    h.registerHost(RenewalOffer{1, 600, 30, 3600});
    h.cloud->deliver(h.routeMessage("remote"));
    PhoneSide phone = h.openSession();
    // media() reads the last session the engine made, so it can be used only once this has run.
    h.connectMedia(phone);
    h.media().route = "Relay";
    h.cloud->deliver(renewed(30, std::vector<std::string>{"turns:192.0.2.1:443"}));
    ASSERT_EQ(h.media().updatedServers.size(), 1u);
    // Servers that the media session accepts are followed by one ICE restart, which puts them to
    // use in the running connection.
    EXPECT_EQ(h.media().iceRestarts, 1);
    // A peer that refuses the servers is not restarted.
    h.media().acceptServers = false;
    // The fake still records the servers but returns false, and the restart count stays at 1.
    h.cloud->deliver(renewed(30, std::vector<std::string>{"turns:192.0.2.1:443"}));
    EXPECT_EQ(h.media().iceRestarts, 1);
    // The plan belongs to the registration: it survives the phone's departure.
    h.c().peerDisconnected();
    EXPECT_TRUE(h.c().renewalPlan());
    h.c().stop();
    EXPECT_FALSE(h.c().renewalPlan());
}

TEST(CoordinatorRenewalTest, LocalOnlyRenewsOverTheLanTransport) {
    Harness h;
    h.storePaired(true);
    // Has to come before registerHost(), which delivers "registered" on the transport that
    // localOnly() selects.
    h.c().setLocalOnly(true);
    h.registerHost(RenewalOffer{1, 600, 1, 3600});
    h.main.advance(1s);
    // The list covers everything sent on the LAN transport since the harness was made, so
    // registration itself sent nothing there.
    EXPECT_EQ(h.lan->takeTypes(), (std::vector<std::string>{"renew"}));
    EXPECT_TRUE(h.cloud->takeTypes().empty());
}

TEST(CoordinatorRenewalTest, ExpiredRouteEndsTheSession) {
    Harness h;
    h.storePaired();
    h.registerHost(RenewalOffer{1, 600, 300, 3600});
    // The route lasts 60 s and the renewal is due at 300 s, so expiry is the only deadline this
    // test reaches.
    h.cloud->deliver(h.routeMessage("remote", 1, 60));
    PhoneSide phone = h.openSession();
    h.connectMedia(phone);
    h.main.advance(60s);
    EXPECT_EQ(h.c().lastSessionFailure(), "Route authorization expired. Reconnect to renew access.");
    EXPECT_FALSE(h.c().connected());
    // Losing the route ends the session but not the hosting: the host waits for the phone again.
    EXPECT_EQ(h.c().status(), "Ready for your paired phone");
}

// The executor's timers stop while the machine sleeps; the renewal and the route's expiry keep
// their deadlines on the continuous clock and act as soon as the machine wakes.
TEST(CoordinatorRenewalTest, DeadlinesThatPassDuringSleepActOnWake) {
    // Renewal due 300 s and the route ending 400 s after registration; 100 s pass awake, then
    // the machine sleeps.
    constexpr auto renewalAt = 300s;
    constexpr auto routeEndsAt = 400s;
    // With 100 s awake, the wake comes at 3700, 350 or 200 s: both deadlines passed, just the
    // renewal passed, or neither.
    for (const auto asleep : {3600s, 250s, 100s}) {
        SCOPED_TRACE(asleep.count());
        Harness h;
        h.storePaired();
        h.registerHost(RenewalOffer{1, 600, static_cast<double>(renewalAt.count()), 3600});
        h.cloud->deliver(h.routeMessage("remote", 1, static_cast<double>(routeEndsAt.count())));
        PhoneSide phone = h.openSession();
        h.connectMedia(phone);
        // Drops what registration and the handshake sent, so the checks below see new messages
        // alone.
        h.cloud->takeTypes();
        h.main.advance(100s);
        // Moves the continuous clock without running the executor's timers, as a sleeping machine
        // does.
        h.main.clock().advanceAsleep(asleep);
        h.main.runUntilIdle();
        EXPECT_TRUE(h.cloud->takeTypes().empty()) << "the executor's timers did not count the sleep";

        h.scheduler->systemDidWake();
        h.main.runUntilIdle();
        auto now = 100s + asleep;
        const bool renewalDue = now >= renewalAt;
        const bool routeDue = now >= routeEndsAt;
        // However long ago the renewal fell due, waking sends one request and not one for each
        // missed interval.
        EXPECT_EQ(h.cloud->takeTypes(), renewalDue ? std::vector<std::string>{"renew"} : std::vector<std::string>{});
        EXPECT_EQ(h.c().connected(), !routeDue);
        if (routeDue) {
            EXPECT_EQ(h.c().lastSessionFailure(), "Route authorization expired. Reconnect to renew access.");
        }

        // A deadline still ahead keeps its time on the continuous clock.
        if (!renewalDue) {
            // For the 100 s sleep, now is 200, so this advances 99 s to just before the deadline
            // and the next second reaches it.
            h.main.advance(renewalAt - now - 1s);
            EXPECT_TRUE(h.cloud->takeTypes().empty());
            h.main.advance(1s);
            EXPECT_EQ(h.cloud->takeTypes(), std::vector<std::string>{"renew"});
            now = renewalAt;
        }
        if (!routeDue) {
            // Starts from 350 after the 250 s sleep, or from 300 once the block above has run, and
            // stops 1 s before the route ends.
            h.main.advance(routeEndsAt - now - 1s);
            EXPECT_TRUE(h.c().connected());
            h.main.advance(1s);
            EXPECT_FALSE(h.c().connected());
        }
    }
}

}  // namespace
}  // namespace morlane::testing
