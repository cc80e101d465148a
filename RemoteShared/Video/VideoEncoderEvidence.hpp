#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// Which encoder produces the stream and how it was configured; carried in the statistics
// report and the host stream summary.
struct VideoEncoderEvidence {
    enum class Path { ownedVideoToolbox, compatibility };

    Path path = Path::compatibility;
    std::optional<int> maximumQPBound;
    bool lowLatencyRequested = false;
    bool hardwareRequired = false;
    std::optional<bool> hardwareReported;
    std::optional<bool> textClarityActive;
    std::optional<std::string> options;

    bool operator==(const VideoEncoderEvidence&) const = default;

    static std::string rawValue(Path path);
    static std::optional<Path> pathFromRaw(std::string_view raw);

    // The evidence of the codec-compatible encoder: every other field false or absent.
    static VideoEncoderEvidence compatibilityEvidence();

    // Throws RemoteError::invalidMessage() when the fields contradict each other or are out of range.
    void validate() const;

    Json toJson() const;
    // Throws JsonDecodeError on a missing required key, a wrong type or an unknown path.
    static VideoEncoderEvidence fromJson(const Json& json, const std::string& path = "encoderEvidence");
};

template <>
struct EnumWords<VideoEncoderEvidence::Path> {
    static constexpr std::array<std::string_view, 2> words{"ownedVideoToolbox", "compatibility"};
};

}  // namespace morlane
