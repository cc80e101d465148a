#include "Platform/Video/ParameterSetPatch.hpp"

namespace morlane::ParameterSetPatch {

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::uint8_t b : payload) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp) {
    std::vector<std::uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

namespace {

// Applies an edit to the RBSP behind a header of headerBytes bytes and escapes the result again.
template <typename Edit>
std::vector<std::uint8_t> patchRbsp(std::span<const std::uint8_t> nal, std::size_t headerBytes, Edit edit) {
    std::vector<std::uint8_t> rbsp = unescape(nal.subspan(headerBytes));
    if (!edit(rbsp)) return {nal.begin(), nal.end()};
    std::vector<std::uint8_t> out(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(headerBytes));
    const auto escaped = escape(rbsp);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

}  // namespace

std::vector<std::uint8_t> h264ConstrainedHigh(std::span<const std::uint8_t> sps) {
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return {sps.begin(), sps.end()};
    return patchRbsp(sps, 1, [](std::vector<std::uint8_t>& rbsp) {
        if (rbsp.size() < 3 || rbsp[0] != 100) return false;
        rbsp[1] |= 0x0C;  // constraint_set4_flag (frame_mbs_only), constraint_set5_flag (no B slices)
        return true;
    });
}

std::vector<std::uint8_t> hevcNonPacked(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3) return {nal.begin(), nal.end()};
    const int type = (nal[0] >> 1) & 0x3F;
    // Offset of the byte holding the source flags in the RBSP: the general profile block
    // starts after 4 bytes in a VPS and after 1 byte in an SPS; its flags byte follows the
    // profile byte and the 32 compatibility flags.
    std::size_t flagsOffset;
    if (type == 32) {
        flagsOffset = 4 + 5;
    } else if (type == 33) {
        flagsOffset = 1 + 5;
    } else {
        return {nal.begin(), nal.end()};
    }
    return patchRbsp(nal, 2, [flagsOffset](std::vector<std::uint8_t>& rbsp) {
        if (rbsp.size() <= flagsOffset) return false;
        rbsp[flagsOffset] |= 0x20;  // general_non_packed_constraint_flag
        return true;
    });
}

}  // namespace morlane::ParameterSetPatch
