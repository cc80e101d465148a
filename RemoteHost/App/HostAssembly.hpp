#pragma once

#include <QList>
#include <QSslCertificate>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "Platform/Session/HostFacts.hpp"

namespace morlane {

class HostBrowserWiring;
class DesktopEventSound;
class HostDisplayWake;
class HostHangWatchdogThread;
class Keychain;
class OwnPostLedger;
class UPowerPowerReading;
class RemoteHostModel;
class SessionMediaEngine;

// The one host model over this computer's services: the settings, the keyring, the signalling
// transports, the media engine, the desktop's events and grants, capture, input, clipboard and
// files, each on its own queue. Built on the Qt main thread after the application exists.
class HostAssembly {
public:
    struct Options {
        // The X display to share; empty: $DISPLAY.
        std::string display;
        // The settings; kept by the caller for the assembly's life.
        Defaults* defaults = nullptr;
        // The signalling address the host ships with (a setting or the pairing may name another).
        std::optional<std::string> serviceAddress;
        // Certificate authorities the signalling trusts besides the system's; none: the system's.
        std::optional<QList<QSslCertificate>> trusted;
        // Where received files go (none: the downloads folder) and the file offered when the
        // phone asks for one (none: a picker).
        std::optional<std::filesystem::path> files;
        std::optional<std::filesystem::path> offer;
        // The owner's side of transfers on this desktop: the file picker, the link window and the
        // received-file notification (the application). Without it a phone's request gets only
        // `offer`, and links are not offered.
        bool transferDesk = false;
        // The computer's name in a pairing; none: the computer's own.
        std::optional<std::string> name;
        // The settings the media reads; none: `defaults`.
        Defaults* mediaDefaults = nullptr;
        // Media may use loopback addresses (tests on one machine).
        bool allowLoopback = false;
        // Replaces the media engine, given the one that would serve (a development codec choice).
        std::function<std::shared_ptr<SessionMediaEngine>(std::shared_ptr<SessionMediaEngine>)> mediaOverride;
        // The application's quit.
        std::function<void()> quitApplication;
        // Keep the run record the watchdog helper reads and end a hung process (the installed
        // application); `safeMode`: the launch asked for safe mode.
        bool watchdog = false;
        bool safeMode = false;
        // The private browser service's host link; none: browser access is not offered.
        std::optional<std::string> browserEndpoint;
    };

    explicit HostAssembly(Options options);
    ~HostAssembly();
    HostAssembly(const HostAssembly&) = delete;
    HostAssembly& operator=(const HostAssembly&) = delete;

    RemoteHostModel& model() { return *model_; }
    const std::shared_ptr<RemoteHostModel>& sharedModel() const { return model_; }
    QtMainExecutor& main() { return main_; }
    Keychain& keychain() { return *keychain_; }
    // Browser access; none unless the options named a service.
    HostBrowserWiring* browser() { return browser_.get(); }
    // The ledger of the input this host posts for the phone.
    const std::shared_ptr<OwnPostLedger>& ownPosts() const { return ownPosts_; }

private:
    Options options_;
    QtMainExecutor main_;
    SerialQueue proofQueue_{"morlane.local-proof"};
    SerialQueue displayQueue_{"morlane.displays"};
    SerialQueue scopeQueue_{"morlane.capture-scopes"};
    SerialQueue captureQueue_{"morlane.capture"};
    SerialQueue clipboardQueue_{"morlane.clipboard"};
    SerialQueue fileQueue_{"morlane.file-destination"};
    SerialQueue fileBytesQueue_{"morlane.file-transfer"};
    SerialQueue browserCaptureQueue_{"morlane.browser-capture"};
    ComputerName computerName_;
    std::shared_ptr<Keychain> keychain_;
    // The phone's keys are posted through the ledger the curtain's Escape watch reads, so the
    // phone cannot lift the curtain with three Escapes.
    std::shared_ptr<OwnPostLedger> ownPosts_;
    std::shared_ptr<UPowerPowerReading> powerReading_;
    std::unique_ptr<HostDisplayWake> displayWake_;
    std::unique_ptr<DesktopEventSound> connectChime_;
    std::unique_ptr<HostBrowserWiring> browser_;
    std::shared_ptr<RemoteHostModel> model_;
    // Stopped before main_ goes: its thread posts probes there.
    std::shared_ptr<HostHangWatchdogThread> hangWatchdog_;
};

}  // namespace morlane
