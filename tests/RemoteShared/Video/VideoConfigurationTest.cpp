/*
 * Pins down how H.264 and HEVC stream settings are negotiated and how encoder output is checked
 * against them and repacked. Small helpers build parameter maps, and a bit writer assembles HEVC
 * parameter sets field by field, so a test can change one field of a set that parses and see it
 * refused. The tests then cover configuration parsing and limits, parameter set patching,
 * conversion to Annex-B, the 4:4:4 parser with its bit reader, and start code splitting. Refusal
 * shows up as an empty optional or false.
 */
#include <gtest/gtest.h>

#include "Platform/Video/ParameterSetPatch.hpp"
#include "RemoteShared/Video/H264AnnexB.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444Bits.hpp"
#include "RemoteShared/Video/HEVC444Policy.hpp"
#include "RemoteShared/Video/HEVC444SPS.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using Profile = OwnedEncoderConfiguration::Profile;

// Passing nullptr as mode leaves packetization-mode out of the map, which tests a missing
// parameter as opposed to a wrong one.
std::optional<OwnedEncoderConfiguration> h264(const std::string& id, const char* mode = "1") {
    std::map<std::string, std::string> p{{"profile-level-id", id}};
    if (mode) p["packetization-mode"] = mode;
    return OwnedEncoderConfiguration::fromParameters(p);
}

// Arguments are strings so that malformed text such as " 1" or "" can be tested. A null mode
// leaves tx-mode out.
std::optional<OwnedHEVCConfiguration> hevc(const char* profile, const char* tier, const char* level,
                                           const char* mode = "SRST") {
    std::map<std::string, std::string> p{{"profile-id", profile}, {"tier-flag", tier}, {"level-id", level}};
    if (mode) p["tx-mode"] = mode;
    return OwnedHEVCConfiguration::fromParameters(p);
}

// Writes bits most significant first; ue() writes an Exp-Golomb value.
struct BitWriter {
    Bytes bytes;
    // Bits already taken in the last byte. Starting at 8, meaning full, makes the first put()
    // append a byte.
    int used = 8;
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            // Bit 0 of a byte is its top bit: with used at 2 the mask is 0x80 >> 2 = 0x20. New
            // bytes start as zero, so just the one bits need writing.
            if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
            ++used;
        }
    }
    // Writes n zeros and then v + 1 in n + 1 bits, where n is the position of the top set bit of v
    // + 1. For v = 6, v + 1 is 111 in binary and n is 2, giving 00111.
    void ue(std::uint64_t v) {
        int n = 0;
        while (((v + 1) >> (n + 1)) != 0) ++n;
        put(0, n);
        put(v + 1, n + 1);
    }
};

// The defaults describe a 1920x1080 4:4:4 8-bit set at level 5.1 that HEVC444SPS::parse accepts,
// so a refusal in a test comes from the fields it changed.
struct SpsFields {
    std::uint32_t profileIdc = 4;
    // Profile compatibility flags count from the top bit, so the bit for profile 4 is 0x80000000
    // >> 4.
    std::uint64_t compat = 0x08000000;
    std::uint64_t flags = 0xBE0800000000ULL;
    // HEVC writes a level as 30 times its number: 5.1 is 153.
    std::uint32_t level = 153;
    std::uint32_t chroma = 3;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // Columns cropped from the right in chroma units, which for 4:4:4 are single pixels. Zero
    // writes no cropping window at all.
    std::uint32_t rightOffset = 0;
    // Bits above 8, as the stream stores it: 2 means 10-bit.
    std::uint32_t bitDepth = 0;
};

// An HEVC SPS NAL unit (header included, emulation prevention applied).
Bytes hevcSps(const SpsFields& f) {
    BitWriter w;
    w.put(0, 4);
    // Zero extra sub-layers, so no sub-layer fields come between the level and the SPS id.
    w.put(0, 3);
    w.put(1, 1);
    w.put(0, 2);
    w.put(1, 1);  // high tier
    w.put(f.profileIdc, 5);
    w.put(f.compat, 32);
    w.put(f.flags, 48);
    w.put(f.level, 8);
    w.ue(0);
    w.ue(f.chroma);
    // The separate colour plane flag exists in the syntax just for chroma format 3. Writing it for
    // 4:2:0 would shift the fields after it by one bit.
    if (f.chroma == 3) w.put(0, 1);
    w.ue(f.width);
    w.ue(f.height);
    w.put(f.rightOffset ? 1 : 0, 1);
    if (f.rightOffset) {
        // The window offsets go in the order left, right, top, bottom.
        w.ue(0);
        w.ue(f.rightOffset);
        w.ue(0);
        w.ue(0);
    }
    // Luma depth first, then chroma depth.
    w.ue(f.bitDepth);
    w.ue(f.bitDepth);
    w.put(1, 1);  // the rest is not read; pad with trailing bits
    w.put(0, 7);
    // These ones leave the last byte non-zero, so zeros a test appends start a new run and are not
    // joined to one from here.
    w.put(0xFFFF, 16);
    // The two-byte NAL header goes in front after escaping, which covers the payload alone.
    Bytes nal{0x42, 0x01};
    const auto escaped = ParameterSetPatch::escape(w.bytes);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

TEST(OwnedEncoderConfiguration, ParsesProfileLevelIds) {
    struct Case {
        const char* id;
        std::optional<Profile> profile;
        int level;
        bool lowLatency;
    };
    // The id is three hex bytes: profile, constraint flags, level. In 42e01f, 0x42 is 66
    // (Baseline) and 0x1f is level 31. Near misses are refused: 42f00b differs from 42e00b in one
    // constraint bit, 64081f has one of the two flags that 640c1f has, and 640035 is level 53.
    // Five digits, seven digits and a non-hex digit fail too.
    const Case cases[] = {{"42e01f", Profile::constrainedBaseline, 31, false},
                          {"42001f", Profile::baseline, 31, false},
                          {"4d0032", Profile::main, 50, false},
                          {"640c34", Profile::constrainedHigh, 52, true},
                          {"640034", Profile::high, 52, true},
                          {"640c1f", Profile::constrainedHigh, 31, false},
                          {"42e00b", Profile::constrainedBaseline, 11, false},
                          {"4d401f", std::nullopt, 0, false},
                          {"64081f", std::nullopt, 0, false},
                          {"58001f", std::nullopt, 0, false},
                          {"640035", std::nullopt, 0, false},
                          {"42f00b", std::nullopt, 0, false},
                          {"42e01", std::nullopt, 0, false},
                          {"42e01f0", std::nullopt, 0, false},
                          {"42e0zf", std::nullopt, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto config = h264(c.id);
        ASSERT_EQ(config.has_value(), c.profile.has_value());
        // The ASSERT above made both optionals agree, so skipping here also keeps the empty
        // expected profile from being read.
        if (!config) continue;
        EXPECT_EQ(config->profile(), *c.profile);
        EXPECT_EQ(config->level(), c.level);
        EXPECT_EQ(config->lowLatency(), c.lowLatency);
    }
    // Packetization mode 0 is refused, and so is a missing mode, which by the RTP payload format
    // means 0.
    EXPECT_FALSE(h264("42e01f", "0"));
    EXPECT_FALSE(h264("42e01f", nullptr));
}

TEST(OwnedEncoderConfiguration, RatesProfilesFitsAndSpsChecks) {
    EXPECT_EQ(h264("42e01f")->maximumKbps(), 14000u);
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::high, 9).maximumKbps(), 64u);
    // Some profile and level pairs have a property naming the level, others fall back to the
    // automatic one. High has a name at 5.1 but not at 5.2, while Baseline has one at 5.2.
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::high, 51).profileProperty(), "H264_High_5_1");
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::high, 52).profileProperty(), ProfileLevel::h264HighAuto);
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::baseline, 52).profileProperty(), "H264_Baseline_5_2");
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::main, 22).profileProperty(), ProfileLevel::h264MainAuto);
    EXPECT_EQ(OwnedEncoderConfiguration(Profile::constrainedHigh, 31).profileProperty(), ProfileLevel::h264ConstrainedHighAuto);

    // 1920x1080 is 120 x 68 = 8160 macroblocks; level 4.2 carries 522240 per second, so 64 fps.
    EXPECT_TRUE(OwnedEncoderConfiguration(Profile::high, 42).fits(1920, 1080, 64));
    // 64 fps needs 8160 x 64 = 522240 macroblocks per second, exactly the limit, and passes; 65
    // fps needs 530400.
    EXPECT_FALSE(OwnedEncoderConfiguration(Profile::high, 42).fits(1920, 1080, 65));
    EXPECT_TRUE(OwnedEncoderConfiguration(Profile::high, 52).fits(1920, 1080, 60));
    // 4097x16 at 1 fps is a mere 257 macroblocks, so it is the width that is refused.
    EXPECT_FALSE(OwnedEncoderConfiguration(Profile::high, 52).fits(4097, 16, 1));

    const OwnedEncoderConfiguration high31(Profile::high, 31);
    // The bytes are NAL header, profile, constraint flags and level. Level 32 exceeds the
    // negotiated 31, header 0x68 is a picture parameter set, and three bytes end before the level.
    EXPECT_FALSE(high31.acceptsSPS(Bytes{0x67, 100, 0, 32}));
    EXPECT_TRUE(high31.acceptsSPS(Bytes{0x67, 100, 0, 30}));
    EXPECT_FALSE(high31.acceptsSPS(Bytes{0x68, 100, 0, 30}));
    EXPECT_FALSE(high31.acceptsSPS(Bytes{0x67, 100, 0}));
    const OwnedEncoderConfiguration constrained(Profile::constrainedHigh, 52);
    // Constrained High needs both flag bits, 0x08 and 0x04; one of them is not enough.
    EXPECT_FALSE(constrained.acceptsSPS(Bytes{0x67, 100, 0x08, 40}));
    EXPECT_TRUE(constrained.acceptsSPS(Bytes{0x67, 100, 0x0C, 40}));
    EXPECT_TRUE(OwnedEncoderConfiguration(Profile::constrainedBaseline, 31).acceptsSPS(Bytes{0x67, 66, 0x40, 31}));
    EXPECT_FALSE(OwnedEncoderConfiguration(Profile::constrainedBaseline, 31).acceptsSPS(Bytes{0x67, 66, 0x00, 31}));

    // A smaller profile passes only where the negotiated decoder has every tool it may use.
    struct Case {
        Profile negotiated;
        std::uint8_t profileIdc;
        std::uint8_t flags;
        bool accepted;
    };
    // The level is 52 on both sides, so the outcome depends on profile and flags alone. Baseline
    // (66) passes under the larger profiles with bit 0x40, which says the stream also obeys Main:
    // 0xC0 has it, 0x80 does not. Main (77) under Constrained High needs 0x0C, whereas plain High
    // takes it without flags.
    for (const Case& c : {Case{Profile::constrainedHigh, 66, 0xC0, true}, Case{Profile::constrainedHigh, 66, 0x80, false},
                          Case{Profile::constrainedHigh, 77, 0x0C, true}, Case{Profile::constrainedHigh, 77, 0x40, false},
                          Case{Profile::constrainedHigh, 88, 0xCC, false}, Case{Profile::high, 66, 0xC0, true},
                          Case{Profile::high, 77, 0x00, true}, Case{Profile::high, 66, 0x80, false},
                          Case{Profile::main, 66, 0x40, true}, Case{Profile::main, 100, 0x0C, false},
                          Case{Profile::constrainedBaseline, 77, 0x0C, false}}) {
        SCOPED_TRACE(::testing::Message() << int(c.profileIdc) << " flags " << int(c.flags));
        EXPECT_EQ(OwnedEncoderConfiguration(c.negotiated, 52).acceptsSPS(Bytes{0x67, c.profileIdc, c.flags, 52}), c.accepted);
    }
}

TEST(ParameterSetPatch, ConstrainedHighFlagsSurviveEscaping) {
    // profile 100, flags 0, level 0: setting the flags removes a 00 00 run, escaping stays valid.
    const Bytes sps{0x67, 100, 0x00, 0x00, 0x03, 0x01, 0xAC};
    // With 0C in place of the first zero, a single zero precedes the old 03. Left there, a decoder
    // would read that 03 as data, so the patch has to work on unescaped bytes and escape again.
    const Bytes patched = ParameterSetPatch::h264ConstrainedHigh(sps);
    EXPECT_EQ(patched, (Bytes{0x67, 100, 0x0C, 0x00, 0x01, 0xAC}));
    // Another profile, here Main, comes back unchanged.
    EXPECT_EQ(ParameterSetPatch::h264ConstrainedHigh(Bytes{0x67, 77, 0, 40}), (Bytes{0x67, 77, 0, 40}));
    // The non-packed flag of a 4:4:4 SPS written without it.
    SpsFields f;
    // 0xBE becomes 0x9E: bit 0x20, the non-packed flag, is cleared. The parser refuses the set
    // until the patch puts the bit back.
    f.flags = 0x9E0800000000ULL;
    EXPECT_FALSE(HEVC444SPS::parse(hevcSps(f)));
    EXPECT_TRUE(HEVC444SPS::parse(ParameterSetPatch::hevcNonPacked(hevcSps(f))));
}

TEST(H264AnnexB, ConvertsLengthPrefixedUnits) {
    const Bytes five{1, 2, 3, 4, 5};
    const Bytes seven{9, 9, 9, 9, 9, 9, 9};
    Bytes sample{0, 0, 0, 5};
    sample.insert(sample.end(), five.begin(), five.end());
    sample.insert(sample.end(), {0, 0, 0, 7});
    sample.insert(sample.end(), seven.begin(), seven.end());
    Bytes expected{0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9};
    // Each 4-byte big-endian length is replaced by a 4-byte start code, so the size stays the same
    // here.
    EXPECT_EQ(H264AnnexB::convert(sample, 4, {}), expected);
    const Bytes withSets{0, 0, 0, 1, 0x67, 100, 0, 0, 0, 1, 0x68, 0xEE};
    Bytes keyExpected = withSets;
    keyExpected.insert(keyExpected.end(), expected.begin(), expected.end());
    // Parameter sets passed in are written first, each behind its own start code.
    EXPECT_EQ(H264AnnexB::convert(sample, 4, {{0x67, 100}, {0x68, 0xEE}}), keyExpected);

    EXPECT_FALSE(H264AnnexB::convert(Bytes{0, 0, 0, 0, 1}, 4, {}));            // zero length
    EXPECT_FALSE(H264AnnexB::convert(Bytes{0, 0, 0, 9, 1, 2}, 4, {}));         // longer than the rest
    EXPECT_FALSE(H264AnnexB::convert(Bytes{0, 0, 0, 1, 7, 0, 0}, 4, {}));      // trailing short prefix
    EXPECT_FALSE(H264AnnexB::convert(Bytes{1, 7}, 0, {}));                     // prefix size 0
    EXPECT_FALSE(H264AnnexB::convert(Bytes{}, 4, {}));                         // nothing out
    EXPECT_FALSE(H264AnnexB::convert(Bytes{1, 7}, 1, {Bytes{}}));              // empty set
    // A 1-byte length still turns into a 4-byte start code, so output can be longer than input.
    EXPECT_EQ(H264AnnexB::convert(Bytes{2, 7, 8}, 1, {}), (Bytes{0, 0, 0, 1, 7, 8}));
}

TEST(H264AnnexB, SampleConversionChecksTheParameterSet) {
    const OwnedEncoderConfiguration high31(Profile::high, 31);
    CodedSample sample;
    sample.data = {0, 0, 0, 2, 0x65, 0x88};
    sample.parameterSets = {{0x67, 100, 0, 30}, {0x68, 0xCE}};
    // Missing attachments count as a key frame: parameter sets in front.
    EXPECT_EQ(H264AnnexB::annexB(sample, high31),
              (Bytes{0, 0, 0, 1, 0x67, 100, 0, 30, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
    // A frame that is not a sync frame is written without the parameter sets.
    sample.notSync = true;
    EXPECT_EQ(H264AnnexB::annexB(sample, high31), (Bytes{0, 0, 0, 1, 0x65, 0x88}));
    // notSync is still set, so this shows that the sets are checked even for frames that do not
    // carry them into the output.
    sample.parameterSets[0][3] = 40;  // level above the configuration
    EXPECT_FALSE(H264AnnexB::annexB(sample, high31));
    // Missing sets are refused as well, since there is nothing to check against the configuration.
    sample.parameterSets.clear();
    EXPECT_FALSE(H264AnnexB::annexB(sample, high31));
}

TEST(OwnedHEVCConfiguration, ParametersRatesAndFits) {
    const auto main = hevc("1", "1", "153");
    ASSERT_TRUE(main);
    // The constructor takes level, tier, profile, the reverse of the helper's order.
    EXPECT_EQ(*main, OwnedHEVCConfiguration(153, 1, 1));
    EXPECT_FALSE(main->fullColor444());
    const auto full = hevc("4", "1", "153");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->fullColor444());
    // The property remains the Main one even for a 4:4:4 configuration, so it cannot be used to
    // tell the two apart.
    EXPECT_EQ(full->profileProperty(), ProfileLevel::hevcMainAuto);
    EXPECT_FALSE(hevc("1", "1", "153", nullptr));
    EXPECT_FALSE(hevc("1", "1", "153", "MRST"));
    // Level 5.2 is refused outright and not lowered to 5.1.
    EXPECT_FALSE(hevc("1", "1", "156"));
    EXPECT_FALSE(hevc("2", "1", "153"));
    EXPECT_FALSE(hevc("1", "2", "153"));
    // Numbers must match exactly: a leading space or an empty string is no value.
    EXPECT_FALSE(hevc(" 1", "1", "153"));
    EXPECT_FALSE(hevc("1", "", "153"));
    // The tier does not change the rate cap at this level.
    EXPECT_EQ(OwnedHEVCConfiguration(150, 0, 1).maximumKbps(), 25000u);
    EXPECT_EQ(OwnedHEVCConfiguration(150, 1, 1).maximumKbps(), 25000u);
    // 3840x2160 at 60 fps is about 498 million samples per second, within the 535 million of level
    // 5.1 but over the 267 million of level 5.0.
    EXPECT_TRUE(OwnedHEVCConfiguration(153, 1, 1).fits(3840, 2160, 60));
    EXPECT_FALSE(OwnedHEVCConfiguration(150, 1, 1).fits(3840, 2160, 60));
    for (int level : {120, 123, 150, 153}) {
        // 1920x1080 at 121 fps is about 251 million samples per second, which levels 5.0 and 5.1
        // could carry, so there the refusal comes from a frame rate cap. The next check does the
        // same for width, with a tiny picture.
        EXPECT_FALSE(OwnedHEVCConfiguration(static_cast<std::uint8_t>(level), 1, 1).fits(1920, 1080, 121));
        EXPECT_FALSE(OwnedHEVCConfiguration(static_cast<std::uint8_t>(level), 1, 1).fits(4097, 16, 1));
    }
}

TEST(OwnedHEVCConfiguration, SpsChecksForMainAndFullColor) {
    // Main: RBSP byte 1 = tier/profile, byte 12 = level.
    auto mainSps = [](std::uint8_t profileByte, std::uint8_t level) {
        // The zero runs carry no 03 bytes, so RBSP byte 12 sits at NAL byte 14, just past the
        // two-byte header.
        Bytes nal{0x42, 0x01, 0x01, profileByte, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, level};
        return nal;
    };
    const OwnedHEVCConfiguration main(153, 1, 1);
    // 0x21 is the high tier bit 0x20 plus profile 1. The refusals that follow come from level 156,
    // profile 2, a high tier set under a main tier configuration, and level 123 over 120.
    EXPECT_TRUE(main.acceptsSPS(mainSps(0x21, 153)));
    EXPECT_FALSE(main.acceptsSPS(mainSps(0x21, 156)));
    EXPECT_FALSE(main.acceptsSPS(mainSps(0x22, 150)));
    EXPECT_FALSE(OwnedHEVCConfiguration(153, 0, 1).acceptsSPS(mainSps(0x21, 150)));
    EXPECT_FALSE(OwnedHEVCConfiguration(120, 1, 1).acceptsSPS(mainSps(0x01, 123)));

    const OwnedHEVCConfiguration full(153, 1, 4);
    EXPECT_TRUE(full.acceptsSPS(hevcSps({})));
    SpsFields big;
    // 4096 x 2304 is 9437184 samples, while level 5.1 allows 8912896. Neither side alone is the
    // reason.
    big.width = 4096;
    big.height = 2304;  // over level 5.1's picture size
    EXPECT_FALSE(full.acceptsSPS(hevcSps(big)));
    EXPECT_FALSE(OwnedHEVCConfiguration(150, 1, 4).acceptsSPS(hevcSps({})));
}

TEST(HEVC444SPS, ParsesOnlyMain444EightBit) {
    SpsFields window;
    window.width = 1928;
    window.rightOffset = 8;
    const auto parsed = HEVC444SPS::parse(hevcSps(window));
    ASSERT_TRUE(parsed);
    // Coded and visible size are kept apart: 1928 columns less a right offset of 8 leave 1920.
    EXPECT_EQ(*parsed, (HEVC444SPS{1, 153, 1928, 1080, 1920, 1080}));

    struct Case {
        const char* name;
        SpsFields fields;
    };
    SpsFields main420;
    main420.profileIdc = 1;
    main420.compat = 0x60000000;
    main420.chroma = 1;
    SpsFields tenBit;
    tenBit.bitDepth = 2;
    SpsFields tenBitFlags;
    // 0xBE becomes 0xBC, which clears the 8-bit constraint while the depth fields still say 8. The
    // flags alone are enough for a refusal.
    tenBitFlags.flags = 0xBC0800000000ULL;
    SpsFields level52;
    level52.level = 156;
    SpsFields level6;
    level6.level = 180;
    SpsFields wide;
    // One past the widest accepted picture, 4096.
    wide.width = 4097;
    for (const Case& c : {Case{"4:2:0 Main", main420}, Case{"10-bit depth", tenBit}, Case{"10-bit flags", tenBitFlags},
                          Case{"level 5.2", level52}, Case{"level 6", level6}, Case{"width 4097", wide}}) {
        EXPECT_FALSE(HEVC444SPS::parse(hevcSps(c.fields))) << c.name;
    }
    SpsFields level51;
    level51.level = 153;
    EXPECT_TRUE(HEVC444SPS::parse(hevcSps(level51)));

    // Escapes: 00 00 03 01 is data; 00 00 02 and a trailing 00 00 03 are invalid.
    Bytes good = hevcSps({});
    // The bytes are appended behind the fields the parser reads, so the refusals that follow show
    // that escapes are checked through the whole unit.
    good.insert(good.end(), {0x00, 0x00, 0x03, 0x01});
    EXPECT_TRUE(HEVC444SPS::parse(good));
    Bytes bad = hevcSps({});
    bad.insert(bad.end(), {0x00, 0x00, 0x02});
    EXPECT_FALSE(HEVC444SPS::parse(bad));
    Bytes trailing = hevcSps({});
    trailing.insert(trailing.end(), {0x00, 0x00, 0x03});
    EXPECT_FALSE(HEVC444SPS::parse(trailing));
    EXPECT_FALSE(HEVC444SPS::parse(Bytes(17, 0x42)));
}

TEST(HEVC444Bits, ReadsAndExpGolomb) {
    struct Case {
        Bytes bytes;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {{{0x80}, 0},         // 1
                          {{0x40}, 1},         // 010
                          {{0x38}, 6},         // 00111
                          {{0, 0, 0}, std::nullopt},  // seventeen zero bits and more
                          {{}, std::nullopt}};
    for (const auto& c : cases) {
        HEVC444Bits bits{c.bytes, 0};
        EXPECT_EQ(bits.ue(), c.value);
    }
    // 0xA5FF is 1010 0101 1111 1111. After four bits, twelve remain: asking for 13 fails and
    // leaves the position at 4, so the later read of 12 still returns 0x5FF. A width of 65 cannot
    // fit the 64-bit result.
    HEVC444Bits bits{{0xA5, 0xFF}, 0};
    EXPECT_EQ(bits.read(0), 0u);
    EXPECT_EQ(bits.read(4), 0xAu);
    EXPECT_FALSE(bits.read(13));
    EXPECT_EQ(bits.position, 4u);
    EXPECT_FALSE(bits.read(65));
    EXPECT_EQ(bits.read(12), 0x5FFu);
}

TEST(HEVC444Policy, CacheKeyAndCatalog) {
    // The direction and the model string are both part of the key, so results for another
    // direction or machine do not collide. An empty model or a direction such as "probe" gives no
    // key.
    EXPECT_EQ(HEVC444Policy::cacheKey("encode", "Linux 6.1 box"),
              "Morlane.HEVC.Main444.8bit.probe.v1.RTC153.encode.Linux 6.1 box");
    EXPECT_FALSE(HEVC444Policy::cacheKey("encode", ""));
    EXPECT_FALSE(HEVC444Policy::cacheKey("decode", "an unknown model"));
    EXPECT_FALSE(HEVC444Policy::cacheKey("probe", "x"));
    // The 4:4:4 entry is picked although it is listed second. Without one the result is empty,
    // with no fallback to Main.
    EXPECT_EQ(HEVC444Policy::catalogProfile({"HEVC_Main_AutoLevel", "HEVC_Main444_AutoLevel"}), "HEVC_Main444_AutoLevel");
    EXPECT_FALSE(HEVC444Policy::catalogProfile({"HEVC_Main_AutoLevel"}));
}

TEST(H26xAnnexB, SplitsAndUnescapes) {
    using Units = std::vector<Bytes>;
    // Both start code lengths may be mixed in one stream, and neither leaves zeros in the units.
    EXPECT_EQ(H26xAnnexB::split(Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01}), (Units{{0x40, 0x01}, {0x42, 0x01}}));
    // Bytes before the first start code, an empty unit between two codes and a code with nothing
    // after it are each refused, not skipped.
    EXPECT_FALSE(H26xAnnexB::split(Bytes{1, 0, 0, 1, 0x40}));
    EXPECT_FALSE(H26xAnnexB::split(Bytes{0, 0, 1, 0, 0, 1, 0x40}));
    EXPECT_FALSE(H26xAnnexB::split(Bytes{0, 0, 1}));
    EXPECT_FALSE(H26xAnnexB::split(Bytes{}));
    // A zero before a 4-byte start code beyond its own three stays with the previous unit.
    EXPECT_EQ(H26xAnnexB::split(Bytes{0, 0, 1, 7, 0, 0, 0, 0, 1, 8}), (Units{{7, 0}, {8}}));
    Bytes many;
    // Each unit is well formed, so the refusal comes from the amount: 4097 units in 16388 bytes.
    for (int i = 0; i < 4097; ++i) many.insert(many.end(), {0, 0, 1, 9});
    EXPECT_FALSE(H26xAnnexB::split(many));

    EXPECT_EQ(H26xAnnexB::rbsp(Bytes{0, 0, 3, 1}), (Bytes{0, 0, 1}));
    // The first 03 after two zeros is dropped; the second is data and stays.
    EXPECT_EQ(H26xAnnexB::rbsp(Bytes{0, 0, 3, 3}), (Bytes{0, 0, 3}));
    // A trailing 03 is dropped here, whereas HEVC444SPS::parse refuses a set that ends in 00 00
    // 03.
    EXPECT_EQ(H26xAnnexB::rbsp(Bytes{0, 0, 3}), (Bytes{0, 0}));
    // One zero before the 03 is no escape, so the bytes pass unchanged.
    EXPECT_EQ(H26xAnnexB::rbsp(Bytes{0, 3, 0}), (Bytes{0, 3, 0}));
}

}  // namespace
