#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteShared/Records/DisplayDescriptor.hpp"

namespace morlane {

// Turns the host's displays into the display list it sends: at most 16 valid descriptors,
// main display first, then by identifier; names cleaned.
struct HostDisplayCatalog {
    struct Display {
        std::uint32_t id = 0;
        std::string name;
        double width = 0;
        double height = 0;
        std::optional<std::int64_t> pixelWidth;
        std::optional<std::int64_t> pixelHeight;
        bool main = false;
        bool operator==(const Display&) const = default;
    };

    static constexpr std::size_t maxDisplays = 16;

    static std::vector<DisplayDescriptor> descriptors(const std::vector<Display>& displays);
    // Removes control and format scalars (Cc, Cf), trims white space, falls back to
    // "Display <id>", and keeps whole grapheme clusters up to 64 UTF-8 bytes.
    static std::string cleanName(std::string_view name, std::uint32_t id);
};

}  // namespace morlane
