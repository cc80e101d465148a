#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"
#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

namespace morlane {

// The small record every owned-encoder access unit carries in-band: which tagging generation
// and epochs the frame belongs to, its per-frame nonce, its long-term-reference token, the
// refinement it stands for and the exact timing of its source frame.
struct VideoFrameTag {
    std::int64_t version = 1;
    std::string generation;
    std::string nonce;
    std::uint64_t geometryEpoch = 0;
    std::uint64_t scopeEpoch = 0;
    std::optional<std::int64_t> ltrToken;
    std::optional<VideoRefinementIdentity> refinement;
    std::optional<ExactVideoTiming> timing;

    // Throws RemoteError::invalidMessage() (or the nested record's error) when the tag is
    // malformed or its refinement belongs to other epochs or another generation.
    void validate() const;

    // Optional fields are omitted when absent, never null.
    Json toJson() const;
    // The first five keys required; does not validate. Throws JsonDecodeError.
    static VideoFrameTag fromJson(const Json& json);

    bool operator==(const VideoFrameTag&) const = default;
};

}  // namespace morlane
