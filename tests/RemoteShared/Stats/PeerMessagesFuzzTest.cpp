// The peer message fuzz property over the seeds (one table, also written out as the fuzzer's
// committed corpus), the committed corpus itself, and truncations and byte changes of both.

#include <gtest/gtest.h>

#include "bench/fuzz/PeerMessagesFuzzBody.hpp"
#include "tests/RemoteShared/Stats/ReportTestSupport.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::PeerMessagesFuzzOutcome;

// One input with the outcome the fuzz body must give for it; the name also labels the exported
// corpus entry and the failure message.
struct Seed {
    std::string name;
    Bytes input;  // selector byte, then the reader's input
    PeerMessagesFuzzOutcome expected;
};

// Seals the plaintext under the fixed fuzz key, grant and session. The direction and the sequence
// enter the nonce, the additional data and the envelope's own fields; all three must agree, since
// AES-GCM fails authentication when the nonce or the additional data differ on opening.
std::string sealedEnvelope(std::uint64_t sequence, std::string_view plaintext) {
    const std::string sequenceText = std::to_string(sequence);
    const Bytes sealed = crypto::aesGcmSeal(
        fuzz::guestFuzzKey(), GuestCrypto::envelopeNonce("guest", sequence), asBytes(plaintext),
        GuestCrypto::envelopeAdditionalData(fuzz::guestFuzzGrant(), fuzz::guestFuzzSession(), "guest", sequenceText));
    return writeJson(GuestSignalEnvelope{"guest", sequenceText, base64Encode(sealed)}.toJson());
}

std::vector<Seed> seeds() {
    using O = PeerMessagesFuzzOutcome;
    const Bytes png = *VideoRefinementPNG::encode(fuzz::refinementFuzzPixels(), fuzz::refinementFuzzIdentity());
    VideoRefinementChunk part;
    part.id = std::string(32, 'a');
    part.identity = fuzz::refinementFuzzIdentity();
    part.total = static_cast<std::int64_t>(png.size());
    // The body is the first 40 bytes while total gives the size of the whole PNG, so this is one
    // part of a longer transfer.
    part.body = Bytes(png.begin(), png.begin() + 40);
    VideoRefinementChunk ack = part;
    // The acknowledgement keeps the part's id, identity and total, carries no body, and gives as
    // offset the 40 bytes that the part delivered.
    ack.body.clear();
    ack.ack = true;
    ack.offset = 40;
    TransportUsage usage;
    usage.generation = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    usage.sampledAt = 12.5;
    usage.bytesSent = 1000;
    // This is the largest 64-bit value. A double cannot hold it exactly, so a reader that went
    // through one would change it.
    usage.bytesReceived = 18446744073709551615ull;
    usage.sentKbps = 800.5;
    usage.receivedKbps = 0;
    const std::string fullReport = writeJson(testing::fullReport().toJson());
        // The number given to selected picks the reader: 0 chunks, 1 PNG, 2 signals, 3 statistics,
        // 4 usage, 5 handshakes, 6 envelopes, 7 a sequence line followed by its text. The PNG must
        // stay third in the list, because NearMissesAreRefused takes it by index.
        return {
        {"chunk-part", test::selected(0, part.encode()), O::accepted},
        {"chunk-ack", test::selected(0, ack.encode()), O::accepted},
        {"png", test::selected(1, png), O::accepted},
        {"signal-offer", test::selected(2, R"({"kind":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})"), O::accepted},
        {"signal-candidate",
         test::selected(2, R"({"kind":"candidate","candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host","mid":"0","line":0})"),
         O::accepted},
        {"stats-host", test::selected(3, R"({"role":"host","codec":"H264","captureFPS":58.8,"extra":1,"host":null})"), O::accepted},
        {"stats-full", test::selected(3, fullReport), O::accepted},
        {"usage", test::selected(4, writeJson(usage.toJson())), O::accepted},
        {"handshake-couch",
         test::selected(5, R"({"features":["blocker.2","ladder.1"],"mode":"couch","options":["video.clarity.1","x"]})"), O::accepted},
        {"handshake-picture", test::selected(5, R"({"features":["guest-v1"]})"), O::accepted},
        {"envelope", test::selected(6, sealedEnvelope(7, R"({"kind":"offer","sdp":"v=0"})")), O::accepted},
        {"envelope-other-direction", test::selected(6, R"({"direction":"host","sequence":"1","payload":"AAAAAAAAAAAAAAAAAAAAAA=="})"),
         O::rejected},
        {"sealed-first", test::selected(7, "1\n{\"kind\":\"candidate\"}"), O::accepted},
        {"sealed-last", test::selected(7, "9007199254740991\nbye"), O::accepted},
    };
}

PeerMessagesFuzzOutcome run(const Bytes& input) { return fuzz::peerMessagesFuzzBody(input.data(), input.size()); }

TEST(PeerMessagesFuzz, SeedsReachTheirReaders) {
    for (const auto& seed : seeds()) {
        test::exportFuzzSeed("peer_messages", seed.name, seed.input);
        EXPECT_EQ(run(seed.input), seed.expected) << seed.name;
    }
}

// Cases the readers must refuse although they come close.
TEST(PeerMessagesFuzz, NearMissesAreRefused) {
    Bytes png = seeds()[2].input;
    // A PNG has 8 signature bytes, then a 4-byte length and a 4-byte type, so the big-endian width
    // fills bytes 16 to 19, and byte 19 is its lowest.
    png[1 + 19] ^= 0x01;  // the header's width (behind the selector): another size, and a bad checksum
    EXPECT_EQ(run(png), PeerMessagesFuzzOutcome::rejected);
    // The sequence must be plain decimal from 1 to 9007199254740991 (2^53 - 1) and end in a
    // newline. These inputs break that with zero, a leading zero, one past the top, a sign and a
    // missing newline.
    for (const char* sealed : {"0\nx", "01\nx", "9007199254740992\nx", "+1\nx", "1"}) {
        EXPECT_EQ(run(test::selected(7, sealed)), PeerMessagesFuzzOutcome::rejected) << sealed;
    }
    EXPECT_EQ(run(test::selected(5, R"({"features":[],"mode":"Couch"})")), PeerMessagesFuzzOutcome::rejected);
}

TEST(PeerMessagesFuzz, CorpusTruncationsAndByteChanges) {
    std::vector<Bytes> all = test::committedFuzzCorpus("peer_messages");
    for (const auto& seed : seeds()) all.push_back(seed.input);
    // A changed input may be accepted or rejected; the property fails on a mismatch alone. The
    // ASSERT returns from the lambda, not from the test.
    test::forSeedsAndMutations(all, 1, 300, [](const Bytes& input) {
        ASSERT_NE(run(input), PeerMessagesFuzzOutcome::mismatch) << hexEncode(input);
    });
}

}  // namespace
}  // namespace morlane
