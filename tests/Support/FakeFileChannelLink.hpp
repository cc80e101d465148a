#pragma once

// A stand-in for a session's "file" data channel: what one end sends is handed at once to the
// other end's receiver, as the media object hands each received message to the transfer I/O.
// The flow-control answers are settings a test can change from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "RemoteShared/Transfer/FileChannelLink.hpp"

namespace morlane::testing {

class FakeFileChannelLink final : public FileChannelLink {
public:
    std::optional<std::uint64_t> fileBufferedAmount() override;
    std::int64_t budgetMessageBytes(double) override { return messageBytes.load(); }
    std::uint64_t budgetQueueBytes(double) override { return queueBytes.load(); }
    bool budgetPermits(std::int64_t, double, std::optional<std::uint64_t>, std::optional<std::uint64_t>) override {
        return permits.load();
    }
    bool localRouteAllowsFiles() override { return localRouteAllows.load(); }
    std::optional<std::uint64_t> inputBufferedAmount() override { return 0; }
    std::optional<std::uint64_t> aggregateBulkBuffered() override { return fileBufferedAmount(); }
    bool sendFile(ByteView message) override;

    // Where sent messages go (the peer's FileTransferIO::receive); set before sending.
    void setReceiver(std::function<void(Bytes)> receiver);
    // Payload sizes of the chunks sent so far (header excluded).
    std::vector<std::size_t> sentPayloads() const;

    std::atomic<bool> open{true};
    std::atomic<std::uint64_t> buffered{0};
    std::atomic<std::int64_t> messageBytes{65536};
    std::atomic<std::uint64_t> queueBytes{2097152};
    std::atomic<bool> permits{true};
    std::atomic<bool> localRouteAllows{true};
    std::atomic<bool> sendSucceeds{true};

private:
    mutable std::mutex mutex_;
    std::function<void(Bytes)> receiver_;
    std::vector<std::size_t> sent_;
};

}  // namespace morlane::testing
