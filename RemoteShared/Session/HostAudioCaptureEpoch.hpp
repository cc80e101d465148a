#pragma once

#include <cstdint>
#include <optional>

namespace morlane {

// The system-audio capture lease a capture session holds; absent when it holds none.
struct HostAudioCaptureEpoch {
    std::optional<std::uint64_t> epoch;

    bool operator==(const HostAudioCaptureEpoch&) const = default;
};

}  // namespace morlane
