#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/SerialQueue.hpp"
#include "RemoteHost/App/HostBackgroundServices.hpp"

namespace morlane {

// Automatic recovery: the watchdog helper beside the application as a systemd user service,
// kept through the user's service manager (org.freedesktop.systemd1 on the session bus). The
// unit is written from the install folder's template with this copy's helper, linked, enabled
// and started; without a user service manager the item is unavailable.
class HostRecoveryAgent final : public HostBackgroundService {
public:
    static constexpr std::string_view unitName = "com.tavrel.Quillbox.RemoteHost.watchdog.service";

    // `main` receives the end of an unregistration; `unitFolder` holds the written unit
    // (default: <Application Support>/com.tavrel.Quillbox.RemoteHost/systemd).
    HostRecoveryAgent(std::filesystem::path bundle, Executor& main, std::optional<std::filesystem::path> unitFolder = {});

    Status status() const override;
    std::optional<HostBackgroundError> registerItem() override;
    void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override;

    // The unit template of an install folder.
    static std::filesystem::path unitTemplate(const std::filesystem::path& bundle);
    std::filesystem::path unitFile() const { return unitFolder_ / unitName; }

    // The template with its ExecStart naming `helper`: the path quoted, with \ and " escaped, %
    // written %% and $ written $$. Nothing (and `problem` set) for a path with a control character.
    static std::optional<std::string> unitText(std::string_view templateText, std::string_view helper,
                                               std::string& problem);

private:
    std::filesystem::path bundle_;
    Executor& main_;
    std::filesystem::path unitFolder_;
    SerialQueue queue_{"morlane.recovery-agent"};
};

}  // namespace morlane
