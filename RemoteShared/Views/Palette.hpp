#pragma once

// The application's colours: a dark, warm palette of eleven sRGB values shared by every window
// of the host and by the art. `line` and `line2` are bone at reduced opacity, not separate greys,
// so that over any background they tint with the bone hue.

#include <QColor>

namespace morlane::Palette {

namespace detail {
// An sRGB colour from 8-bit components and an opacity in [0, 1], kept at QColor's 16 bits.
constexpr QColor rgba(int r, int g, int b, double opacity) {
    return QColor(QColor::Rgb, static_cast<ushort>(opacity * 65535.0 + 0.5), static_cast<ushort>(r * 257),
                  static_cast<ushort>(g * 257), static_cast<ushort>(b * 257));
}
}  // namespace detail

inline constexpr QColor void_ = detail::rgba(5, 5, 5, 1);  // also the dark modules of the QR image
inline constexpr QColor void2 = detail::rgba(11, 11, 11, 1);
inline constexpr QColor panel = detail::rgba(18, 18, 18, 1);
inline constexpr QColor panel2 = detail::rgba(25, 25, 25, 1);
inline constexpr QColor bone = detail::rgba(237, 232, 223, 1);
inline constexpr QColor ash = detail::rgba(140, 135, 127, 1);
inline constexpr QColor dim = detail::rgba(74, 71, 66, 1);
inline constexpr QColor line = detail::rgba(237, 232, 223, 0.12);
inline constexpr QColor line2 = detail::rgba(237, 232, 223, 0.22);
inline constexpr QColor ember = detail::rgba(255, 91, 31, 1);
inline constexpr QColor emberDeep = detail::rgba(194, 61, 14, 1);

}  // namespace morlane::Palette
