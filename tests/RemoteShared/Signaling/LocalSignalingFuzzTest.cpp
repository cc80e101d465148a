#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bench/fuzz/LocalSignalingFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::LocalSignalingFuzzOutcome;
using fuzz::local_signaling_detail::fuzzInvitation;

constexpr std::uint8_t kHost = 1;
constexpr std::uint8_t kSealed = 2;

std::string plaintext(const std::string& kind, const std::string& session, std::uint64_t sequence, const Json& body) {
    ProtectedMessage m;
    m.kind = kind;
    m.request = *fuzzInvitation().durableHostID;
    m.session = session;
    m.sequence = sequence;
    m.body = toBytes(writeJson(body));
    return writeJson(m.toJson());
}

// Plaintexts in the chunk form the sealed mode reads: a 2-byte length before each.
Bytes chunks(std::uint8_t mode, const std::vector<std::string>& texts) {
    Bytes out(1, mode);
    for (const auto& t : texts) {
        out.push_back(static_cast<std::uint8_t>(t.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(t.size()));
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

LocalSignalingFuzzOutcome run(const Bytes& input) { return fuzz::localSignalingFuzzBody(input.data(), input.size()); }

// Every refused frame is logged; the corpus runs keep the log quiet.
struct QuietLog {
    QuietLog() { Log::setSink(std::make_shared<fuzz::SilentLogSink>()); }
    ~QuietLog() { Log::setSink(nullptr); }
};

struct Seeds {
    Bytes phoneChallenge;  // the phone answers this one
    std::vector<Bytes> all;
};

Seeds seeds() {
    const PairInvitation invitation = fuzzInvitation();
    const double now = ManualClock().wallDate();
    const auto challenge = LocalOwnerChallenge::make(invitation, now);
    const auto response = LocalOwnerResponse::make(challenge, invitation, now);
    RelayMessage signal;
    signal.type = "signal";
    signal.payload = R"({"sealed":"x"})";
    const std::string challengeText = plaintext("localChallenge", challenge.nonce, 0, challenge.toJson());
    Seeds s;
    s.phoneChallenge = chunks(kSealed, {challengeText});
    s.all = {
        s.phoneChallenge,
        chunks(kSealed, {challengeText, plaintext("localAck", challenge.nonce, 0, response.toJson()),
                         plaintext("localSignal", challenge.nonce, 1, signal.toJson())}),
        chunks(kSealed | kHost, {plaintext("localProof", challenge.nonce, 0, response.toJson()),
                                 plaintext("localSignal", challenge.nonce, 1, signal.toJson())}),
        chunks(kSealed | kHost, {plaintext("localSignal", std::string(64, '0'), 7, signal.toJson())}),
    };
    // The same streams as they travel: headers and sealed payloads, read raw.
    for (std::size_t i = 0, n = s.all.size(); i < n; ++i) {
        const bool host = (s.all[i][0] & kHost) != 0;
        const std::string_view rest(reinterpret_cast<const char*>(s.all[i].data() + 1), s.all[i].size() - 1);
        const Bytes stream = fuzz::local_signaling_detail::sealedStream(
            rest, host ? SignalCipher::clientRole : SignalCipher::hostRole);
        Bytes raw(stream.size() + 1);
        raw[0] = host ? kHost : 0;
        std::copy(stream.begin(), stream.end(), raw.begin() + 1);
        s.all.push_back(raw);
    }
    s.all.push_back({0, 0, 4, 0, 1, '{', '}'});              // a frame whose payload is not sealed
    s.all.push_back({kHost, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});  // an impossible length
    s.all.push_back({kHost, 0, 0, 0, 0});                     // a zero length
    return s;
}

TEST(LocalSignalingFuzz, ChallengeSeedReachesTheAdmissionDecoders) {
    const QuietLog quiet;
    EXPECT_EQ(run(seeds().phoneChallenge), LocalSignalingFuzzOutcome::accepted);
    Bytes wrongKey = seeds().phoneChallenge;
    wrongKey[0] = 0;  // read raw, the plaintext is not a sealed frame
    EXPECT_EQ(run(wrongKey), LocalSignalingFuzzOutcome::rejected);
}

// Seeds, truncations, byte mutations and noise: the transport refuses or takes every stream
// without an escaped exception or a signal without payload.
TEST(LocalSignalingFuzz, SeedsTruncationsMutationsAndNoise) {
    const QuietLog quiet;
    const auto all = seeds().all;
    for (const auto& seed : all) test::exportFuzzSeed("local_signaling", "seed-" + std::to_string(&seed - all.data()), seed);
    test::forSeedsAndMutations(all, 1, 150, [](const Bytes& input) {
        ASSERT_NE(run(input), LocalSignalingFuzzOutcome::mismatch) << hexEncode(input);
    });
    std::mt19937 random(20261214);
    for (int i = 0; i < 300; ++i) {
        Bytes noise(1 + random() % 64);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 3 : random());
        ASSERT_NE(run(noise), LocalSignalingFuzzOutcome::mismatch);
    }
}

}  // namespace
}  // namespace morlane
