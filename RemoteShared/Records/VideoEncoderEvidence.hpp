#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/EnumWords.hpp"

namespace morlane {

// Which encoder produces the stream and how it was configured.
struct VideoEncoderEvidence {
    enum class Path { ownedVideoToolbox, compatibility };

    Path path = Path::compatibility;
    std::optional<std::int64_t> maximumQPBound;
    bool lowLatencyRequested = false;
    bool hardwareRequired = false;
    std::optional<bool> hardwareReported;
    std::optional<bool> textClarityActive;
    std::optional<std::string> options;

    // Throws RemoteError::invalidMessage for a QP bound outside 1...51, options longer than
    // 160 characters, compatibility evidence that claims owned-encoder settings, or an owned
    // encoder that required hardware but reports software.
    void validate() const;

    Json toJson() const;
    static VideoEncoderEvidence fromJson(const Json& json);

    bool operator==(const VideoEncoderEvidence&) const = default;
};

template <>
struct EnumWords<VideoEncoderEvidence::Path> {
    static constexpr std::array<std::string_view, 2> words{"ownedVideoToolbox", "compatibility"};
};

}  // namespace morlane
