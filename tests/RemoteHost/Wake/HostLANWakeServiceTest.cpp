/*
 * Checks the decision that turns a wake request into at most one sent packet, and the interface
 * and packet checks beneath it. A Bench owns the clock, the registry and the record of sent
 * targets; the service reaches them through callbacks, so a test changes conditions by editing
 * Bench fields between or during requests. What the service remembers, such as spent request IDs
 * and recently tried targets, lasts as long as its Bench. The order of requests therefore matters,
 * and independent scenarios build a new Bench.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include "RemoteHost/Wake/HostLANWakeService.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Status = WakeReply::Status;

// kHelper and kOwner go into both the made targets and the Bench authority, so the two match until
// a test changes one side.
const std::string kTarget(64, 'a'), kHelper(64, 'b'), kOwner(64, 'c');

// n sets only the last hardware address byte. The id is random, so two targets with the same n are
// still separate registrations.
HostWakeTarget makeTarget(int n) {
    return HostWakeTarget{Uuid::random(), kTarget, kHelper, kOwner,
                          WakeHardwareAddress({0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(n)}), "eth0"};
}

std::string requestID(int n) {
    // 32 hex digits plus the terminating NUL; requestID(16) is thirty zeros followed by "10".
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// A service on a manual clock over an in-memory registry and a counting send step.
struct Bench {
    double now = 1000;
    std::vector<HostWakeTarget> registry;
    std::vector<HostWakeTarget> sent;
    std::function<void()> betweenLookups;  // runs after the first lookup of a decision
    std::function<void()> atSecondClockRead;  // runs when a decision reads the clock again
    int lookups = 0;
    int clockReads = 0;
    // The callbacks capture this, so a Bench must stay where it was built: in a copy they would
    // still use the original's fields.
    HostLANWakeService service{[this](const Uuid& id) -> std::optional<HostWakeTarget> {
                                   // The post-increment makes the hook run on entry to the second
                                   // lookup, before the search, so the first lookup sees the old
                                   // registry and the second the changed one.
                                   if (lookups++ == 1 && betweenLookups) betweenLookups();
                                   for (const auto& t : registry)
                                       if (t.id == id) return t;
                                   return std::nullopt;
                               },
                               [this](const HostWakeTarget& t) {
                                   // Recording the target lets a test tell whether the send step
                                   // was reached, independently of the status in the reply.
                                   sent.push_back(t);
                                   return Status::sent;
                               },
                               [this] {
                                   // The hook runs before now is returned, so the second reading
                                   // already includes its change.
                                   if (clockReads++ == 1 && atSecondClockRead) atSecondClockRead();
                                   return now;
                               }};
    HostWakeAuthority authority{kHelper, kOwner, "session-1", 7, 0};

    // The reference points into the vector and a later add may invalidate it, so tests with
    // several targets index the registry instead.
    HostWakeTarget& add(int n = 0) { return registry.emplace_back(makeTarget(n)); }

    Status ask(const Uuid& target, const std::string& id, std::optional<double> receivedAt = {},
               std::optional<HostWakeAuthority> a = {}) {
        // The counters restart for each request, so "second" in the hooks means second within this
        // decision.
        lookups = 0;
        clockReads = 0;
        auto auth = a.value_or(authority);
        // The default authority gets two fresh seconds on each call. One passed in keeps its own
        // validUntil, which lets a case test expiry.
        if (!a) auth.validUntil = now + 2;
        auto reply = service.request(WakeRequest{target, id}, receivedAt.value_or(now), auth,
                                     [](const auto& decide) { return decide(); });
        EXPECT_EQ(reply.targetID, target);
        EXPECT_EQ(reply.requestID, id);
        return reply.status;
    }
};

TEST(HostLANWakeService, ReplayAndRateLimits) {
    {
        SCOPED_TRACE("a request ID is used once, also after a denial at the lookup");
        Bench b;
        auto& t = b.add();
        // The unknown target fails at the lookup, yet ID 1 is spent: the next request names a
        // registered target and is still denied.
        EXPECT_EQ(b.ask(Uuid::random(), requestID(1)), Status::denied);
        EXPECT_EQ(b.ask(t.id, requestID(1)), Status::denied);
        EXPECT_EQ(b.ask(t.id, requestID(2)), Status::sent);
        EXPECT_EQ(b.ask(t.id, requestID(2)), Status::denied);
        // Sixty seconds on, the per-target limit no longer applies, so only the reused ID could
        // cause a denial. The three sends happen at 1000, 1060 and 1120.
        b.now += 60;
        b.authority.sessionID = "session-2";
        EXPECT_EQ(b.ask(t.id, requestID(2)), Status::sent) << "a new session judges the ID afresh";
        b.now += 60;
        b.authority.epoch = 8;
        EXPECT_EQ(b.ask(t.id, requestID(2)), Status::sent) << "so does a new epoch";
        EXPECT_EQ(b.sent.size(), 3u);
    }
    {
        SCOPED_TRACE("128 IDs per context, the 129th denied");
        Bench b;
        // Denied requests fill the context too. IDs 0 to 127 use it up, so the unused ID 128 fails
        // even for a registered target.
        for (int i = 0; i < 128; ++i) EXPECT_EQ(b.ask(Uuid::random(), requestID(i)), Status::denied);
        auto& t = b.add();
        EXPECT_EQ(b.ask(t.id, requestID(128)), Status::denied);
        EXPECT_TRUE(b.sent.empty());
    }
    {
        SCOPED_TRACE("one packet per target per 60 s");
        Bench b;
        auto& t = b.add();
        EXPECT_EQ(b.ask(t.id, requestID(1)), Status::sent);
        // The send at 1000 blocks the target until 1060: 1059.9 is refused and 1060 passes. The
        // last request needs a third ID because the refusal spent the second.
        b.now += 59.9;
        EXPECT_EQ(b.ask(t.id, requestID(2)), Status::denied);
        b.now += 0.1;
        EXPECT_EQ(b.ask(t.id, requestID(3)), Status::sent);
    }
    {
        SCOPED_TRACE("16 live targets, a 17th denied");
        Bench b;
        for (int i = 0; i < 17; ++i) b.add(i);
        // The clock stands still, so all sixteen sends are still within their 60 s when the last
        // target asks.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(b.ask(b.registry[i].id, requestID(i)), Status::sent);
        EXPECT_EQ(b.ask(b.registry[16].id, requestID(16)), Status::denied);
    }
}

TEST(HostLANWakeService, FreshnessAuthorityAndTargets) {
    struct Case {
        const char* name;
        std::function<Status(Bench&, const HostWakeTarget&)> run;
        Status status;
    };
    // Starts from an authority that would be accepted and applies one change, so a denial can be
    // traced to that field.
    auto auth = [](Bench& b, auto change) {
        auto a = b.authority;
        a.validUntil = b.now + 2;
        change(a);
        return a;
    };
    // The accepted age runs from 0 to 30 s inclusive: with the clock at 1000, a receipt time of
    // 970 passes, while 969.99 and 1000.01 do not. An authority must end later than now; ending
    // exactly at now is refused.
    const Case cases[] = {
        {"received 30 s ago", [](Bench& b, auto& t) { return b.ask(t.id, requestID(1), b.now - 30); }, Status::sent},
        {"received 30.01 s ago", [](Bench& b, auto& t) { return b.ask(t.id, requestID(1), b.now - 30.01); },
         Status::denied},
        {"received in the future", [](Bench& b, auto& t) { return b.ask(t.id, requestID(1), b.now + 0.01); },
         Status::denied},
        {"validUntil equals now",
         [&](Bench& b, auto& t) { return b.ask(t.id, requestID(1), {}, auth(b, [&](auto& a) { a.validUntil = b.now; })); },
         Status::denied},
        {"epoch 0", [&](Bench& b, auto& t) { return b.ask(t.id, requestID(1), {}, auth(b, [](auto& a) { a.epoch = 0; })); },
         Status::denied},
        {"empty session",
         [&](Bench& b, auto& t) { return b.ask(t.id, requestID(1), {}, auth(b, [](auto& a) { a.sessionID = ""; })); },
         Status::denied},
        {"malformed request ID", [](Bench& b, auto& t) { return b.ask(t.id, "ABC"); }, Status::denied},
        {"registered for another owner",
         [](Bench& b, auto& t) {
             b.registry[0].ownerPairID = std::string(64, 'd');
             return b.ask(t.id, requestID(1));
         },
         Status::denied},
        {"registered for another helper",
         [](Bench& b, auto& t) {
             b.registry[0].helperHostID = std::string(64, 'e');
             return b.ask(t.id, requestID(1));
         },
         Status::denied},
        {"registration changed between the lookups",
         [](Bench& b, auto& t) {
             // The first lookup returns eth0 and the second eth1. Any difference between the two
             // denies the request, even though the id still resolves.
             b.betweenLookups = [&b] { b.registry[0].interfaceName = "eth1"; };
             auto first = b.ask(t.id, requestID(1));
             // With the hook cleared the registry is stable, so the second denial comes from the
             // target's 60 s block, which the failed attempt started: 1030 is before 1060.
             b.betweenLookups = nullptr;
             b.now += 30;
             EXPECT_EQ(b.ask(b.registry[0].id, requestID(2)), Status::denied) << "still blocked for 60 s";
             return first;
         },
         Status::denied},
        {"registration removed between the lookups",
         [](Bench& b, auto& t) {
             b.betweenLookups = [&b] { b.registry.clear(); };
             return b.ask(t.id, requestID(1));
         },
         Status::denied},
        {"authority lapses during the decision",
         [&](Bench& b, auto& t) {
             // The clock jumps from 1000 to 1005, past the validUntil of 1002 that held when the
             // request arrived.
             b.atSecondClockRead = [&b] { b.now += 5; };
             return b.ask(t.id, requestID(1));
         },
         Status::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // A copy, not a reference, because one case clears the registry while t is still in use.
        const auto t = b.add();
        EXPECT_EQ(c.run(b, t), c.status);
        EXPECT_EQ(b.sent.size(), c.status == Status::sent ? 1u : 0u);
    }
}

TEST(HostLANWakeService, GateDecides) {
    Bench b;
    auto& t = b.add();
    // The gate returns without calling decide. Its status becomes the reply, and nothing is sent
    // although the request itself is well formed.
    auto reply = b.service.request(WakeRequest{t.id, requestID(1)}, b.now, HostWakeAuthority{kHelper, kOwner, "s", 1, b.now + 2},
                                   [](const auto&) { return Status::denied; });
    EXPECT_EQ(reply.status, Status::denied);
    EXPECT_TRUE(b.sent.empty());
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

TEST(WakeLANInterface, SelectsPrivateBroadcastNetworks) {
    using Entry = WakeLANInterface::Entry;
    const unsigned usable = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    auto v4 = [&](std::uint32_t a, std::uint32_t m, std::uint32_t b, unsigned flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING) {
        return Entry{"eth0", flags, true, a, m, b};
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // The address of the entry that should be chosen, or nullopt when none qualifies.
        std::optional<std::uint32_t> address;
    };
    const Case cases[] = {
        {"192.168.77.2/24", {v4(ip(192, 168, 77, 2), ip(255, 255, 255, 0), ip(192, 168, 77, 255))}, ip(192, 168, 77, 2)},
        {"10.1.2.3/30", {v4(ip(10, 1, 2, 1), ip(255, 255, 255, 252), ip(10, 1, 2, 3))}, ip(10, 1, 2, 1)},
        {"/31 refused", {v4(ip(10, 0, 0, 0), ip(255, 255, 255, 254), ip(10, 0, 0, 1))}, std::nullopt},
        {"/32 refused", {v4(ip(10, 0, 0, 1), ip(255, 255, 255, 255), ip(10, 0, 0, 1))}, std::nullopt},
        {"172.16.5.5/8: network outside the private ranges",
         {v4(ip(172, 16, 5, 5), ip(255, 0, 0, 0), ip(172, 255, 255, 255))}, std::nullopt},
        {"public", {v4(ip(203, 0, 113, 2), ip(255, 255, 255, 0), ip(203, 0, 113, 255))}, std::nullopt},
        {"down", {v4(ip(192, 168, 1, 2), ip(255, 255, 255, 0), ip(192, 168, 1, 255), IFF_BROADCAST | IFF_RUNNING)},
         std::nullopt},
        {"IPv6 only", {Entry{"eth0", usable, false, std::nullopt, std::nullopt, std::nullopt}}, std::nullopt},
        {"loopback flag", {v4(ip(192, 168, 1, 2), ip(255, 255, 255, 0), ip(192, 168, 1, 255), usable | IFF_LOOPBACK)},
         std::nullopt},
        {"broadcast not matching the mask", {v4(ip(192, 168, 1, 2), ip(255, 255, 255, 0), ip(192, 168, 1, 127))},
         std::nullopt},
        {"address is the network", {v4(ip(192, 168, 1, 0), ip(255, 255, 255, 0), ip(192, 168, 1, 255))}, std::nullopt},
        {"non-contiguous mask", {v4(ip(192, 168, 1, 2), ip(255, 0, 255, 0), ip(192, 255, 1, 255))}, std::nullopt},
        {"first suitable of several",
         {v4(ip(203, 0, 113, 2), ip(255, 255, 255, 0), ip(203, 0, 113, 255)),
          v4(ip(192, 168, 9, 4), ip(255, 255, 255, 0), ip(192, 168, 9, 255))},
         ip(192, 168, 9, 4)},
        {"another interface's address", {Entry{"eth1", usable, true, ip(192, 168, 1, 2), ip(255, 255, 255, 0),
                                               ip(192, 168, 1, 255)}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = WakeLANInterface::select("eth0", c.entries, [](const std::string&) { return 3u; });
        EXPECT_EQ(found ? std::optional(found->address) : std::nullopt, c.address);
        if (found) {
            EXPECT_TRUE(found->valid());
        }
    }
    // The entry is usable, so the refusal comes from index 0, the value if_nametoindex returns for
    // an unknown name.
    EXPECT_FALSE(WakeLANInterface::select(
        "eth0", {v4(ip(192, 168, 1, 2), ip(255, 255, 255, 0), ip(192, 168, 1, 255))},
        [](const std::string&) { return 0u; }))
        << "no index";
}

TEST(LANMagicPacketSender, RefusesWrongSizesAndInvalidInterfaces) {
    const WakeLANInterface lo{"lo", 1, ip(192, 168, 1, 2), ip(255, 255, 255, 0), ip(192, 168, 1, 255)};
    // A magic packet is 6 + 16 * 6 = 102 bytes; one byte fewer or more is refused.
    EXPECT_FALSE(LANMagicPacketSender::sendDatagram(lo, std::vector<std::uint8_t>(101, 0xFF)));
    EXPECT_FALSE(LANMagicPacketSender::sendDatagram(lo, std::vector<std::uint8_t>(103, 0xFF)));
    auto publicInterface = lo;
    publicInterface.address = ip(8, 8, 8, 8);
    // The size is right here, so the public source address is what causes the refusal.
    EXPECT_FALSE(LANMagicPacketSender::sendDatagram(publicInterface, std::vector<std::uint8_t>(102, 0xFF)));
}

}  // namespace
}  // namespace morlane
