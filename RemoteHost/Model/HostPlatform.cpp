#include "RemoteHost/Model/HostPlatform.hpp"

#include "Foundation/JsonDefaults.hpp"
#include "Platform/Session/LinuxDesktopEvents.hpp"
#include "Platform/Session/LinuxPermissionProbes.hpp"

namespace morlane {

std::shared_ptr<DesktopEvents> makeDesktopEvents(const std::string& display) {
    LinuxDesktopEventsOptions options;
    options.display = display;
    return std::make_shared<LinuxDesktopEvents>(options);
}

std::shared_ptr<PermissionProbes> makePermissionProbes(const std::string& display) {
    return std::make_shared<LinuxPermissionProbes>(PermissionChecks::live(display));
}

std::unique_ptr<Defaults> makeSettingsStore(const std::filesystem::path& path) { return std::make_unique<JsonDefaults>(path); }

}  // namespace morlane
