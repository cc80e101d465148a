#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

// One message between the two ends of a session, sealed by SignalCipher.
struct ProtectedMessage {
    std::int64_t version = 1;
    std::string kind;
    std::string request;  // 64 lowercase hex, chosen by the phone
    std::string session;  // 64 lowercase hex chosen by the host; empty in the phone's opening message
    std::uint64_t sequence = 0;
    std::optional<Bytes> body;

    // Plain JSON; "body" is left out when absent.
    Json toJson() const;
    static ProtectedMessage fromJson(const Json& json);

    bool operator==(const ProtectedMessage&) const = default;
};

}  // namespace morlane
