#pragma once

#include <optional>
#include <string>
#include <utility>

namespace morlane::devtool {

// A decimal option value within low…high (at most nine digits, no sign); nullopt otherwise.
inline std::optional<int> decimalOption(const std::string& text, int low, int high) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
}

// A "WxH" picture size with even sides of 16…4096 pixels.
inline std::optional<std::pair<int, int>> sizeOption(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto w = decimalOption(text.substr(0, x), 16, 4096);
    const auto h = decimalOption(text.substr(x + 1), 16, 4096);
    if (!w || !h || *w % 2 || *h % 2) return std::nullopt;
    return std::pair(*w, *h);
}

}  // namespace morlane::devtool
