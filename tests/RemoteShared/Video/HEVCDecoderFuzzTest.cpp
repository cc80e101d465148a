#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "RemoteShared/Video/CodecProbeFixtures.hpp"
#include "bench/fuzz/HEVCDecoderFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::HEVCDecoderFuzzOutcome;

constexpr std::uint8_t k444 = 1;
constexpr std::uint8_t kKey = 2;
constexpr std::uint8_t kWrapped = 4;

HEVCDecoderFuzzOutcome run(const Bytes& bytes) { return fuzz::hevcDecoderFuzzBody(bytes.data(), bytes.size()); }

// The 64x64 Main 4:4:4 key frame (VPS, SPS, PPS, IDR slice), alone and twice in a row.
std::vector<Bytes> seeds() {
    const auto frame = CodecProbeFixtures::inflate(CodecProbeFixtures::hevc444, CodecProbeFixtures::hevc444Size);
    EXPECT_TRUE(frame);
    if (!frame) return {};
    Bytes once(frame->size() + 1);
    once[0] = k444 | kKey;
    std::copy(frame->begin(), frame->end(), once.begin() + 1);
    Bytes twice = once;
    twice.insert(twice.end(), fuzz::kHEVCFuzzUnitSeparator.begin(), fuzz::kHEVCFuzzUnitSeparator.end());
    twice.insert(twice.end(), frame->begin(), frame->end());
    Bytes wrapped = twice;  // through the viewer's feedback and frame-timing wrappers
    wrapped[0] |= kWrapped;
    return {once, twice, wrapped};
}

TEST(HEVCDecoderFuzz, KeyFrameSeedDecodes) {
    const auto all = seeds();
    for (const auto& seed : all) {
        test::exportFuzzSeed("hevc_decoder", "seed-" + std::to_string(&seed - all.data()), seed);
        EXPECT_EQ(run(seed), HEVCDecoderFuzzOutcome::accepted);
    }
    Bytes mainProfile = seeds().at(0);
    mainProfile[0] = kKey;  // a 4:4:4 stream is refused by a Main decoder
    EXPECT_EQ(run(mainProfile), HEVCDecoderFuzzOutcome::rejected);
}

// Truncations and byte mutations of the key frame, and noise behind a start code: each is
// refused or decoded, never a crash (the sanitizer builds check memory and undefined behaviour).
TEST(HEVCDecoderFuzz, TruncationsMutationsAndNoise) {
    std::mt19937 random(20261214);
    const auto all = seeds();
    ASSERT_FALSE(all.empty());
    const Bytes& seed = all[0];
    for (std::size_t n = 1; n <= seed.size(); n += 3) {
        ASSERT_NE(run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n))),
                  HEVCDecoderFuzzOutcome::mismatch)
            << "truncated to " << n;
    }
    for (const auto& base : all) {
        for (int m = 0; m < 150; ++m) {
            Bytes mutated = base;
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits; ++e) {
                const auto at = 1 + random() % (mutated.size() - 1);
                mutated[at] = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 4 : random());
            }
            ASSERT_NE(run(mutated), HEVCDecoderFuzzOutcome::mismatch);
        }
    }
    for (int i = 0; i < 100; ++i) {
        Bytes noise{static_cast<std::uint8_t>(random() % 8), 0, 0, 0, 1};
        noise.resize(5 + random() % 64);
        for (std::size_t b = 5; b < noise.size(); ++b) noise[b] = static_cast<std::uint8_t>(random());
        ASSERT_NE(run(noise), HEVCDecoderFuzzOutcome::mismatch);
    }
}

}  // namespace
}  // namespace morlane
