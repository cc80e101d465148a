#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The viewer's acknowledgement of a long-term-reference frame, or its request for a refresh.
struct VideoFeedback {
    enum class Operation { ltrAck, refresh };

    std::int64_t version = 1;
    Operation operation = Operation::refresh;
    std::string generation;
    std::string nonce;
    std::optional<std::int64_t> token;
    std::uint64_t scopeEpoch = 0;

    // Throws RemoteError::invalidMessage unless the feedback is well formed.
    void validate() const;

    Json toJson() const;
    static VideoFeedback fromJson(const Json& json);

    bool operator==(const VideoFeedback&) const = default;
};

template <>
struct EnumWords<VideoFeedback::Operation> {
    static constexpr std::array<std::string_view, 2> words{"ltrAck", "refresh"};
};

}  // namespace morlane
