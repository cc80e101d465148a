/*
 * Runs the video bitstream fuzz body as an ordinary test, over handmade seeds, mutations of them
 * and random noise. The seeds are checked against the parsers first, then exported for the fuzz
 * corpus and mutated. The body reports a broken expectation by returning false, which fails the
 * test.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Platform/Video/ParameterSetPatch.hpp"
#include "bench/fuzz/VideoBitstreamFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Seeds: Annex-B streams around real parameter sets (a Main 4:4:4 SPS, an H.264 High SPS),
// escapes, empty units and length-prefixed samples.
std::vector<Bytes> seeds() {
    // Parameter sets of the 1080p streams the x265 (4:4:4) and x264 (constrained High) sessions write.
    const Bytes vps444 = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x24, 0x08, 0x00, 0x00, 0x03, 0x00,
                          0xBE, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x7B, 0xBA, 0x02, 0x40};
    const Bytes sps444 = {0x42, 0x01, 0x01, 0x24, 0x08, 0x00, 0x00, 0x03, 0x00, 0xBE, 0x08, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x7B, 0x90, 0x00, 0x78, 0x10, 0x02, 0x1C, 0xB2, 0xDD, 0x5C, 0x98, 0x5C, 0xD4, 0x04,
                          0x04, 0x04, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0x80};
    const Bytes pps444 = {0x44, 0x01, 0xC1, 0x73, 0x18, 0x30, 0x18, 0x90};
    const Bytes spsHigh = {0x67, 0x64, 0x0C, 0x34, 0xAC, 0xB4, 0x03, 0xC0, 0x11, 0x3F, 0x2C, 0xD4, 0x04, 0x04, 0x05,
                           0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x78, 0x8F, 0x18, 0x32, 0xA0};
    // If the parsers refused these sets, the mutations would start from input that is dropped
    // early and would hardly reach the deeper code.
    EXPECT_TRUE(HEVC444SPS::parse(sps444));
    EXPECT_TRUE(OwnedEncoderConfiguration(OwnedEncoderConfiguration::Profile::constrainedHigh, 52).acceptsSPS(spsHigh));
    std::vector<Bytes> out;
    auto stream = [](std::initializer_list<Bytes> units, bool four) {
        Bytes s;
        for (const auto& u : units) {
            // The extra zero turns the 3-byte start code 00 00 01 into the 4-byte form, so the
            // seeds cover both.
            if (four) s.push_back(0);
            s.insert(s.end(), {0, 0, 1});
            s.insert(s.end(), u.begin(), u.end());
        }
        return s;
    };
    out.push_back(stream({vps444, sps444, pps444, {0x26, 0x01, 0xAF}}, true));
    out.push_back(stream({spsHigh, {0x68, 0xEF, 0x3C, 0xB0}, {0x65, 0x88, 0x84}}, false));
    // The payload has zero runs followed by 0, 1 and 2, the places where emulation prevention has
    // to insert a 03.
    out.push_back(stream({ParameterSetPatch::escape(Bytes{0x42, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 2})}, true));
    out.push_back({0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01});
    // After the leading 4 come two units with 4-byte big-endian lengths, 5 and 2.
    out.push_back({4, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 2, 0x65, 0x88});
    out.push_back({1, 3, 0, 0, 1});
    // An empty vector may return a null data pointer, so the body also has to cope with null and
    // size 0.
    out.push_back({});
    return out;
}

TEST(VideoBitstreamFuzz, SeedsTruncationsMutationsAndNoise) {
    const auto all = seeds();
    // The address difference gives the seed's index, which works because the loop variable is a
    // reference into the vector.
    for (const auto& seed : all) test::exportFuzzSeed("video_bitstream", "seed-" + std::to_string(&seed - all.data()), seed);
    test::forSeedsAndMutations(all, 0, 500, [](const Bytes& input) {
        ASSERT_TRUE(fuzz::videoBitstreamFuzzBody(input.data(), input.size())) << hexEncode(input);
    });
    // A fixed seed makes mt19937 repeat the same noise on each run, so a failure can be
    // reproduced.
    std::mt19937 random(20261214);
    for (int i = 0; i < 3000; ++i) {
        Bytes noise(random() % 96);
        // About a third of the bytes are drawn from 0 to 2. That makes 00 00 01 appear at roughly
        // one position in 700 instead of one in 16 million.
        for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 3 : random());
        ASSERT_TRUE(fuzz::videoBitstreamFuzzBody(noise.data(), noise.size()));
    }
}

}  // namespace
