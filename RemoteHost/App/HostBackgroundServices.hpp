#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/App/HostBackgroundService.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

HostBackgroundItemState backgroundItemState(HostBackgroundService::Status status);

// The install folder of the running program: the parent of the bin folder holding it, when that
// holds share/morlane/Info.json (the build tree stages the same layout).
std::optional<std::filesystem::path> runningBundle();

// Where a copy is installed: its normalised install folder lies under /usr, /opt or the user's
// ~/.local (a copy run from a build tree or a download folder is not installed).
namespace HostInstallLocation {
bool isInstalled(std::string_view bundlePath, std::string_view home);
}

// The login item and the recovery agent for the host model: the user's wishes in the settings,
// the states the windows show, the agent registered again when the helper changed, and a change
// made outside the application taken as the new wish. Main executor only.
class SystemBackgroundServices final : public HostBackgroundServices,
                                       public std::enable_shared_from_this<SystemBackgroundServices> {
public:
    struct Items {
        std::shared_ptr<HostBackgroundService> loginItem;
        std::shared_ptr<HostBackgroundService> recoveryAgent;
    };

    // Refreshes and migrates the settings once.
    static std::shared_ptr<SystemBackgroundServices> create(Items items, Defaults& defaults, Executor& main,
                                                            bool installed, std::optional<std::string> helperFingerprint);
    // The XDG autostart entry and the systemd user unit of the install folder `bundle` (holding
    // bin/ and share/morlane/).
    static std::shared_ptr<SystemBackgroundServices> live(const std::filesystem::path& bundle, Defaults& defaults,
                                                          Executor& main);
    // "<size>-<modification seconds>" of bin/morlane-watchdog; nothing when the unit template is
    // missing from share/morlane/systemd or the helper cannot be read.
    static std::optional<std::string> fingerprint(const std::filesystem::path& bundle);

    void refresh() override;
    HostBackgroundItemState loginItemState() const override { return loginState_; }
    HostBackgroundItemState recoveryState() const override { return recoveryState_; }
    std::optional<std::string> setLoginItem(bool on) override;
    std::optional<std::string> setRecovery(bool on, bool setupComplete) override;
    std::optional<std::string> applyDefaults(bool setupComplete) override;

    bool installed() const { return installed_; }
    const std::optional<std::string>& helperFingerprint() const { return helperFingerprint_; }
    // An agent operation, a login item unregistration or a status read is still running.
    bool busy() const { return recoveryRunning_ || loginOperationPending_ || statusesPending(); }

private:
    SystemBackgroundServices(Items items, Defaults& defaults, Executor& main, bool installed,
                             std::optional<std::string> helperFingerprint);
    // The items' statuses as last read into the states (and an outside change of the login item
    // into the wish); whether a state changed.
    bool readStates();
    bool statusesPending() const;
    // A status read of an item came in.
    void statusArrived();
    std::optional<std::string> registerItem(HostBackgroundService& item, std::string_view what, bool recordFingerprint);
    // The outcome of a registration: the failure's message, or nothing (and the fingerprint kept).
    std::optional<std::string> registered(const std::optional<HostBackgroundError>& error, std::string_view what,
                                          bool recordFingerprint);
    // Registers the agent without waiting: a failure that comes later goes to onFailure. The
    // message of one that came at once is returned.
    std::optional<std::string> registerRecovery();
    std::optional<std::string> reconcileRecovery(bool setupComplete);
    // Starts an agent operation in place of the running one: unregister, then `reregister`.
    void restartRecovery(bool reregister);
    void migrate();

    Items items_;
    Defaults& defaults_;
    Executor& main_;
    bool installed_;
    std::optional<std::string> helperFingerprint_;
    HostBackgroundItemState loginState_ = HostBackgroundItemState::off;
    HostBackgroundItemState recoveryState_ = HostBackgroundItemState::off;
    // Each agent operation's number; a finished unregistration of an older one does nothing.
    std::uint64_t recoveryGeneration_ = 0;
    bool recoveryRunning_ = false;
    bool loginOperationPending_ = false;
    bool refreshedOnce_ = false;
    // Waiting for the first status reads: the migration, and the defaults to apply (with the
    // setup's completeness) once the agent's status is known.
    bool statusesKnown_ = false;
    bool migrationPending_ = false;
    std::optional<bool> reconcilePending_;
};

}  // namespace morlane
