#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The host's answer to a WakeRequest (control field "wakeReply").
struct WakeReply {
    enum class Status { sent, unsupported, denied };

    Uuid targetID;
    std::string requestID;
    Status status = Status::denied;

    // Throws RemoteError::invalidMessage() unless requestID is well formed.
    void validate() const;

    // "targetID", "requestID", "status"; all required; an unknown status fails decoding.
    Json toJson() const;
    static WakeReply fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const WakeReply&) const = default;
};

template <>
struct EnumWords<WakeReply::Status> {
    static constexpr std::array<std::string_view, 3> words{"sent", "unsupported", "denied"};
};

}  // namespace morlane
