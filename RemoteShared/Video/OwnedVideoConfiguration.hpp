#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <modules/video_coding/include/video_codec_interface.h>

#include "Foundation/Bytes.hpp"
#include "Platform/Video/CompressionSession.hpp"

namespace morlane {

// What the owned encoder needs to know about the codec it produces.
class OwnedVideoConfiguration {
public:
    virtual ~OwnedVideoConfiguration() = default;

    virtual VideoCodecType codecType() const = 0;
    // Ceiling for the average bit rate, kbit/s.
    virtual std::uint32_t maximumKbps() const = 0;
    virtual bool lowLatency() const = 0;
    virtual bool fullColor444() const = 0;
    // Value of the session's profile-level property.
    virtual std::string profileProperty() const = 0;
    // The level the stream must signal (the session's signalled-level property), when the
    // negotiation fixed one that the session should not choose itself.
    virtual std::optional<std::int64_t> signalledLevel() const { return std::nullopt; }
    // Whether a picture size at a frame rate lies within the codec level.
    virtual bool fits(std::int64_t width, std::int64_t height, std::int64_t fps) const = 0;
    // Whether a sequence parameter set NAL unit (with its NAL header) is within this configuration.
    virtual bool acceptsSPS(ByteView sps) const = 0;
    // Attached to each coded frame handed to WebRTC.
    virtual webrtc::CodecSpecificInfo codecSpecificInfo() const = 0;
};

}  // namespace morlane
