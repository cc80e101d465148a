/*
 * Builds Annex-B output in one growing buffer, parameter sets first and then the units of the
 * sample. annexB checks the sample and its sequence parameter set, picks the sets to send and
 * leaves the parsing to convert, which gives up at the first malformed length and returns no
 * partial output.
 */
#include "RemoteShared/Video/H264AnnexB.hpp"

namespace morlane::H264AnnexB {

namespace {

constexpr std::size_t kMaximumOutput = 16'777'216;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

std::optional<Bytes> convert(ByteView data, int lengthBytes, const std::vector<Bytes>& parameterSets) {
    if (lengthBytes < 1 || lengthBytes > 4 || data.size() > kMaximumOutput || parameterSets.size() > 8) {
        return std::nullopt;
    }
    Bytes out;
    for (const auto& set : parameterSets) {
        if (set.empty() || set.size() > 65'536) return std::nullopt;
        if (out.size() + 4 + set.size() > kMaximumOutput) return std::nullopt;
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        out.insert(out.end(), set.begin(), set.end());
    }
    const auto prefix = static_cast<std::size_t>(lengthBytes);
    std::size_t offset = 0;
    while (offset < data.size()) {
        // Offset never passes the end of the data, so this subtraction and the one below cannot
        // wrap.
        if (data.size() - offset < prefix) return std::nullopt;
        std::size_t n = 0;
        // The length is big-endian: with a 4-byte prefix, 00 00 01 02 gives 258.
        for (std::size_t k = 0; k < prefix; ++k) n = (n << 8) | data[offset + k];
        offset += prefix;
        if (n < 1 || data.size() - offset < n) return std::nullopt;
        if (out.size() + 4 + n > kMaximumOutput) return std::nullopt;
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<Bytes> annexB(const CodedSample& sample, const OwnedVideoConfiguration& configuration) {
    if (sample.data.empty() || sample.data.size() > kMaximumOutput) return std::nullopt;
    const bool hevc = configuration.codecType() == VideoCodecType::hevc;
    // HEVC puts its video parameter set first, so the sequence parameter set is at index 1; for
    // H.264 it is at index 0.
    const std::size_t spsIndex = hevc ? 1 : 0;
    const std::size_t count = sample.parameterSets.size();
    if (count < 1 || count > 8 || spsIndex >= count) return std::nullopt;
    const Bytes& sps = sample.parameterSets[spsIndex];
    if (sps.size() <= 3 || !configuration.acceptsSPS(sps)) return std::nullopt;
    // A sample without a notSync flag counts as a key frame. Other frames still had their sequence
    // parameter set checked above, but go out without any sets.
    const bool key = !(sample.notSync.value_or(false));
    std::vector<Bytes> sets;
    if (key) {
        for (const auto& set : sample.parameterSets) {
            if (set.empty() || set.size() > 65'536) return std::nullopt;
            sets.push_back(set);
        }
    }
    return convert(sample.data, sample.lengthBytes, sets);
}

}  // namespace morlane::H264AnnexB
