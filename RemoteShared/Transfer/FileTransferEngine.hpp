#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Transfer/FileTransferIO.hpp"

namespace morlane {

enum class FileTransferDirection { outgoing, incoming };

struct FileTransferOffer {
    std::string transfer;
    std::string name;  // sanitized
    std::int64_t bytes = 0;
    std::optional<std::string> type;
    bool operator==(const FileTransferOffer&) const = default;
};

struct FileTransferSnapshot {
    enum class Phase { waiting, transferring, verifying };
    std::string transfer;
    FileTransferDirection direction = FileTransferDirection::outgoing;
    std::string name;
    std::int64_t total = 0;
    std::int64_t bytes = 0;
    Phase phase = Phase::waiting;
    bool operator==(const FileTransferSnapshot&) const = default;
};

struct FileTransferFinish {
    std::string transfer;
    FileTransferDirection direction = FileTransferDirection::outgoing;
    std::optional<std::string> name;
    FileTransferStatus status = FileTransferStatus::invalid;
    std::optional<std::filesystem::path> savedURL;
    std::optional<std::string> reason;
    bool operator==(const FileTransferFinish&) const = default;
};

// Paces the "progress" frames a receiver sends.
struct FileProgressThrottle {
    std::optional<double> lastSent;
};

// The state machine of single-file transfer, shared by the host and the phone roles: one
// outgoing and one incoming transfer at most, every one ending with exactly one finish.
// Lives on the main actor (`main`): every call, closure and timer runs there. Byte work goes
// to its FileTransferIO, whose events come back through `main`.
class FileTransferEngine : public std::enable_shared_from_this<FileTransferEngine> {
public:
    using Admission = std::variant<std::shared_ptr<FileByteSink>, FileTransferStatus>;
    using AdmissionCompletion = std::function<void(Admission)>;
    using SendResult = std::variant<std::string, FileTransferStatus>;

    static constexpr double waitingLimit = 60;
    static constexpr double movingLimit = 30;
    static constexpr double requestLimit = 180;
    static constexpr double progressInterval = 0.25;

    // `clock` answers seconds (the system uptime on the host).
    static std::shared_ptr<FileTransferEngine> make(bool acceptsUnsolicitedOffers, std::function<double()> clock,
                                                    std::shared_ptr<FileTransferIO> io, Executor& main);
    FileTransferEngine(bool acceptsUnsolicitedOffers, std::function<double()> clock,
                       std::shared_ptr<FileTransferIO> io, Executor& main);
    ~FileTransferEngine();

    // Closures installed by the owner (all called on the main actor).
    std::function<bool(const FileFrame&)> sendControl;
    std::function<std::shared_ptr<FileChannelLink>()> link;
    std::function<bool()> isRelayed = [] { return false; };
    std::function<void(const FileTransferOffer&, AdmissionCompletion)> admit;
    std::function<void(const std::string&)> onRequest;
    std::function<void(const std::string&, const std::string&)> onLink;
    std::function<void(const std::string&, FileTransferStatus)> onOtherResult;
    std::function<void()> onChange;
    std::function<void(const FileTransferFinish&)> onFinish;
    std::function<void(const std::string&)> onRequestCancelled;

    // One validated frame from the peer.
    void receive(const FileFrame& frame);
    // Offers a file; answers the transfer id or why it was not offered.
    SendResult send(std::shared_ptr<FileByteSource> source, const std::string& name,
                    const std::optional<std::string>& type, const std::optional<std::string>& transfer);
    // The asking side: asks the peer to pick a file and offer it under the answered id.
    SendResult request(const std::optional<std::string>& transfer = std::nullopt);
    void cancelAll(FileTransferStatus status, bool notify);
    void reset();

    bool isIdle() const { return !outgoing_ && !incoming_ && !pendingRequest_; }
    const std::optional<FileTransferSnapshot>& outgoing() const { return outgoing_; }
    const std::optional<FileTransferSnapshot>& incoming() const { return incoming_; }
    const std::optional<std::string>& pendingRequest() const { return pendingRequest_; }
    FileTransferIO& io() { return *io_; }

    // The watchdog's check (every second while something is in flight).
    void checkTimeouts();

private:
    enum class Notice { silent, sendCancel, sendResult };

    void receiveOffer(const FileFrame& frame);
    void refuse(const FileTransferOffer& offer, FileTransferStatus status, bool solicited);
    void admitted(const FileTransferOffer& offer, Admission answer, const Uuid& admissionID);
    void handle(const FileTransferIO::Delivery& delivery);
    // The transfer id is taken by value: callers pass the id held by the state these end.
    void finishOutgoing(std::string transfer, FileTransferStatus status, Notice notice,
                        std::optional<std::string> reason = std::nullopt);
    void finishIncoming(std::string transfer, FileTransferStatus status,
                        std::optional<std::filesystem::path> url, Notice notice);
    void finishRequest(std::string transfer, FileTransferStatus status, bool notify,
                       std::optional<std::string> reason = std::nullopt);
    void endRequest(FileTransferStatus status, std::optional<std::string> reason);
    bool sendFrame(const FileFrame& frame);
    bool sendSimple(const std::string& op, const std::string& transfer);
    bool sendResult(const std::string& transfer, FileTransferStatus status);
    void report(FileTransferFinish finish);
    void changed();
    void startWatchdog();
    void armWatchdog();
    void stopWatchdogIfIdle();

    static void discard(const Admission& answer);

    bool acceptsUnsolicitedOffers_;
    std::function<double()> clock_;
    std::shared_ptr<FileTransferIO> io_;
    Executor& main_;

    std::optional<FileTransferSnapshot> outgoing_;
    std::optional<FileTransferSnapshot> incoming_;
    std::optional<std::string> pendingRequest_;
    std::shared_ptr<FileTransferIO::Outgoing> outgoingWork_;
    FileTransferIO::Lease incomingLease_;
    double outgoingActivity_ = 0;
    double incomingActivity_ = 0;
    std::optional<Uuid> incomingAdmissionID_;
    double requestSince_ = 0;
    FileProgressThrottle progressThrottle_;
    std::optional<TimerHandle> watchdog_;
};

}  // namespace morlane
