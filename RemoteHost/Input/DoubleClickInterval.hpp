#pragma once

#include <optional>

namespace morlane {

// The double-click interval the phone's clicks are counted with, in seconds: the desktop's own,
// held to 0.1 s through 2.0 s.
double clampedDoubleClickInterval(double seconds);

// The desktop's double-click interval as the GUI reports it, clamped; none without a GUI
// application. Main thread only.
std::optional<double> desktopDoubleClickInterval();

// What input runs with when the desktop has no answer.
inline constexpr double kDefaultDoubleClickInterval = 0.4;

}  // namespace morlane
