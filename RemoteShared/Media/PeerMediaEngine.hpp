#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Session/SessionMedia.hpp"
#include "RemoteShared/Transfer/FileChannelLink.hpp"

namespace morlane {

// A session's PeerMedia as the coordinator drives it, and as file transfer sees its "file"
// channel. Lives on the main executor like the peer; the FileChannelLink members may be called
// from the transfer I/O queue, and the file callbacks arrive on the media engine's thread.
// After close() no callback of this object runs.
class PeerSessionMedia final : public SessionMedia,
                               public FileChannelLink,
                               public std::enable_shared_from_this<PeerSessionMedia> {
public:
    static std::shared_ptr<PeerSessionMedia> make(std::shared_ptr<PeerMedia> peer);

    // The phone role's remote desktop track (main).
    std::function<void(rtc::scoped_refptr<webrtc::VideoTrackInterface>)> onRemoteVideo;

    const std::shared_ptr<PeerMedia>& peer() const { return peer_; }

    // SessionMedia
    void offer() override { peer_->offer(); }
    void receive(const MediaSignal& signal) override { peer_->receive(signal); }
    void restartICE() override { peer_->restartICE(); }
    bool updateICEServers(const std::vector<ICEServerConfiguration>& servers) override {
        return peer_->updateICEServers(servers);
    }
    void openPointerChannel() override { peer_->openPointerChannel(); }
    void close() override;
    bool sendControl(const Bytes& bytes) override { return peer_->sendControl(bytes); }
    bool controlBacklogged() const override { return peer_->controlBacklogged(); }
    std::optional<std::uint64_t> controlBufferedAmount() const override { return peer_->controlBufferedAmount(); }
    bool dtlsRejected() const override { return peer_->dtlsRejected(); }
    bool forceRelay() const override { return peer_->forceRelay(); }
    std::string lastRoute() const override { return peer_->lastRoute(); }
    bool localPathAuthorized() const override { return peer_->localLink() && peer_->localPathAuthorized(); }
    ControlArrival controlArrival() const override;
    std::optional<double> pointerArrivalMs() const override { return peer_->pointerArrivalMs(); }
    std::string controlChannelSummary() const override { return peer_->controlCounters().summary(); }
    bool runIfInputRoutable(const std::function<void()>& work) override { return peer_->runIfInputRoutable(work); }
    void addCoalescedMoves(std::int64_t count) override;
    void phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs) override;

    // FileChannelLink
    std::optional<std::uint64_t> fileBufferedAmount() override { return peer_->fileBufferedAmount(); }
    std::int64_t budgetMessageBytes(double now) override;
    std::uint64_t budgetQueueBytes(double now) override;
    bool budgetPermits(std::int64_t bytes, double now, std::optional<std::uint64_t> controlBuffered,
                       std::optional<std::uint64_t> fileBuffered) override;
    bool localRouteAllowsFiles() override { return !peer_->localLink() || peer_->localPathAuthorized(); }
    std::optional<std::uint64_t> inputBufferedAmount() override { return peer_->inputBufferedAmount(); }
    std::optional<std::uint64_t> aggregateBulkBuffered() override { return peer_->aggregateBulkBuffered(); }
    bool sendFile(ByteView message) override { return peer_->sendFile(message); }

private:
    explicit PeerSessionMedia(std::shared_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}
    void wire();

    const std::shared_ptr<PeerMedia> peer_;
    std::atomic<bool> closed_{false};
};

// Makes each media session a PeerMedia over one environment, and takes the relay decision.
// Main executor.
class PeerMediaEngine final : public SessionMediaEngine {
public:
    // `environment` lends the executor, defaults, clock and codec capabilities to every session;
    // without its own budget maker each session gets a MediaResourceBudget. Without a level 5.2
    // capability the engine probes for itself: the probe starts at prepare() (the host starting
    // to listen for a phone) or else at the first session, which waits for its answer (at most
    // kLevel52Wait), which every later session reuses. H.264
    // leads the host's offer only once the probe has said yes; an offer made before the answer
    // would put VP8 first and the whole session would go without the host's own H.264 encoder.
    explicit PeerMediaEngine(PeerMedia::Environment environment);
    ~PeerMediaEngine() override;

    // A little longer than the probe's own time limit, so that a probe that runs out answers.
    static constexpr std::chrono::milliseconds kLevel52Wait{4000};

    void prepare() override;
    std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration& configuration) override;
    // The same with its type; null when the media engine made no peer connection.
    std::shared_ptr<PeerSessionMedia> make(const SessionMediaConfiguration& configuration);
    RelayDecision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                         bool localForce) const override;
    bool hasRelay(const std::vector<ICEServerConfiguration>& servers) const override;

    static PeerMedia::Options options(const SessionMediaConfiguration& configuration);

private:
    PeerMedia::Environment environment_;
    std::shared_ptr<NativeCodecCapability> level52_;  // the engine's own probe, when it runs one
};

}  // namespace morlane
