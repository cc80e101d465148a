#include "RemoteHost/Model/HostPlatform.hpp"

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

namespace {

// Checks once whether the display answers and reports that for reading the screen and posting
// input; the accessibility bus is taken as present.
class DisplayOpenProbes final : public PermissionProbes {
public:
    explicit DisplayOpenProbes(const std::string& display) {
        available_ = X11Connection::open(display) != nullptr;
    }
    bool screenCaptureAllowed() const override { return available_; }
    bool inputPostingAllowed() const override { return available_; }
    bool accessibilityAvailable() const override { return true; }
    bool openSystemSettings(const std::string&) override { return false; }

private:
    bool available_ = false;
};

}  // namespace

std::shared_ptr<DesktopEvents> makeDesktopEvents(const std::string&) { return std::make_shared<NullDesktopEvents>(); }

// Until the settings file store exists the settings live for the run only.
std::unique_ptr<Defaults> makeSettingsStore(const std::filesystem::path&) { return std::make_unique<MemoryDefaults>(); }

std::shared_ptr<PermissionProbes> makePermissionProbes(const std::string& display) {
    return std::make_shared<DisplayOpenProbes>(display);
}

}  // namespace morlane
