/*
 * Turns Qt's double-click time from milliseconds to seconds and clamps it: 5000 ms gives 2.0, 50
 * ms gives 0.1.
 */
#include "RemoteHost/Input/DoubleClickInterval.hpp"

#include <QGuiApplication>
#include <QStyleHints>
#include <algorithm>

namespace morlane {

double clampedDoubleClickInterval(double seconds) { return std::clamp(seconds, 0.1, 2.0); }

std::optional<double> desktopDoubleClickInterval() {
    if (qGuiApp == nullptr) return std::nullopt;
    return clampedDoubleClickInterval(QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0);
}

}  // namespace morlane
