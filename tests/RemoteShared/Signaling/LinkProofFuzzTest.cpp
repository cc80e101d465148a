/*
 * Drives the link-proof fuzz body with hand-made seeds, mutations of them and random noise. The
 * first byte of an input selects the reader: in the seeds 0 leads a probe packet, 1 a control
 * buffer with its reported length, and 2 an endpoint in JSON. One test pins the outcome of chosen
 * seeds and the edges of the control parser, the other only demands that no input ends in a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bench/fuzz/LinkProofFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::LinkProofFuzzOutcome;

Bytes input(std::uint8_t selector, const Bytes& rest) {
    Bytes out(rest.size() + 1);
    out[0] = selector;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}
Bytes input(std::uint8_t selector, std::string_view rest) { return input(selector, toBytes(rest)); }

LinkProofFuzzOutcome run(const Bytes& bytes) { return fuzz::linkProofFuzzBody(bytes.data(), bytes.size()); }

// A control buffer with its 2-byte reported length in front.
Bytes control(const Bytes& buffer, std::size_t reported) {
    Bytes out(buffer.size() + 2);
    // High byte first, so 4096 is stored as 0x10 0x00. The reported length is independent of the
    // buffer's real size, which lets a seed claim more or less than it carries.
    out[0] = static_cast<std::uint8_t>(reported >> 8);
    out[1] = static_cast<std::uint8_t>(reported);
    std::copy(buffer.begin(), buffer.end(), out.begin() + 2);
    return out;
}

std::vector<Bytes> seeds() {
    const std::string nonce(64, '7');
    const ProbePacket genuine = ProbePacket::sign("challenge", fuzz::kLinkProofFuzzRoom, fuzz::kLinkProofFuzzEpoch,
                                                  fuzz::kLinkProofFuzzSession, nonce, fuzz::linkProofFuzzKey());
    // The copy keeps the mac that was computed over "challenge", so it still decodes but cannot
    // verify as a response.
    ProbePacket forged = genuine;
    forged.kind = "response";
    const Bytes both = fuzz::linkProofControl(1, 3);
    // The seeds test picks the first two entries by index, so the genuine and the forged packet
    // must stay in front.
    return {
        input(0, genuine.encode()),
        input(0, forged.encode()),
        input(0, R"({"kind":"challenge","room":"r","epoch":"e","session":"s","nonce":"n","mac":"\/+=","x":1})"),
        input(1, control(both, both.size())),
        input(1, control(both, both.size() - 3)),
        input(1, control(fuzz::linkProofControl(std::nullopt, 9), 4096)),
        input(1, control(fuzz::linkProofControl(255, std::nullopt), 20)),
        input(2, LocalProbeEndpoint{"fe80::1%eth0", 40000}.encode()),
        input(2, R"({"address":"10.0.0.2","port":65535})"),
    };
}

TEST(LinkProofFuzz, SeedsBehaveAsTheReadersPromise) {
    const auto all = seeds();
    EXPECT_EQ(run(all[0]), LinkProofFuzzOutcome::accepted);
    EXPECT_EQ(run(all[1]), LinkProofFuzzOutcome::accepted);  // refused by verify, which is no fault
    const Bytes both = fuzz::linkProofControl(1, 3);
    EXPECT_EQ(LocalProbeControl::parse(both, both.size()), (LocalProbeControl::Result{1, 3u}));
    // Five bytes less cuts into the data of the last message. Its value is dropped, while the 1
    // from the earlier message survives.
    EXPECT_EQ(LocalProbeControl::parse(both, both.size() - 5), (LocalProbeControl::Result{1, std::nullopt}));
    EXPECT_EQ(LocalProbeControl::parse(both, both.size() - 4), (LocalProbeControl::Result{1, 3u}));  // tail padding
    EXPECT_EQ(run(input(2, R"({"address":"a","port":65536})")), LinkProofFuzzOutcome::rejected);
}

TEST(LinkProofFuzz, SeedsTruncationsMutationsAndNoise) {
    const auto all = seeds();
    for (const auto& seed : all) test::exportFuzzSeed("link_proof", "seed-" + std::to_string(&seed - all.data()), seed);
    test::forSeedsAndMutations(all, 1, 2000, [](const Bytes& input) {
        // A fatal assertion returns from this lambda only, so the hex dump names the input that
        // failed.
        ASSERT_NE(run(input), LinkProofFuzzOutcome::mismatch) << hexEncode(input);
    });
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(20261214);
    for (int i = 0; i < 5000; ++i) {
        Bytes noise(1 + random() % 128);
        // About a third of the bytes are forced into 0 to 2. As the first byte is the selector,
        // much of the noise thus reaches a reader instead of carrying a selector the seeds never
        // use.
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 3 : random());
        ASSERT_NE(run(noise), LinkProofFuzzOutcome::mismatch);
    }
}

}  // namespace
}  // namespace morlane
