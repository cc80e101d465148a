#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

namespace morlane {

// One message of the refinement channel: a piece of a refinement PNG (host to viewer) or the
// acknowledgement of the bytes received so far (viewer to host).
struct VideoRefinementChunk {
    static constexpr std::int64_t maximumTotal = 262'144;
    static constexpr std::size_t maximumBody = 9000;
    static constexpr std::size_t maximumMessage = 16'384;

    std::int64_t version = 1;
    std::string id;
    VideoRefinementIdentity identity;
    std::int64_t total = 0;
    std::int64_t offset = 0;
    Bytes body;
    bool ack = false;

    // Throws RemoteError::invalidMessage() at the first failing rule.
    void validate() const;

    Json toJson() const;
    // Every key required; does not validate. Throws JsonDecodeError.
    static VideoRefinementChunk fromJson(const Json& json);

    // The wire form: the UTF-8 JSON text.
    Bytes encode() const;
    static VideoRefinementChunk decode(ByteView message);

    bool operator==(const VideoRefinementChunk&) const = default;
};

}  // namespace morlane
