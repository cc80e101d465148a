#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Bytes.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Transfer/FileAssembler.hpp"
#include "RemoteShared/Transfer/FileByteSink.hpp"
#include "RemoteShared/Transfer/FileByteSource.hpp"
#include "RemoteShared/Transfer/FileChannelLink.hpp"
#include "RemoteShared/Transfer/FilePacer.hpp"
#include "RemoteShared/Transfer/TransferEffectLease.hpp"

namespace morlane {

// The byte-moving half of file transfer: reads, chunks, paces and sends the outgoing file on
// the "file" channel, and checks, writes and commits the incoming one. At most one transfer
// each way. Work runs on its serial `queue`; the engine calls the begin/stop operations on
// the main actor, the media object calls receive() and wake() on its own threads. Every
// effect of a transfer runs under that transfer's lease.
class FileTransferIO : public std::enable_shared_from_this<FileTransferIO> {
public:
    using Lease = std::shared_ptr<TransferEffectLease>;

    // An outgoing work item. `closed` is touched only on the queue.
    struct Outgoing {
        std::string transfer;
        std::shared_ptr<FileByteSource> source;
        Lease lease;
        bool closed = false;
    };

    struct ReceiverReady { std::string transfer; bool operator==(const ReceiverReady&) const = default; };
    struct Received { std::string transfer; std::int64_t bytes = 0; bool operator==(const Received&) const = default; };
    struct ReceivedFile {
        std::string transfer;
        FileTransferStatus status = FileTransferStatus::invalid;
        std::optional<std::filesystem::path> url;
        bool operator==(const ReceivedFile&) const = default;
    };
    struct Sent { std::string transfer; std::string digest; bool operator==(const Sent&) const = default; };
    struct SendFailed {
        std::string transfer;
        FileTransferStatus status = FileTransferStatus::invalid;
        bool operator==(const SendFailed&) const = default;
    };
    using Event = std::variant<ReceiverReady, Received, ReceivedFile, Sent, SendFailed>;
    struct Delivery {
        Event event;
        Lease lease;
    };
    using Events = std::function<void(Delivery)>;

    // `uptime` answers the system uptime in seconds (progress throttle, pacer, budget).
    static std::shared_ptr<FileTransferIO> make(Executor& queue, std::function<double()> uptime = {});

    // Set once, before any transfer (by the engine); called on the queue.
    void setEvents(Events events) { events_ = std::move(events); }

    std::shared_ptr<Outgoing> reserveSending(const std::string& transfer, std::shared_ptr<FileByteSource> source);
    void beginSending(std::shared_ptr<Outgoing> work, std::shared_ptr<FileChannelLink> link, std::size_t chunk,
                      std::uint64_t highWater, FilePacer pacer);
    void stopSending(const std::shared_ptr<Outgoing>& work);
    void wake();

    void beginReceiving(const std::string& transfer, std::int64_t bytes, std::shared_ptr<FileByteSink> sink,
                        Lease lease);
    void stopReceiving(const Lease& lease);
    void receive(Bytes message);
    void receiveDigest(const std::string& transfer, const std::string& digest);

    FileTransferIO(Executor& queue, std::function<double()> uptime);

private:
    struct Sending {
        std::shared_ptr<Outgoing> work;
        std::shared_ptr<FileChannelLink> link;
        std::size_t chunk = 0;
        std::uint64_t highWater = 0;
        FilePacer pacer;
        crypto::Sha256Hasher hasher;
        std::int64_t sent = 0;
        bool pumpScheduled = false;
        bool awaitingDrain = false;
    };
    struct Receiving {
        FileAssembler assembler;
        std::shared_ptr<FileByteSink> sink;
        Lease lease;
        double lastReport = 0;
    };

    // Queue-only steps.
    void pump();
    void schedule(const std::shared_ptr<Sending>& sending, double delaySeconds);
    void fail(FileTransferStatus status);
    void finishSending();
    void closeOnce(Outgoing& work);
    void receiveOnQueue(const Bytes& message, const Lease& lease);
    void apply(const FileAssembler::Outcome& outcome);
    void settle(FileTransferStatus status);
    void deliver(Event event, const Lease& lease);
    void post(std::function<void(FileTransferIO&)> step);

    Executor& queue_;
    std::function<double()> uptime_;
    Events events_;

    Mutex registryLock_;
    std::shared_ptr<Outgoing> outgoingAdmission_ MORLANE_GUARDED_BY(registryLock_);
    Lease incomingAdmission_ MORLANE_GUARDED_BY(registryLock_);

    std::shared_ptr<Sending> sending_;       // queue only
    std::optional<Receiving> receiving_;     // queue only
};

}  // namespace morlane
