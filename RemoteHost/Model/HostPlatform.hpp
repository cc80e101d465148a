#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/Defaults.hpp"

#include "Platform/Session/DesktopEvents.hpp"
#include "Platform/Session/PermissionProbes.hpp"

namespace morlane {

// The desktop's session events (logind, the X screen saver and display power, Qt's screens) and
// the host's standing permission checks on the X display `display` (empty: $DISPLAY). Both need
// the Qt application to exist.
std::shared_ptr<DesktopEvents> makeDesktopEvents(const std::string& display);
std::shared_ptr<PermissionProbes> makePermissionProbes(const std::string& display);
// The host's settings, kept in the JSON file at `path` (written whole, mode 0600).
std::unique_ptr<Defaults> makeSettingsStore(const std::filesystem::path& path);

}  // namespace morlane
