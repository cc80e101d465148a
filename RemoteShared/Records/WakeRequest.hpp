#pragma once

#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"

namespace morlane {

// The phone asks the host to wake one registered Mac (control field "wakeRequest").
struct WakeRequest {
    Uuid targetID;
    std::string requestID;  // 32 lowercase hexadecimal characters

    // 32 bytes of lowercase hexadecimal.
    static bool isRequestID(std::string_view id);

    // Throws RemoteError::invalidMessage() unless requestID is well formed.
    void validate() const;

    // "targetID" (36-character UUID text), "requestID"; both required.
    Json toJson() const;
    static WakeRequest fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const WakeRequest&) const = default;
};

}  // namespace morlane
