#pragma once

#include <optional>

#include "Platform/Accessibility/Accessibility.hpp"

namespace morlane {

// The desktop's accessibility status flags (org.a11y.Status on the session bus): IsEnabled asks
// every toolkit, web engines included, to build its accessibility tree; ScreenReaderEnabled says
// a screen reader runs. Each call opens the session bus and is bounded by its time-out. Any thread.
namespace AccessibilityStatus {
AXAnswer<bool> isEnabled(const AXTimeoutSource& timeout);
AXStatus setEnabled(bool on, const AXTimeoutSource& timeout);
AXAnswer<bool> screenReaderEnabled(const AXTimeoutSource& timeout);
}  // namespace AccessibilityStatus

}  // namespace morlane
