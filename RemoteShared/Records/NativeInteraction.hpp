#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"

namespace morlane {

// The interaction record that travels with native input actions (control field "interaction"):
// the host's capability token, the phone's hold identity, click state, gesture phase and
// stream, and the Mac's double-click interval.
struct NativeInteraction {
    std::int64_t version = 1;
    std::optional<std::string> token;
    std::optional<std::string> hold;
    std::optional<std::int64_t> clickCount;
    std::optional<std::string> phase;
    std::optional<std::string> stream;
    std::optional<double> doubleClickInterval;

    static constexpr std::size_t maxTextBytes = 64;
    static constexpr double minDoubleClickInterval = 0.1;
    static constexpr double maxDoubleClickInterval = 2.0;
    static constexpr std::array<std::string_view, 8> phases{
        "began", "changed", "ended", "cancelled",
        "momentum", "momentumBegan", "momentumChanged", "momentumEnded"};

    // Throws RemoteError::invalidMessage() when a bound is broken.
    void validate() const;

    // "version" always; every other key only when present.
    Json toJson() const;
    static NativeInteraction fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const NativeInteraction&) const = default;
};

}  // namespace morlane
