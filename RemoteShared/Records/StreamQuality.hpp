#pragma once

#include <array>
#include <string_view>

#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The user's quality preset; travels as its word ("balanced" or "sharp").
enum class StreamQuality { balanced, sharp };

template <>
struct EnumWords<StreamQuality> {
    static constexpr std::array<std::string_view, 2> words{"balanced", "sharp"};
};

// "Performance" or "Quality".
std::string_view title(StreamQuality quality);

}  // namespace morlane
