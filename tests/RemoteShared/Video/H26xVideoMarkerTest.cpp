#include <gtest/gtest.h>

#include <functional>

#include "FrameTagSupport.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::sampleIdentity;
using testing::sampleTag;
using testing::sampleTiming;

const Bytes kH264Slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0xAA};
const Bytes kHevcSlice = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x00, 0x03, 0x02, 0xBB};

// Builds a raw SEI NAL unit (H.264) from messages given as unescaped bytes, escaping them.
Bytes seiUnit(const Bytes& messages, bool hevc = false) {
    Bytes out = {0, 0, 0, 1};
    if (hevc) {
        out.push_back(0x4E);
        out.push_back(0x01);
    } else {
        out.push_back(0x06);
    }
    int zeros = 0;
    for (const std::uint8_t b : messages) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes sizeBytes(std::size_t s) {
    Bytes out;
    for (; s >= 255; s -= 255) out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(s));
    return out;
}

// One user-data message with the given identifier and body.
Bytes userData(std::string_view id, std::string_view body) {
    Bytes m = {5};
    const Bytes size = sizeBytes(id.size() + body.size());
    m.insert(m.end(), size.begin(), size.end());
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string tagJson(const VideoFrameTag& tag) { return writeJson(tag.toJson()); }

// A tag whose JSON has exactly `length` bytes, found by varying the numeric fields; nullopt
// when no valid tag has that length (valid tags are 137 to about 600 bytes long).
std::optional<VideoFrameTag> tagOfJsonLength(std::size_t length) {
    const auto power = [](int digits) {
        std::uint64_t v = 1;
        for (int i = 1; i < digits; ++i) v *= 10;
        return v;
    };
    for (int withRefinement = 0; withRefinement < 2; ++withRefinement) {
        for (int g = 1; g <= 19; ++g) {
            for (int s = 1; s <= 19; ++s) {
                for (int t = 0; t <= 18; ++t) {
                    VideoFrameTag tag = sampleTag(power(g), power(s));
                    if (t > 0) tag.ltrToken = static_cast<std::int64_t>(power(t));
                    if (withRefinement) tag.refinement = sampleIdentity(tag);
                    if (tagJson(tag).size() == length) return tag;
                }
            }
        }
    }
    return std::nullopt;
}

TEST(H26xVideoMarker, RoundTripsAndPlacesTheMarkerFirst) {
    VideoFrameTag tag = sampleTag();
    tag.ltrToken = -42;
    tag.refinement = sampleIdentity(tag);
    tag.timing = sampleTiming();
    for (const bool hevc : {false, true}) {
        const Bytes& au = hevc ? kHevcSlice : kH264Slice;
        const auto out = H26xVideoMarker::append(tag, au, hevc);
        ASSERT_TRUE(out);
        // The access unit follows the marker unchanged.
        ASSERT_GT(out->size(), au.size());
        EXPECT_TRUE(std::equal(au.begin(), au.end(), out->end() - static_cast<std::ptrdiff_t>(au.size())));
        EXPECT_EQ((*out)[4], hevc ? 0x4E : 0x06);
        if (hevc) {
            EXPECT_EQ((*out)[5], 0x01);
        }
        EXPECT_EQ(H26xVideoMarker::read(*out, hevc), tag);
        // The other codec's reader finds nothing.
        EXPECT_FALSE(H26xVideoMarker::read(*out, !hevc));
    }
}

TEST(H26xVideoMarker, PayloadSizeCoding) {
    // Valid tags reach from one size byte to two 0xFF bytes: S = JSON length + 16.
    struct Case {
        std::size_t json;
        Bytes size;
    };
    for (const Case& c : {Case{150, {166}}, Case{420, {0xFF, 181}}, Case{493, {0xFF, 0xFE}},
                          Case{494, {0xFF, 0xFF, 0x00}}, Case{500, {0xFF, 0xFF, 6}}}) {
        const auto tag = tagOfJsonLength(c.json);
        ASSERT_TRUE(tag) << c.json;
        const auto out = H26xVideoMarker::append(*tag, kH264Slice, false);
        ASSERT_TRUE(out);
        EXPECT_EQ((*out)[5], 5);
        EXPECT_EQ(Bytes(out->begin() + 6, out->begin() + 6 + static_cast<std::ptrdiff_t>(c.size.size())), c.size)
            << c.json;
        EXPECT_EQ((*out)[6 + c.size.size()], 'M');
        EXPECT_EQ(H26xVideoMarker::read(*out, false), tag);
    }
    // Bodies padded with JSON white space cover the boundaries valid tags cannot reach:
    // 238 bytes give the size byte FE, 239 give FF 00 (a single zero: no escape), 1024 give
    // FF FF FF FF 14.
    const std::string json = tagJson(sampleTag());
    for (const std::size_t length : {238u, 239u, 1024u}) {
        const Bytes unit = seiUnit(concat({userData(H26xVideoMarker::identifier, json + std::string(length - json.size(), ' ')), {0x80}}));
        EXPECT_EQ(Bytes(unit.begin() + 6, unit.begin() + 6 + static_cast<std::ptrdiff_t>(sizeBytes(length + 16).size())),
                  sizeBytes(length + 16));
        EXPECT_EQ(unit[6 + sizeBytes(length + 16).size()], 'M') << length;
        EXPECT_EQ(H26xVideoMarker::read(concat({unit, kH264Slice}), false), sampleTag()) << length;
    }
    EXPECT_EQ(sizeBytes(1040), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x14}));
}

TEST(H26xVideoMarker, EmulationPreventionInsertsThreeAfterTwoZeros) {
    // The writer escapes: a tag whose token is written as ...00 00 0x in binary cannot occur in
    // JSON text, so escaping shows in the size field and the message list instead.
    for (std::uint8_t b = 0; b <= 4; ++b) {
        Bytes m = {0x40, 3, 0, 0, b};  // type 64, size 3: 00 00 b
        const Bytes unit = seiUnit(concat({m, userData(H26xVideoMarker::identifier, tagJson(sampleTag())), {0x80}}));
        const Bytes expectedPrefix = b <= 3 ? Bytes{0x40, 3, 0, 0, 3, b} : Bytes{0x40, 3, 0, 0, b};
        EXPECT_TRUE(std::equal(expectedPrefix.begin(), expectedPrefix.end(), unit.begin() + 5)) << int(b);
        EXPECT_EQ(H26xVideoMarker::read(concat({unit, kH264Slice}), false), sampleTag()) << int(b);
    }
}

TEST(H26xVideoMarker, WriterLimits) {
    VideoFrameTag bad = sampleTag();
    bad.generation[0] = 'A';
    EXPECT_FALSE(H26xVideoMarker::append(bad, kH264Slice, false));

    Bytes big(H26xVideoMarker::maximumAccessUnitBytes, 0x11);
    big[0] = 0, big[1] = 0, big[2] = 0, big[3] = 1, big[4] = 0x65;
    const auto fits = H26xVideoMarker::append(sampleTag(), big, false);
    ASSERT_TRUE(fits);
    big.push_back(0x11);
    EXPECT_FALSE(H26xVideoMarker::append(sampleTag(), big, false));
}

TEST(H26xVideoMarker, InvalidTagsAreNeitherWrittenNorRead) {
    const std::vector<std::function<void(VideoFrameTag&)>> faults = {
        [](VideoFrameTag& t) { t.generation = "0123456789ABCDEF0123456789abcdef"; },
        [](VideoFrameTag& t) { t.nonce.pop_back(); },
        [](VideoFrameTag& t) { t.geometryEpoch = 0; },
        [](VideoFrameTag& t) { t.scopeEpoch = 0; },
        [](VideoFrameTag& t) { t.version = 2; },
        [](VideoFrameTag& t) {
            t.refinement = sampleIdentity(t);
            t.refinement->scopeEpoch += 1;
        },
        [](VideoFrameTag& t) {
            t.timing = sampleTiming();
            t.timing->encodedMs = t.timing->displayMs + 10'000.001;
        },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        VideoFrameTag tag = sampleTag();
        faults[i](tag);
        EXPECT_THROW(tag.validate(), RemoteError) << i;
        EXPECT_FALSE(H26xVideoMarker::append(tag, kH264Slice, false)) << i;
        const Bytes au = concat({seiUnit(concat({userData(H26xVideoMarker::identifier, tagJson(tag)), {0x80}})),
                                 kH264Slice});
        EXPECT_FALSE(H26xVideoMarker::read(au, false)) << i;
    }
}

TEST(H26xVideoMarker, ReaderRules) {
    const std::string json = tagJson(sampleTag());
    const Bytes marker = userData(H26xVideoMarker::identifier, json);
    const Bytes other = userData("ANOTHERIDENTITY0", "{}");
    const Bytes tiny = userData("MORLANEVIDEO000", "");  // size 15
    const Bytes sixteen = userData(H26xVideoMarker::identifier, "");
    struct Case {
        const char* name;
        Bytes au;
        bool found;
    };
    Bytes thirtyTwo;
    for (int i = 0; i < 32; ++i) thirtyTwo.insert(thirtyTwo.end(), {0x40, 1, 0x55});
    Bytes thirtyOne(thirtyTwo.begin(), thirtyTwo.end() - 3);
    // A padded JSON body of exactly 1024 bytes (payload 1040) and one of 1025.
    std::string padded1024 = json + std::string(1024 - json.size(), ' ');
    std::string padded1025 = padded1024 + " ";
    const std::vector<Case> cases = {
        {"plain", concat({seiUnit(concat({marker, {0x80}})), kH264Slice}), true},
        {"after other ids and a short message", concat({seiUnit(concat({other, tiny, sixteen, marker, {0x80}})), kH264Slice}), true},
        {"in a later SEI unit", concat({seiUnit(concat({other, {0x80}})), seiUnit(concat({marker, {0x80}})), kH264Slice}), true},
        {"two markers", concat({seiUnit(concat({marker, marker, {0x80}})), kH264Slice}), false},
        {"two markers in two units", concat({seiUnit(concat({marker, {0x80}})), seiUnit(concat({marker, {0x80}})), kH264Slice}), false},
        {"size beyond unit after a marker", concat({seiUnit(concat({marker, {0x80}})), seiUnit({0x40, 200, 1, 2}), kH264Slice}), false},
        {"after 31 messages", concat({seiUnit(concat({thirtyOne, marker, {0x80}})), kH264Slice}), true},
        {"after 32 messages", concat({seiUnit(concat({thirtyTwo, marker, {0x80}})), kH264Slice}), false},
        {"payload 1040", concat({seiUnit(concat({userData(H26xVideoMarker::identifier, padded1024), {0x80}})), kH264Slice}), true},
        {"payload 1041", concat({seiUnit(concat({userData(H26xVideoMarker::identifier, padded1025), {0x80}})), kH264Slice}), false},
        {"type run to the end", concat({seiUnit({0xFF, 0xFF}), kH264Slice}), false},
        {"nothing after the type", concat({seiUnit({0x05}), kH264Slice}), false},
        {"size over 2048 in a foreign message", concat({seiUnit(concat({{0x40}, sizeBytes(2049), Bytes(2049, 0x55), {0x80}})), seiUnit(concat({marker, {0x80}})), kH264Slice}), false},
        {"unparsable json", concat({seiUnit(concat({userData(H26xVideoMarker::identifier, "{\"version\":"), {0x80}})), kH264Slice}), false},
        {"no leading start code", concat({{0x11}, seiUnit(concat({marker, {0x80}})), kH264Slice}), false},
        {"stop bit only", concat({seiUnit({0x80}), seiUnit(concat({marker, {0x80}})), kH264Slice}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(H26xVideoMarker::read(c.au, false).has_value(), c.found) << c.name;

    // A marker inside an SEI unit larger than 4096 bytes is never examined.
    Bytes large = concat({marker, Bytes(4100, 0x55)});
    EXPECT_FALSE(H26xVideoMarker::read(concat({seiUnit(large), kH264Slice}), false));
    // HEVC: suffix SEI units (type 40) are not examined; the forbidden bit is ignored.
    Bytes suffix = seiUnit(concat({marker, {0x80}}), true);
    suffix[4] = 0x50;
    EXPECT_FALSE(H26xVideoMarker::read(concat({suffix, kHevcSlice}), true));
    Bytes prefix = seiUnit(concat({marker, {0x80}}), true);
    prefix[4] = 0xCE;
    EXPECT_TRUE(H26xVideoMarker::read(concat({prefix, kHevcSlice}), true));
}

// Start codes are found at every alignment of the scan, with three- and four-byte codes: a
// second marker behind filler of any length makes the access unit carry two tags.
TEST(H26xVideoMarker, FindsUnitsAtEveryAlignment) {
    const Bytes marker = seiUnit(concat({userData(H26xVideoMarker::identifier, tagJson(sampleTag())), {0x80}}));
    for (std::size_t filler = 0; filler < 100; ++filler) {
        for (const bool shortCode : {false, true}) {
            Bytes slice = {0, 0, 0, 1, 0x41};
            for (std::size_t i = 0; i < filler; ++i) slice.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
            Bytes second = marker;
            if (shortCode) second.erase(second.begin());
            const Bytes one = concat({marker, slice});
            const Bytes two = concat({marker, slice, second, kH264Slice});
            EXPECT_EQ(H26xVideoMarker::read(one, false), sampleTag()) << filler;
            EXPECT_FALSE(H26xVideoMarker::read(two, false)) << filler << (shortCode ? " short" : " long");
            // Zero runs inside the filler that are not start codes change nothing.
            Bytes zeros = slice;
            zeros.insert(zeros.end(), {0, 0, 2, 0, 0, 0, 4, 0});
            EXPECT_EQ(H26xVideoMarker::read(concat({marker, zeros}), false), sampleTag()) << filler;
        }
    }
}

}  // namespace
}  // namespace morlane
