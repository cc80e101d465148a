#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morlane {

// Makes any text a safe, non-empty file name of at most 251 UTF-8 bytes.
struct FileNameSanitizer {
    static constexpr std::string_view fallbackName = "File";
    static constexpr std::size_t maxNameBytes = 251;
    static constexpr std::size_t maxExtensionBytes = 16;

    static std::string sanitize(std::string_view name);

    // Stem and extension: the text after the last "." (not the first character) when it is
    // 1 to 16 ASCII letters and digits.
    static std::pair<std::string, std::optional<std::string>> split(std::string_view name);
    // Whole grapheme clusters from the start within `maxBytes`; "File" when nothing fits.
    static std::string truncate(std::string_view text, std::size_t maxBytes);
};

}  // namespace morlane
