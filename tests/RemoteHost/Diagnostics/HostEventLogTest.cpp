/*
 * Runs HostEventLog on a manual clock and checks which records become entries and what an entry
 * holds. A message is sanitized before it is compared with the last entry, so two different inputs
 * can count as a repeat. The log stamps entries with the wall date and drops the oldest once it is
 * full.
 */
#include <gtest/gtest.h>

#include <string>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Diagnostics/HostEventLog.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;
using Kind = HostEventLog::Kind;

class HostEventLogTest : public ::testing::Test {
protected:
    ManualExecutor main;
    // The executor's own clock, which the log gets as well, so advancing it moves the time of new
    // entries. The members must stay in this order, as each one is built from those before it.
    ManualClock& clock = main.clock();
    HostEventLog log{main, clock};
};

TEST_F(HostEventLogTest, RepeatWithinFiveSecondsOfTheLastEntryIsDropped) {
    log.record(Kind::sharing, "Sharing started");
    // At 4.9 s the repeat is dropped, and dropping it does not restart the wait: 0.1 s later the
    // message is recorded, exactly 5.0 s after the first entry.
    clock.advance(4900ms);
    log.record(Kind::sharing, "Sharing started");
    EXPECT_EQ(log.entries().size(), 1u);
    clock.advance(100ms);  // five seconds after the first entry
    log.record(Kind::sharing, "Sharing started");
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_DOUBLE_EQ(log.entries()[1].at - log.entries()[0].at, 5.0);

    // Another kind is no repeat; messages differing only in an address are.
    log.record(Kind::service, "Sharing started");
    // Both peers are stored as "Peer [ip] joined", port included in the replacement, so the second
    // is a repeat and the total is 2 + 1 + 1 = 4.
    log.record(Kind::service, "Peer 10.0.0.1:443 joined");
    log.record(Kind::service, "Peer 10.0.0.2:443 joined");
    ASSERT_EQ(log.entries().size(), 4u);
    EXPECT_EQ(log.entries().back().message, "Peer [ip] joined");

    // Only the last entry counts: a repeat of an older one is recorded.
    log.record(Kind::service, "Sharing started");
    EXPECT_EQ(log.entries().size(), 5u);

    // A clock that went backwards counts as "less than five seconds".
    clock.setWallDate(clock.wallDate() - 3600);
    log.record(Kind::service, "Sharing started");
    EXPECT_EQ(log.entries().size(), 5u);
}

TEST_F(HostEventLogTest, MessagesAreSanitizedAndCapped) {
    log.record(Kind::error, "Upload to https://files.example.com/x failed\nretrying " + std::string(300, 'z'));
    const std::string& message = log.entries().front().message;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("Upload to [url] failed retrying zzz", 0), 0u);
    EXPECT_EQ(message.size(), 240 + 3u);  // 240 one-byte characters and a three-byte ellipsis
    EXPECT_EQ(log.entries().front().at, clock.wallDate());
    EXPECT_EQ(log.entries().front().kind, Kind::error);
}

TEST_F(HostEventLogTest, KeepsTheNewestSixty) {
    // The clock stands still here, so the number in the text is what keeps the repeat rule from
    // dropping these.
    for (int i = 1; i <= 61; ++i) log.record(Kind::session, "record " + std::to_string(i));
    ASSERT_EQ(log.entries().size(), 60u);
    EXPECT_EQ(log.entries().front().message, "record 2");
    EXPECT_EQ(log.entries().back().message, "record 61");
}

TEST(HostEventLogKind, RawValues) {
    // Must follow the order of the enum, because the loop casts the index to a Kind and checks the
    // name in both directions.
    const char* const names[] = {"launch", "sharing", "service", "session", "capture",
                                 "availability", "curtain", "recovery", "settings", "error"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(HostEventLog::rawValue(static_cast<Kind>(i)), names[i]);
        EXPECT_EQ(HostEventLog::fromRaw(names[i]), static_cast<Kind>(i));
    }
    EXPECT_EQ(HostEventLog::fromRaw("Launch"), std::nullopt);
    EXPECT_EQ(HostEventLog::fromRaw(""), std::nullopt);
}

}  // namespace
