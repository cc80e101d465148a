#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"
#include "RemoteShared/Records/NativeInteraction.hpp"

namespace morlane {

// One stylus sample carried by "moveTo", "dragDown" and "dragUp" (control field "pencil").
struct PencilFrame {
    enum class Phase { hover, began, moved, ended, cancelled };

    std::int64_t version = 1;
    std::string stream;  // 32 lowercase hexadecimal characters: the stroke's identity
    Phase phase = Phase::hover;
    double pressure = 0;
    double tiltX = 0;
    double tiltY = 0;

    // Checks the frame against the action word and the action's interaction record.
    // Throws RemoteError::invalidMessage().
    void validate(std::string_view action, const std::optional<NativeInteraction>& interaction) const;

    // All six keys always written and required.
    Json toJson() const;
    static PencilFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const PencilFrame&) const = default;
};

template <>
struct EnumWords<PencilFrame::Phase> {
    static constexpr std::array<std::string_view, 5> words{"hover", "began", "moved", "ended",
                                                           "cancelled"};
};

// Extra mouse buttons named in the key of an "auxClick" action (posted as buttons 3 and 4).
enum class AuxiliaryMouseButton { back, forward };

template <>
struct EnumWords<AuxiliaryMouseButton> {
    static constexpr std::array<std::string_view, 2> words{"back", "forward"};
};

}  // namespace morlane
