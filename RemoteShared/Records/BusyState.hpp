#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// How loaded one side of a session is and what it now sends.
struct BusyState {
    enum class Level { ok, strained, busy };

    Level level = Level::ok;
    std::int64_t fps = 0;
    std::int64_t longEdge = 0;
    std::string reason;

    // Throws RemoteError::invalidMessage when a value is out of range.
    void validate() const;

    Json toJson() const;
    static BusyState fromJson(const Json& json);

    bool operator==(const BusyState&) const = default;
};

template <>
struct EnumWords<BusyState::Level> {
    static constexpr std::array<std::string_view, 3> words{"ok", "strained", "busy"};
};

}  // namespace morlane
