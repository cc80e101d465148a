/*
 * Tests the two rules guest viewing rests on: when a captured frame may be handed over, and how
 * signalling messages are sealed. The lease tests drive a GuestCaptureLease through a table of
 * calls on a clock they control, then race its frame path against close() from a second thread.
 * The sealer tests seal with GuestEnvelopeSealer and open with GuestCrypto::open, using fresh
 * random keys and IDs. The last one passes envelopes through a JSON file to a Python process and
 * checks both directions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "Foundation/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteHost/Guest/GuestCaptureLease.hpp"
#include "RemoteHost/Guest/GuestEnvelopeSealer.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "tests/Support/CommandSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Has the shape of 32 hex-encoded bytes, 64 characters. The sealer table also calls it with 'A' to
// get an ID that is wrong in letter case alone.
std::string token(char digit) { return std::string(64, digit); }

// --- Capture lease -------------------------------------------------------------------------

enum class Op { extend, withdraw, close, setNow };

// For extend, value is the requested end of the permit; for setNow, the new clock reading.
// Withdraw and close ignore it, so the table leaves it out.
struct LeaseStep {
    Op op;
    double value = 0;
};

// permits and permitUntil are separate because a permit that has run out keeps its end: at time 5
// a permit until 5 refuses frames but still reports 5. Withdraw and close do reset it to 0.
struct LeaseCase {
    const char* name;
    double expiresAt;
    std::vector<LeaseStep> steps;
    bool permits;
    double permitUntil;
};

TEST(GuestCaptureLease, PermitFollowsExtendWithdrawCloseAndTheHardEnd) {
    // With the hard end at 10, an extend to 30 is stored as 10. The clock starts at 1, so that row
    // permits, and moving it to 10 refuses, because the end itself is excluded. With an infinite
    // hard end an extend to 5 is still stored as 5, yet nothing is permitted.
    const LeaseCase cases[] = {
        {"nothing before the first extend", 10, {}, false, 0},
        {"extend opens until the permit", 10, {{Op::extend, 5}}, true, 5},
        {"the permit's instant refuses", 10, {{Op::extend, 5}, {Op::setNow, 5}}, false, 5},
        {"extend is cut to the hard end", 10, {{Op::extend, 30}}, true, 10},
        {"past the hard end without a call", 10, {{Op::extend, 30}, {Op::setNow, 10}}, false, 10},
        {"withdraw stops at once", 10, {{Op::extend, 5}, {Op::withdraw}}, false, 0},
        {"a later extend resumes", 10, {{Op::extend, 5}, {Op::withdraw}, {Op::extend, 6}}, true, 6},
        {"close stops for good", 10, {{Op::extend, 5}, {Op::close}, {Op::extend, 8}}, false, 0},
        {"a non-finite extend is ignored", 10, {{Op::extend, 5}, {Op::extend, inf}, {Op::extend, nan}}, true, 5},
        {"a non-finite clock admits nothing", 10, {{Op::extend, 5}, {Op::setNow, nan}}, false, 5},
        {"a non-finite hard end admits nothing", inf, {{Op::extend, 5}}, false, 5},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The lease reads this variable by reference through its clock, so setNow changes the
        // answer without a call on the lease. It is declared first so that it outlives the lease.
        double now = 1;
        GuestCaptureLease lease(token('a'), token('b'), "3", "4", row.expiresAt, [&now] { return now; });
        EXPECT_FALSE(lease.permitsFrame());
        for (const auto& step : row.steps) {
            switch (step.op) {
                case Op::extend: lease.extendPermit(step.value); break;
                case Op::withdraw: lease.withdrawPermit(); break;
                case Op::close: lease.close(); break;
                case Op::setNow: now = step.value; break;
            }
        }
        EXPECT_EQ(lease.permitsFrame(), row.permits);
        EXPECT_EQ(lease.permitUntil(), row.permitUntil);
        int delivered = 0;
        // The return value and the counter are checked apart: a lease that reported a delivery
        // without running the callback, or ran it and reported a refusal, would fail here.
        EXPECT_EQ(lease.withPermittedFrame([&delivered] { ++delivered; }), row.permits);
        EXPECT_EQ(delivered, row.permits ? 1 : 0);
    }
}

// The frame path holds the lease's lock during the hand-off, so once close() has returned no
// frame reaches the peer, however the two threads interleave.
TEST(GuestCaptureLease, NoFrameIsDeliveredAfterCloseReturns) {
    // The clock stands still at 1 and both ends lie at 1e9, so the permit cannot run out during
    // the test and close() is the one thing that can stop delivery.
    GuestCaptureLease lease(token('a'), token('b'), "1", "1", 1e9, [] { return 1.0; });
    lease.extendPermit(1e9);
    std::atomic<long> delivered{0};
    std::atomic<long> attempts{0};
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        while (!stop.load()) {
            lease.withPermittedFrame([&delivered] { delivered.fetch_add(1); });
            // Counts refused calls as well as delivered ones, which shows that the capture thread
            // went on trying after the close.
            attempts.fetch_add(1);
        }
    });
    // One deadline bounds both waiting loops, so a stalled capture thread ends in a failed check
    // and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered.load() < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    lease.close();
    // Must be read after close() has returned. Read earlier, it could miss a frame delivered
    // rightly while close() was still waiting for the lock.
    const long atClose = delivered.load();
    const long attemptsAtClose = attempts.load();
    while (attempts.load() < attemptsAtClose + 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    capture.join();
    // Keeps the next check from passing on nothing: if the first wait ran into the deadline with
    // too few deliveries, the race was not exercised.
    EXPECT_GE(atClose, 100);
    EXPECT_EQ(delivered.load(), atClose);
}

// --- Sealing rule ---------------------------------------------------------------------------

struct Keys {
    // The key stays raw bytes while the two IDs are hex text, as the sealer takes them. A test
    // keeps one Keys object throughout, since every construction draws new values.
    Bytes key = crypto::randomBytes(32);
    std::string grantID = hexEncode(crypto::randomBytes(32));
    std::string sessionID = hexEncode(crypto::randomBytes(32));
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(GuestEnvelopeSealer, SealsInOrderAndOpensOnlyUnderItsOwnBinding) {
    const Keys k;
    GuestEnvelopeSealer host(k.key, k.grantID, k.sessionID, "host");
    const auto first = host.seal(text("one"));
    const auto second = host.seal(text("two"));
    EXPECT_EQ(first.direction, "host");
    EXPECT_EQ(first.sequence, "1");
    EXPECT_EQ(second.sequence, "2");
    EXPECT_EQ(host.sent(), 2u);
    // Opens the second envelope without having opened the first: open() takes all it needs as
    // arguments and keeps no receive order for the caller.
    EXPECT_EQ(GuestCrypto::open(second, k.key, k.grantID, k.sessionID, "host"), text("two"));

    const std::string otherToken = hexEncode(crypto::randomBytes(32));
    const Bytes otherKey = crypto::randomBytes(32);
    // Changes the number and leaves the payload as sealed, so the refusal shows that the payload
    // is bound to its sequence.
    GuestSignalEnvelope renumbered = second;
    renumbered.sequence = "3";
    // The matching row also passes "guest" as the expected direction. Envelope and argument then
    // agree, and the refusal has to come from the sealed payload.
    GuestSignalEnvelope turned = second;
    turned.direction = "guest";
    struct Case {
        const char* name;
        GuestSignalEnvelope envelope;
        Bytes key;
        std::string grantID, sessionID, direction;
    } cases[] = {
        {"other key", second, otherKey, k.grantID, k.sessionID, "host"},
        {"other grant", second, k.key, otherToken, k.sessionID, "host"},
        {"other session", second, k.key, k.grantID, otherToken, "host"},
        {"other sequence", renumbered, k.key, k.grantID, k.sessionID, "host"},
        {"other direction", turned, k.key, k.grantID, k.sessionID, "guest"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_ANY_THROW(GuestCrypto::open(row.envelope, row.key, row.grantID, row.sessionID, row.direction));
    }

    // The same number from the two sides uses different nonces (prefix 01 against 02).
    GuestEnvelopeSealer guest(k.key, k.grantID, k.sessionID, "guest");
    // A new sealer, because host has already used 1 and 2. Here both sides seal number 1 with the
    // same key, IDs and plaintext, which leaves the direction as the one difference.
    GuestEnvelopeSealer hostAgain(k.key, k.grantID, k.sessionID, "host");
    EXPECT_NE(guest.seal(text("same")).payload, hostAgain.seal(text("same")).payload);
}

// Each refused row breaks a single input and keeps the others valid, so its failure can be put
// down to that input. The first two rows pin the size limit from both sides: 131072 bytes seal,
// 131073 do not.
TEST(GuestEnvelopeSealer, RefusesBadInputWithoutUsingASequence) {
    const Keys k;
    struct Case {
        const char* name;
        Bytes key;
        std::string grantID, sessionID, direction;
        std::size_t plaintextBytes;
        bool seals;
    } cases[] = {
        {"largest plaintext", k.key, k.grantID, k.sessionID, "host", 131072, true},
        {"plaintext too long", k.key, k.grantID, k.sessionID, "host", 131073, false},
        {"short key", Bytes(31, 1), k.grantID, k.sessionID, "host", 10, false},
        {"uppercase grant id", k.key, token('A'), k.sessionID, "host", 10, false},
        {"short session id", k.key, k.grantID, std::string(63, 'a'), "host", 10, false},
        {"unknown direction", k.key, k.grantID, k.sessionID, "viewer", 10, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Construction accepts the bad values and the refusal comes from seal(). An exception
        // thrown here would escape the try block below and fail the test.
        GuestEnvelopeSealer sealer(row.key, row.grantID, row.sessionID, row.direction);
        const Bytes plaintext(row.plaintextBytes, 'x');
        if (row.seals) {
            const auto envelope = sealer.seal(plaintext);
            EXPECT_EQ(GuestCrypto::open(envelope, row.key, row.grantID, row.sessionID, row.direction), plaintext);
        } else {
            try {
                sealer.seal(plaintext);
                // Without this line a seal() that wrongly succeeded would leave the try block
                // unnoticed.
                ADD_FAILURE() << "sealed";
            } catch (const GuestValidationError& error) {
                EXPECT_EQ(error.failure(), GuestValidation::Failure::invalidMessage);
            }
            // A refusal must leave the count alone, otherwise the numbers on the wire would have a
            // gap.
            EXPECT_EQ(sealer.sent(), 0u);
        }
    }

    // The last number a sender may use is 2^53 - 1; after it, it stops.
    GuestEnvelopeSealer last(k.key, k.grantID, k.sessionID, "host");
    // Puts the count at 9007199254740990, so the next seal uses 9007199254740991 and the one after
    // it must throw instead of wrapping or reusing a number.
    last.setSentForTesting(GuestSignalEnvelope::maxSequence - 1);
    const auto envelope = last.seal(text("last"));
    EXPECT_EQ(envelope.sequence, "9007199254740991");
    EXPECT_EQ(GuestCrypto::open(envelope, k.key, k.grantID, k.sessionID, "host"), text("last"));
    EXPECT_THROW(last.seal(text("more")), GuestValidationError);
}

// An independent guest in Python opens what we seal and seals what we open.
TEST(GuestEnvelopeSealer, InteroperatesWithAnIndependentGuest) {
    const Keys k;
    GuestEnvelopeSealer host(k.key, k.grantID, k.sessionID, "host");
    const std::vector<MediaSignal> hostSignals = {
        {"offer", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", std::nullopt, std::nullopt, std::nullopt},
        {"candidate", std::nullopt, "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "0", 0},
        {"candidate", std::nullopt, "candidate:2 1 udp 2122260222 10.0.0.2 5001 typ host \u00e9", "0", 0},
    };
    Json job{{"key", hexEncode(k.key)}, {"grantID", k.grantID}, {"sessionID", k.sessionID},
             {"hostEnvelopes", Json::array()}, {"guestPlaintexts", Json::array()}};
    std::vector<std::string> hostTexts;
    for (const auto& signal : hostSignals) {
        // Keeps the exact text that was sealed. The comparison below is on these strings, so a
        // difference in key order or escaping, as with the accented character above, would show.
        hostTexts.push_back(signal.toJson().dump());
        job["hostEnvelopes"].push_back(host.seal(text(hostTexts.back())).toJson());
    }
    const std::vector<std::string> guestTexts = {
        MediaSignal{"answer", "v=0\r\na=recvonly\r\n", std::nullopt, std::nullopt, std::nullopt}.toJson().dump(),
        MediaSignal{"candidate", std::nullopt, "candidate:3 1 udp 1 10.0.0.3 6000 typ host", "0", 0}.toJson().dump(),
    };
    for (const auto& t : guestTexts) job["guestPlaintexts"].push_back(t);

    const std::string path = ::testing::TempDir() + "guest-envelope-job.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the Python process reads it.
    std::ofstream(path) << job.dump();
    int status = -1;
    const std::string output = morlane::testing::runCommand(
        "/usr/bin/python3 " MORLANE_SOURCE_DIR "/tests/RemoteHost/Guest/guest_envelope_peer.py " + path, &status);
    ASSERT_EQ(status, 0) << output;
    const Json result = Json::parse(output);

    // The size is asserted before the loop so that a short answer stops the test instead of being
    // indexed past its end.
    ASSERT_EQ(result["opened"].size(), hostTexts.size());
    for (std::size_t i = 0; i < hostTexts.size(); ++i) EXPECT_EQ(result["opened"][i], hostTexts[i]);
    ASSERT_EQ(result["sealed"].size(), guestTexts.size());
    for (std::size_t i = 0; i < guestTexts.size(); ++i) {
        const auto envelope = GuestSignalEnvelope::fromJson(result["sealed"][i]);
        EXPECT_EQ(GuestCrypto::open(envelope, k.key, k.grantID, k.sessionID, "guest"), text(guestTexts[i]));
        // The same envelope must not open as the host's, so a message cannot be turned back on its
        // sender's side.
        EXPECT_ANY_THROW(GuestCrypto::open(envelope, k.key, k.grantID, k.sessionID, "host"));
    }
}

}  // namespace
