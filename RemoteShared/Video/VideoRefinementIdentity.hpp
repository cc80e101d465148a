#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

// Which content a lossless still refinement shows: the tagging generation and epochs of the
// frame it belongs to, the SHA-256 of the region's pixels, the frame size, the region and the
// pixels' transfer function.
struct VideoRefinementIdentity {
    std::string generation;
    std::uint64_t geometryEpoch = 0;
    std::uint64_t scopeEpoch = 0;
    std::string content;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t roiWidth = 0;
    std::int64_t roiHeight = 0;
    std::string transfer;

    // Throws RemoteError::invalidMessage() when a bound fails or the region leaves the frame.
    void validate() const;

    Json toJson() const;
    // Every key required, types strict; does not validate. Throws JsonDecodeError.
    static VideoRefinementIdentity fromJson(const Json& json);

    bool operator==(const VideoRefinementIdentity&) const = default;
};

// A refinement picture: its identity and the PNG file.
struct VideoRefinementImage {
    VideoRefinementIdentity identity;
    Bytes png;

    bool operator==(const VideoRefinementImage&) const = default;
};

}  // namespace morlane
