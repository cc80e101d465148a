#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/ScaleStep.hpp"

namespace morlane {

// One display of the host's display list.
struct DisplayDescriptor {
    std::uint32_t id = 0;
    std::string name;
    double width = 0;
    double height = 0;
    std::optional<std::int64_t> pixelWidth;
    std::optional<std::int64_t> pixelHeight;
    bool main = false;
    std::optional<std::vector<ScaleStep>> scaleSteps;
    std::optional<double> scaleBaselineWidth;
    std::optional<double> scaleCurrentWidth;

    // The descriptor rules in order (id, name, size, pixel size), then validateScale().
    // Throws RemoteError::invalidMessage() at the first failure.
    void validate() const;
    // The rule for the three scale fields. Throws RemoteError::invalidMessage().
    void validateScale() const;

    // Keys in field order; absent optionals omitted. Decoding checks presence and type only.
    Json toJson() const;
    static DisplayDescriptor fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const DisplayDescriptor&) const = default;
};

}  // namespace morlane
