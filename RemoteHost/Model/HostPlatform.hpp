#pragma once

#include <memory>
#include <string>

#include "Platform/Session/DesktopEvents.hpp"
#include "Platform/Session/PermissionProbes.hpp"

namespace morlane {

// The desktop's session events and the host's standing permission checks on the X display
// `display` (empty: $DISPLAY).
std::shared_ptr<DesktopEvents> makeDesktopEvents(const std::string& display);
std::shared_ptr<PermissionProbes> makePermissionProbes(const std::string& display);

}  // namespace morlane
