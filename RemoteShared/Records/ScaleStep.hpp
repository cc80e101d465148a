#pragma once

#include <array>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// One larger-text size the phone may ask for, in logical points.
struct ScaleStep {
    double width = 0;
    double height = 0;

    // Exactly the keys "width" and "height", both required.
    Json toJson() const;
    static ScaleStep fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const ScaleStep&) const = default;
};

// Why a larger-text request failed; sent as its word in "scaleError".
enum class BigTextError { noAccessibility, unsupported, disabled, busy, failed };

template <>
struct EnumWords<BigTextError> {
    static constexpr std::array<std::string_view, 5> words{"noAccessibility", "unsupported",
                                                           "disabled", "busy", "failed"};
};

}  // namespace morlane
