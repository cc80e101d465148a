#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Video/VideoRefinementChunk.hpp"

namespace morlane {

// Carries one refinement picture at a time over the ordered data channel "refinement-1" as
// chunks of at most 9000 bytes, one chunk in flight, each acknowledged before the next leaves;
// gives up on a transfer 2 s after it began. Serves both ends. No lock: every call, the
// callbacks included, happens on the owner's one serial queue. Times are uptime seconds.
class VideoRefinementChannel {
public:
    using Send = std::function<bool(const Bytes& message, bool isAck)>;
    using Image = std::function<void(const VideoRefinementImage&)>;

    static constexpr const char* label = "refinement-1";
    static constexpr double lifetime = 2.0;

    VideoRefinementChannel() = default;

    void configure(bool enabled, std::uint64_t geometry, std::uint64_t scope);
    void offer(const VideoRefinementImage& image, double at);
    void pump(double at);
    void receive(ByteView message, double at);
    void end();

    // Set by the owner after creating the channel.
    Send send;
    Image image;

    // For tests and diagnostics.
    bool sending() const { return outgoing_.has_value(); }
    bool receiving() const { return incoming_.has_value(); }
    std::optional<std::string> outgoingID() const;

private:
    struct Outgoing {
        std::string id;
        VideoRefinementImage image;
        double started = 0;
        std::int64_t offset = 0;
        std::optional<std::int64_t> awaiting;
    };
    struct Incoming {
        std::string id;
        VideoRefinementIdentity identity;
        std::int64_t total = 0;
        double started = 0;
        Bytes data;
    };

    bool works(double at) const;
    static bool fresh(double started, double at) { return started <= at && at - started <= lifetime; }
    void receiveAck(const VideoRefinementChunk& chunk, double at);
    void receiveData(const VideoRefinementChunk& chunk, double at);

    std::optional<Outgoing> outgoing_;
    std::optional<Incoming> incoming_;
    std::optional<std::pair<Bytes, double>> pendingAck_;
    std::uint64_t geometry_ = 0;
    std::uint64_t scope_ = 0;
    bool enabled_ = false;
    bool ended_ = false;
    std::optional<std::string> lastReceivedID_;
};

}  // namespace morlane
