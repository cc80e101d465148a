#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"
#include "RemoteHost/Transfer/HostFilePicker.hpp"
#include "RemoteHost/Transfer/HostLinkOffer.hpp"
#include "RemoteHost/Transfer/HostTransferNotifier.hpp"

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

// Where a picture session's work runs off the main thread; the caller keeps them for the
// life of the model.
struct HostSessionQueues {
    Executor& capture;
    Executor& clipboard;
    Executor& files;        // folder work for transfers
    Executor& fileBytes;    // transfer I/O
};

// What the owner sees of transfers, made by the application: the picker a phone's request for
// a file opens (none: the request is answered "unsupported"), the window that offers a link from
// the phone (none: links are not offered) and the notice of a received file (none: no notice).
struct HostTransferDesk {
    HostFilePickerFactory makePicker;
    std::shared_ptr<HostLinkOffer> linkOffer;
    std::shared_ptr<HostTransferNotifier> notifier;
};

// What a session runs on the X display `display` (empty: $DISPLAY): its capture, XTest input,
// the clipboard (when the display has one) and single-file transfer into `files` (none: the
// user's download folder). A phone that asks for a file gets `offer` without a picker when one
// is given (the development host); otherwise `desk` answers it.
HostSessionPlatform makeSessionPlatform(const std::string& display, Executor& main, HostSessionQueues queues,
                                        std::optional<std::filesystem::path> files,
                                        std::optional<std::filesystem::path> offer,
                                        std::shared_ptr<OwnPostLedger> ledger = {}, HostTransferDesk desk = {});

}  // namespace morlane
