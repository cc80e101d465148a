#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteHost/Transfer/HostFilePicker.hpp"
#include "RemoteHost/Transfer/HostLinkOffer.hpp"
#include "RemoteHost/Transfer/HostPasteboardAccess.hpp"
#include "RemoteHost/Transfer/HostTransferNotifier.hpp"
#include "RemoteShared/Transfer/FileTransferEngine.hpp"

namespace morlane {

// The desktop side of single-file transfer: owns the engine and answers it with what this
// machine decides: whether an offered file may come in and where it goes (the "Morlane"
// folder in the user's download folder), which file the phone gets when it asks (a file
// picker), what becomes of a link from the phone (offered in a small window, copied or opened
// only when the owner chooses) and a notification when a file has arrived.
// Main thread (`main`); folder work, free space, partial files and link copies run on
// `destinationQueue`; file bytes on the engine's I/O queue.
class HostFileTransferService : public std::enable_shared_from_this<HostFileTransferService> {
public:
    using Destination = std::function<std::optional<std::filesystem::path>()>;
    using SinkResult = std::variant<std::shared_ptr<FileByteSink>, FileTransferStatus>;
    // Writes a link from the phone to the clipboard under a lease, when the owner copies it
    // (the clipboard service's writeFromPhone, so that automatic sync knows the text came from
    // the phone).
    using ClipboardWriter = std::function<void(const ClipboardPayload&, std::shared_ptr<TransferEffectLease>)>;

    static constexpr std::int64_t freeSpaceMargin = 52428800;

    struct Parts {
        Destination destination = defaultDestination;
        std::shared_ptr<HostPasteboardAccess> pasteboard;  // used on destinationQueue
        std::shared_ptr<HostLinkOffer> linkOffer;
        std::shared_ptr<HostTransferNotifier> notifier;
        HostFilePickerFactory makePicker;
        std::shared_ptr<FileTransferIO> io;
        std::function<double()> clock;  // system uptime when absent
    };

    static std::shared_ptr<HostFileTransferService> make(Executor& main, Executor& destinationQueue, Parts parts);
    HostFileTransferService(Executor& main, Executor& destinationQueue, Parts parts);
    ~HostFileTransferService();

    // Why transfers are refused now (none: allowed), and the short reason word for the phone.
    std::function<std::optional<FileTransferStatus>()> refusal = [] { return FileTransferStatus::notAllowed; };
    std::function<std::optional<std::string>()> refusalReason = [] { return std::nullopt; };
    ClipboardWriter clipboardWriter;

    FileTransferEngine& engine() { return *engine_; }
    std::shared_ptr<FileTransferEngine> sharedEngine() { return engine_; }

    void receive(const FileFrame& frame, bool current);
    void revoke();
    void reset();

    // The user's download folder plus "Morlane"; none without a home folder.
    static std::optional<std::filesystem::path> defaultDestination();
    // On the destination queue: the folder, the free space check and the partial file.
    static SinkResult prepareSink(const FileTransferOffer& offer, const std::filesystem::path& folder);

private:
    void install();
    void admit(const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion answer);
    void presentPicker(const std::string& transfer);
    void picked(const std::optional<std::filesystem::path>& file, const std::string& transfer);
    void receiveLink(const std::string& transfer, const std::string& link);
    void copyLink(const std::string& link, std::shared_ptr<TransferEffectLease> lease);
    void sendResult(const std::string& transfer, FileTransferStatus status, std::optional<std::string> reason = {});
    void closePanel();
    void renewAuthority();

    Executor& main_;
    Executor& destinationQueue_;
    Parts parts_;
    std::shared_ptr<FileTransferEngine> engine_;
    std::shared_ptr<TransferEffectLease> effectLease_ = TransferEffectLease::make();
    std::optional<Uuid> linkOfferID_;
    std::unique_ptr<HostFilePicker> panel_;
    std::optional<std::string> panelTransfer_;
    Uuid authorityGeneration_ = Uuid::random();
};

}  // namespace morlane
