#pragma once

#include <cstdint>
#include <optional>

#include "RemoteShared/Records/StreamQuality.hpp"

namespace morlane {

// What a capture session is asked to deliver (requested) or was last configured with (applied).
struct CaptureInputs {
    StreamQuality quality = StreamQuality::balanced;
    bool showsCursor = true;
    std::optional<std::int64_t> clientLongEdge;  // the phone's long edge in pixels
    bool capturesAudio = false;
    std::optional<std::int64_t> ladderFPS;       // a ladder frame rate below the target
    std::optional<double> sizeFraction;          // a ladder fraction below 1 of the output size

    bool operator==(const CaptureInputs&) const = default;
};

}  // namespace morlane
