/*
 * Accepts or rejects an HEVC sequence parameter set by walking its fields in bitstream order. The
 * payload is first unescaped, then read through a single bit cursor, so each field must be
 * consumed even when its value is not kept. The first missing or unexpected field ends the parse
 * with nullopt. Reading stops after the bit depths, so later fields are not checked.
 */
#include "RemoteShared/Video/HEVC444SPS.hpp"

#include "RemoteShared/Video/HEVC444Bits.hpp"

namespace morlane {

namespace {

// Unescapes the payload after the NAL header; nullopt when a start-code prefix hides in it or
// an emulation-prevention byte is not followed by a byte of at most 3.
std::optional<std::vector<std::uint8_t>> strictRbsp(ByteView payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::uint8_t b = payload[i];
        if (zeros >= 2) {
            // After two zeros, a byte of 0, 1 or 2 cannot occur inside a properly escaped NAL
            // unit.
            if (b <= 2) return std::nullopt;
            if (b == 3) {
                if (i + 1 >= payload.size() || payload[i + 1] > 3) return std::nullopt;
                const std::uint8_t next = payload[++i];
                out.push_back(next);
                // The byte after the escape starts a new zero run: 00 00 03 00 00 03 01 becomes 00
                // 00 00 00 01, which needs the count to restart at 1 here.
                zeros = next == 0 ? 1 : 0;
                continue;
            }
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace

std::optional<HEVC444SPS> HEVC444SPS::parse(ByteView nal) {
    if (nal.size() < 18 || nal.size() > 65'536) return std::nullopt;
    // 0x42 holds NAL type 33 (0x42 >> 1), an SPS; 0x01 completes layer 0 and temporal id 0.
    if (nal[0] != 0x42 || nal[1] != 0x01) return std::nullopt;
    auto rbsp = strictRbsp(nal.subspan(2));
    if (!rbsp) return std::nullopt;
    HEVC444Bits bits{std::move(*rbsp), 0};
    auto u = [&bits](int n) { return bits.read(n); };
    auto expect = [&](int n, std::uint64_t value) {
        const auto v = u(n);
        // A field cut off by the end of the data fails just like a wrong value.
        return v && *v == value;
    };

    HEVC444SPS sps;
    if (!u(4)) return std::nullopt;                  // sps_video_parameter_set_id
    if (!expect(3, 0)) return std::nullopt;          // sps_max_sub_layers_minus1
    if (!expect(1, 1)) return std::nullopt;          // sps_temporal_id_nesting_flag
    if (!expect(2, 0)) return std::nullopt;          // general_profile_space
    const auto tier = u(1);
    if (!tier) return std::nullopt;
    sps.tier = static_cast<std::uint8_t>(*tier);
    if (!expect(5, 4)) return std::nullopt;                      // general_profile_idc: range extensions
    // Flags run from the most significant bit, so flag 4 is bit 27, or 0x08000000.
    if (!expect(32, 0x08000000)) return std::nullopt;            // only the profile-4 compatibility flag
    if (!expect(48, 0xBE0800000000ULL)) return std::nullopt;     // Main 4:4:4 8-bit source and constraint flags
    const auto level = u(8);
    if (!level) return std::nullopt;
    switch (*level) {
    // The level field is 30 times the level number: 30 is level 1 and 153 is level 5.1.
    case 30: case 60: case 63: case 90: case 93: case 120: case 123: case 150: case 153: break;
    default: return std::nullopt;
    }
    sps.level = static_cast<std::uint8_t>(*level);
    const auto spsId = bits.ue();
    if (!spsId || *spsId > 15) return std::nullopt;
    const auto chroma = bits.ue();
    // chroma_format_idc 3 is 4:4:4; only then is the separate-plane flag present in the stream.
    if (!chroma || *chroma != 3) return std::nullopt;
    if (!expect(1, 0)) return std::nullopt;  // separate_colour_plane_flag
    const auto width = bits.ue();
    const auto height = bits.ue();
    if (!width || !height || *width < 1 || *width > 4096 || *height < 1 || *height > 4096) return std::nullopt;
    sps.width = static_cast<int>(*width);
    sps.height = static_cast<int>(*height);
    const auto window = u(1);
    if (!window) return std::nullopt;
    sps.displayWidth = sps.width;
    sps.displayHeight = sps.height;
    if (*window == 1) {
        const auto left = bits.ue();
        const auto right = bits.ue();
        const auto top = bits.ue();
        const auto bottom = bits.ue();
        if (!left || !right || !top || !bottom) return std::nullopt;
        // Offsets count whole luma samples in 4:4:4, so height 1088 with bottom 8 displays 1080.
        // Requiring the sums to stay below the coded size keeps at least one column and row, and
        // the subtractions below cannot wrap.
        if (*left + *right >= *width || *top + *bottom >= *height) return std::nullopt;
        sps.displayWidth = static_cast<int>(*width - *left - *right);
        sps.displayHeight = static_cast<int>(*height - *top - *bottom);
    }
    const auto lumaDepth = bits.ue();
    const auto chromaDepth = bits.ue();
    // Depths are coded as the bit depth minus 8, so 0 means 8-bit.
    if (!lumaDepth || *lumaDepth != 0 || !chromaDepth || *chromaDepth != 0) return std::nullopt;
    return sps;
}

}  // namespace morlane
