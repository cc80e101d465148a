#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/SerialQueue.hpp"
#include "RemoteHost/App/HostBackgroundService.hpp"

namespace morlane {

// Automatic recovery: the watchdog helper beside the application as a systemd user service,
// kept through the user's service manager (org.freedesktop.systemd1 on the session bus). The
// unit is written from the install folder's template with this copy's helper, linked, enabled
// and started; without a user service manager the item is unavailable.
//
// Every call to the manager runs on the agent's own queue, never on the main thread: status()
// answers the state last read (unavailable until the first read is in), refreshStatus() reads it
// again, and registrations and unregistrations end on the main executor.
class HostRecoveryAgent final : public HostBackgroundService {
public:
    static constexpr std::string_view unitName = "com.tavrel.Quillbox.RemoteHost.watchdog.service";

    // `main` receives the answers; `unitFolder` holds the written unit
    // (default: <Application Support>/com.tavrel.Quillbox.RemoteHost/systemd).
    HostRecoveryAgent(std::filesystem::path bundle, Executor& main, std::optional<std::filesystem::path> unitFolder = {});
    ~HostRecoveryAgent() override;

    Status status() const override;
    // Waits on the manager (up to four calls of 5 s): for the agent's queue, never the main thread.
    std::optional<HostBackgroundError> registerItem() override;
    void registerAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override;
    void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override;
    void refreshStatus() override;
    bool statusPending() const override;

    // The unit template of an install folder.
    static std::filesystem::path unitTemplate(const std::filesystem::path& bundle);
    std::filesystem::path unitFile() const { return unitFolder_ / unitName; }

    // The template with its ExecStart naming `helper`: the path quoted, with \ and " escaped, %
    // written %% and $ written $$. Nothing (and `problem` set) for a path with a control character.
    static std::optional<std::string> unitText(std::string_view templateText, std::string_view helper,
                                               std::string& problem);

private:
    // What the main thread knows; the queue's answers reach it through the main executor.
    struct Known {
        HostRecoveryAgent* owner = nullptr;  // none once the agent is gone
        Status status = Status::notFound;
        bool reading = false;
        bool readAgain = false;  // asked again while a read ran
    };
    // The manager's answer for the unit (waits on the bus).
    static Status readStatus(const std::filesystem::path& bundle);
    static std::optional<HostBackgroundError> registerAt(const std::filesystem::path& bundle,
                                                        const std::filesystem::path& unitFolder);
    // On the main executor: a status read came in.
    static void statusCameIn(const std::shared_ptr<Known>& known, Status status, bool fromRead);

    std::filesystem::path bundle_;
    Executor& main_;
    std::filesystem::path unitFolder_;
    std::shared_ptr<Known> known_ = std::make_shared<Known>();
    SerialQueue queue_{"morlane.recovery-agent"};
};

}  // namespace morlane
