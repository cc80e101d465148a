/*
 * Feeds inputs with a leading mode byte to the video marker fuzz body and checks the outcome it
 * returns. The seeds come from the real writer, so they must be accepted, apart from the untagged
 * access units, which must be rejected. Truncated, mutated and random inputs may end either way,
 * but not in a mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FrameTagSupport.hpp"
#include "bench/fuzz/VideoMarkerFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::VideoMarkerFuzzOutcome;

// Bits of the mode byte that leads an input: 1 picks HEVC and 2 the JSON form, so an HEVC write
// seed starts with 3.
constexpr std::uint8_t kHevc = 1;
constexpr std::uint8_t kWrite = 2;

VideoMarkerFuzzOutcome run(const Bytes& bytes) { return fuzz::videoMarkerFuzzBody(bytes.data(), bytes.size()); }

Bytes input(std::uint8_t mode, ByteView rest) {
    Bytes out(rest.size() + 1);
    out[0] = mode;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

VideoFrameTag fullTag() {
    VideoFrameTag tag = testing::sampleTag();
    tag.ltrToken = 12;
    tag.refinement = testing::sampleIdentity(tag);
    tag.timing = testing::sampleTiming();
    return tag;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const std::uint8_t codec : {std::uint8_t{0}, kHevc}) {
        const bool hevc = codec == kHevc;
        const Bytes plain = fuzz::video_marker_detail::plainAccessUnit(hevc);
        for (const auto& tag : {testing::sampleTag(), fullTag()}) {
            out.push_back(input(codec, *H26xVideoMarker::append(tag, plain, hevc)));
            out.push_back(input(codec | kWrite, toBytes(writeJson(tag.toJson()))));
        }
        out.push_back(input(codec, plain));
    }
    return out;
}

TEST(VideoMarkerFuzz, WrittenTagsReadBack) {
    const auto all = seeds();
    for (const auto& seed : all) {
        test::exportFuzzSeed("video_marker", "seed-" + std::to_string(&seed - all.data()), seed);
        // Without the write bit a seed is either tagged or plain, and only its length tells which:
        // the plain one stays under 20 bytes.
        const bool plain = (seed[0] & kWrite) == 0 && seed.size() < 20;
        EXPECT_EQ(run(seed), plain ? VideoMarkerFuzzOutcome::rejected : VideoMarkerFuzzOutcome::accepted);
    }
}

// Seeds, truncations, byte mutations (zero bytes and JSON punctuation favoured) and noise.
TEST(VideoMarkerFuzz, SeedsTruncationsMutationsAndNoise) {
    test::forSeedsAndMutations(seeds(), 1, 1500, [](const Bytes& input) {
        ASSERT_NE(run(input), VideoMarkerFuzzOutcome::mismatch) << hexEncode(input);
    });
    std::mt19937 random(20261214);
    for (int i = 0; i < 5000; ++i) {
        Bytes noise(1 + random() % 96);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 4 : random());
        // Every second noise input longer than 5 bytes gets the start code 0 0 0 1 right behind
        // its mode byte.
        if (noise.size() > 5 && i % 2 == 0) noise[1] = noise[2] = noise[3] = 0, noise[4] = 1;
        ASSERT_NE(run(noise), VideoMarkerFuzzOutcome::mismatch);
    }
}

}  // namespace
}  // namespace morlane
