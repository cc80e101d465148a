#pragma once

// The property behind the frame tag fuzzer, shared by the libFuzzer harness and the unit test
// that runs it over a deterministic corpus. The first byte picks the codec (bit 0: HEVC) and
// the mode (bit 1). Read mode: the rest is an access unit from the wire; reading it never
// fails other than by finding no tag, and a tag it finds is valid and survives being written
// in front of another access unit and read again. Write mode: the rest is a tag's JSON; a tag
// the writer takes reads back equal, and the writer refuses only invalid or oversized tags.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"

namespace morlane::fuzz {

enum class VideoMarkerFuzzOutcome { rejected, accepted, mismatch };

namespace video_marker_detail {

// A plain access unit behind the marker: a parameter set and a slice of the codec.
inline Bytes plainAccessUnit(bool hevc) {
    if (hevc) return {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF, 0x08};
    return {0, 0, 0, 1, 0x67, 0x64, 0x0C, 0x34, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
}

inline bool readsBack(const VideoFrameTag& tag, bool hevc) {
    const auto written = H26xVideoMarker::append(tag, plainAccessUnit(hevc), hevc);
    if (!written) return false;
    const auto read = H26xVideoMarker::read(*written, hevc);
    return read && *read == tag;
}

}  // namespace video_marker_detail

inline VideoMarkerFuzzOutcome videoMarkerFuzzBody(const std::uint8_t* data, std::size_t size) {
    using namespace video_marker_detail;
    using O = VideoMarkerFuzzOutcome;
    if (size == 0) return O::rejected;
    const bool hevc = (data[0] & 1) != 0;
    const bool write = (data[0] & 2) != 0;
    const ByteView input(data + 1, size - 1);
    if (!write) {
        const auto tag = H26xVideoMarker::read(input, hevc);
        if (!tag) return O::rejected;
        try {
            tag->validate();
        } catch (const std::exception&) {
            return O::mismatch;
        }
        return readsBack(*tag, hevc) ? O::accepted : O::mismatch;
    }
    VideoFrameTag tag;
    try {
        tag = VideoFrameTag::fromJson(parseJson(toString(input)));
    } catch (const JsonDecodeError&) {
        return O::rejected;
    }
    if (H26xVideoMarker::append(tag, plainAccessUnit(hevc), hevc)) return readsBack(tag, hevc) ? O::accepted : O::mismatch;
    // Refused: the tag must be invalid, or its JSON too long.
    try {
        tag.validate();
        if (writeJson(tag.toJson()).size() <= H26xVideoMarker::maximumJsonBytes) return O::mismatch;
    } catch (const std::exception&) {
    }
    return O::rejected;
}

}  // namespace morlane::fuzz
