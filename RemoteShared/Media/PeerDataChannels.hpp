#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <api/data_channel_interface.h>
#include <api/function_view.h>
#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>

#include "Foundation/Bytes.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Media/ControlChannelCounters.hpp"

namespace morlane {

class MediaResourceBudgetLink;
class StreamCounters;
class VideoFeedbackContext;
class VideoRefinementChannel;

// One media session's four data channels: "control", "file", "pointer-causal-1" and
// "refinement-1". It creates (host) or adopts (viewer) them, sends with their limits and counted
// refusals, holds the control that arrives before a proven local path is authorized, coalesces
// pointer samples, carries the still-frame refinement traffic and mirrors each channel's state
// and buffered bytes for readers on any thread. It reaches its peer only through `Peer`.
//
// Threads: the media engine calls the channels' observers on its signalling thread; deliveries
// to the peer's control, pointer and state callbacks hop to main, holding this object weakly.
// Sends and buffered amounts may be called on any thread holding none of these locks: a send
// runs its gate check and the send itself as one step on the signalling thread (through
// Peer::onSignaling), and the buffered amounts read atomics mirrored from the channels' events
// and after each send, never the channels. The refinement pipe lives on its own queue. Locks:
// fileLock before refinementLock; no other pair nests, none is held while the peer is called,
// and no WebRTC method that waits for the signalling thread is called while one is held.
class PeerDataChannels final : public std::enable_shared_from_this<PeerDataChannels> {
public:
    // What the channels need of the peer that owns them. They hold it weakly and call it with
    // none of their locks held.
    class Peer {
    public:
        // The local-path gate: always open without a proven local link, else open while the path
        // is authorized; `everOpened` once it has been authorized at all.
        struct LocalPath {
            bool open = true;
            bool everOpened = false;
        };

        virtual ~Peer() = default;
        // The connection the host opens channels on; null before there is one and once closed.
        virtual rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const = 0;
        // Runs `task` on the media engine's signalling thread and waits for it (in place when
        // already there).
        virtual void onSignaling(rtc::FunctionView<void()> task) const = 0;
        // The session ended (any thread).
        virtual bool closed() const = 0;
        // The gate as the peer's route lock has it (any thread), and its `open` from an atomic
        // copy that never waits (any thread, the signalling thread's checks included).
        virtual LocalPath localPath() const = 0;
        virtual bool localPathOpen() const = 0;

        // Reports (main): the stored control channel opened; a state word for the session
        // ("closed" when the control channel closed, "failed" for a malformed control message).
        virtual void controlOpened() = 0;
        virtual void report(const std::string& word) = 0;
        // One control message or the newest pointer sample (main).
        virtual void controlMessage(const Bytes& message) = 0;
        virtual void pointerMessage(const Bytes& message) = 0;
        // One "file" message (signalling thread).
        virtual void fileMessage(const Bytes& message) = 0;
        // The bytes waiting on the file or refinement channel changed, or one of them closed
        // (signalling thread or the refinement queue).
        virtual void bulkBufferedAmountChanged() = 0;
    };

    struct Options {
        bool isHost = true;
        bool nativeDesktopCodecs = true;  // the viewer adopts "refinement-1" only with them
        bool fileChannel = false;         // the "file" channel is opened (host) or accepted
        bool fullColorCapture = false;    // refinement stays off: the host captures 4:4:4
    };

    // The session's services; `main`, `clock`, `counters` and `videoFeedback` are required.
    struct Environment {
        Executor* main = nullptr;
        const Clock* clock = nullptr;  // system uptime
        std::shared_ptr<StreamCounters> counters;
        std::shared_ptr<VideoFeedbackContext> videoFeedback;
        std::shared_ptr<MediaResourceBudgetLink> resourceBudget;  // optional
    };

    static std::shared_ptr<PeerDataChannels> make(const Options& options, const Environment& environment,
                                                  std::weak_ptr<Peer> peer);
    ~PeerDataChannels();
    PeerDataChannels(const PeerDataChannels&) = delete;
    PeerDataChannels& operator=(const PeerDataChannels&) = delete;

    // The host's ordered channels on a new connection: "control", and "file" when accepted.
    void openHostChannels(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& connection)
        MORLANE_EXCLUDES(controlLock_, fileLock_);
    // A channel the remote side opened (signalling thread): adopted by a viewer when its label,
    // options and the session allow, else closed.
    void adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        MORLANE_EXCLUDES(controlLock_, fileLock_, pointerLock_, refinementLock_);

    // One control message; false with a counted refusal ("closed", "gate", "size", "no-channel",
    // "channel-not-open", "buffered").
    bool sendControl(ByteView message) MORLANE_EXCLUDES(controlLock_, countersLock_);
    // One message on the "file" channel.
    bool sendFile(ByteView message) MORLANE_EXCLUDES(fileLock_);
    // Runs `work` and answers true only when, just before it, the peer was not closed, its local
    // path gate open and the control channel open; otherwise answers false without running it.
    // No lock is held while `work` runs.
    bool runIfInputRoutable(const std::function<void()>& work) MORLANE_EXCLUDES(controlLock_);

    // Bytes queued on the control and pointer channels; none unless control is open.
    std::optional<std::uint64_t> inputBufferedAmount() const;
    // Bytes queued on the file and refinement channels; none when one of them is not open or
    // the session has ended.
    std::optional<std::uint64_t> aggregateBulkBuffered() const MORLANE_EXCLUDES(refinementLock_);
    // Bytes queued on the control channel; none unless it is open.
    std::optional<std::uint64_t> controlBufferedAmount() const;
    // The control channel is open and holds more than 4095 bytes.
    bool controlBacklogged() const;
    // Whether the "file" channel is open, and its buffered bytes.
    std::optional<std::uint64_t> fileBufferedAmount() const;

    // Allows the pointer channel and, on the host, opens it (main).
    void openPointerChannel() MORLANE_EXCLUDES(pointerLock_);
    // Delivers the control messages held before the local path was authorized, in arrival order,
    // once the gate is open (main).
    void releaseHeldControl();

    // Switches still-frame refinement on or off for a geometry and scope epoch; the host opens
    // "refinement-1" when it takes effect.
    void configureVideoRefinement(bool enabled, std::uint64_t geometry, std::uint64_t scope)
        MORLANE_EXCLUDES(refinementLock_);
    // Asks capture for refinement stills (read back by capture).
    void requestRefinementCapture(bool on) MORLANE_EXCLUDES(refinementLock_);
    bool requestedRefinementCapture() const MORLANE_EXCLUDES(refinementLock_);
    // The refinement channel closed: refinement is off for the rest of the session.
    bool refinementUnavailable() const MORLANE_EXCLUDES(refinementLock_);

    // The control channel's counts.
    ControlChannelCounters controlCounters() const MORLANE_EXCLUDES(countersLock_);
    // Arrival stamps of the control message being delivered: the milliseconds are set only while
    // Peer::controlMessage runs; the other two keep the last message's values (main).
    std::optional<double> lastControlArrivalMs() const MORLANE_EXCLUDES(arrivalLock_);
    std::optional<std::int64_t> lastControlArrivedFrames() const { return lastControlArrivedFrames_; }
    std::optional<double> lastControlArrivedAt() const { return lastControlArrivedAt_; }
    // Set only while Peer::pointerMessage runs (main).
    std::optional<double> pointerArrivalMs() const { return pointerArrivalMs_; }

    rtc::scoped_refptr<webrtc::DataChannelInterface> controlChannel() const MORLANE_EXCLUDES(controlLock_);
    rtc::scoped_refptr<webrtc::DataChannelInterface> fileChannel() const MORLANE_EXCLUDES(fileLock_);
    rtc::scoped_refptr<webrtc::DataChannelInterface> pointerChannel() const MORLANE_EXCLUDES(pointerLock_);
    rtc::scoped_refptr<webrtc::DataChannelInterface> refinementChannel() const MORLANE_EXCLUDES(refinementLock_);

    // The teardown, in the peer's close order: first refinement (the pipe ended, the channel
    // closed, the pump stopped), later the other three channels. Any thread.
    void endRefinement() MORLANE_EXCLUDES(refinementLock_);
    void close() MORLANE_EXCLUDES(controlLock_, fileLock_, pointerLock_);

private:
    class ChannelObserver;
    enum class ChannelKind { control, file, pointer, refinement };

    // A channel's ready state (-1 while none is stored) and buffered bytes, written on the
    // signalling thread from the channel's events and after each send, read anywhere.
    struct ChannelMirror {
        std::atomic<int> state{-1};
        std::atomic<std::uint64_t> buffered{0};
    };
    ChannelMirror& mirror(ChannelKind kind) { return mirrors_[static_cast<std::size_t>(kind)]; }
    const ChannelMirror& mirror(ChannelKind kind) const { return mirrors_[static_cast<std::size_t>(kind)]; }

    // A control message that arrived before the local path was authorized.
    struct HeldControl {
        Bytes data;
        std::int64_t arrivedFrames = 0;
        double arrivedAt = 0;
        double arrivedMs = 0;
    };
    struct PendingPointer {
        Bytes data;
        double arrivedMs = 0;
    };

    PeerDataChannels(const Options& options, const Environment& environment, std::weak_ptr<Peer> peer);
    void startRefinementPipe();
    double uptime() const;
    // Runs `task` on main with this object and its peer, unless either is gone by then.
    void post(std::function<void(PeerDataChannels&, Peer&)> task);
    void watch(Peer& peer, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, ChannelKind kind);
    bool adoptFileChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) MORLANE_EXCLUDES(fileLock_);
    bool adoptPointerChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) MORLANE_EXCLUDES(pointerLock_);
    bool adoptRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel)
        MORLANE_EXCLUDES(refinementLock_);
    void openRefinementChannel() MORLANE_EXCLUDES(refinementLock_);
    bool sendRefinement(const Bytes& message) MORLANE_EXCLUDES(refinementLock_);
    void channelStateChanged(ChannelKind kind, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel);
    void channelMessage(ChannelKind kind, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                        const webrtc::DataBuffer& buffer);
    void channelBufferedAmountChanged(ChannelKind kind, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel);
    void controlArrived(Peer& peer, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, Bytes message,
                        std::int64_t frames, double at, double ms) MORLANE_EXCLUDES(countersLock_);
    void deliverControl(Peer& peer, const HeldControl& message) MORLANE_EXCLUDES(arrivalLock_);
    void receivePointer(Peer& peer, Bytes message, double arrivedMs) MORLANE_EXCLUDES(pointerLock_);
    void deliverPointer(Peer& peer) MORLANE_EXCLUDES(pointerLock_);
    void retireRefinementChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel)
        MORLANE_EXCLUDES(refinementLock_);
    void countRefusal(const char* reason, int channelState) MORLANE_EXCLUDES(countersLock_);

    const bool isHost_;
    const bool nativeDesktopCodecs_;
    const bool acceptsFileChannel_;
    const bool fullColorCapture_;
    Executor& main_;
    const Clock& clock_;
    const std::shared_ptr<StreamCounters> counters_;
    const std::shared_ptr<VideoFeedbackContext> videoFeedback_;
    const std::shared_ptr<MediaResourceBudgetLink> resourceBudget_;
    const std::weak_ptr<Peer> peer_;

    std::array<ChannelMirror, 4> mirrors_;

    // Every channel observer ever registered lives as long as this object.
    Mutex observersLock_;
    std::vector<std::shared_ptr<ChannelObserver>> channelObservers_ MORLANE_GUARDED_BY(observersLock_);

    mutable Mutex controlLock_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> controlChannel_ MORLANE_GUARDED_BY(controlLock_);

    mutable Mutex fileLock_ MORLANE_ACQUIRED_BEFORE(refinementLock_);
    rtc::scoped_refptr<webrtc::DataChannelInterface> fileChannel_ MORLANE_GUARDED_BY(fileLock_);

    mutable Mutex refinementLock_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> refinementChannel_ MORLANE_GUARDED_BY(refinementLock_);
    bool refinementEnded_ MORLANE_GUARDED_BY(refinementLock_) = false;
    bool refinementUnavailable_ MORLANE_GUARDED_BY(refinementLock_) = false;
    bool requestedRefinementCapture_ MORLANE_GUARDED_BY(refinementLock_) = false;
    std::unique_ptr<SerialQueue> refinementQueue_;
    std::shared_ptr<VideoRefinementChannel> refinementPipe_;  // refinement queue
    // Stops the pipe's 50 ms pump and the hand-over of refinement images; set by endRefinement.
    std::shared_ptr<std::atomic<bool>> refinementStopped_ = std::make_shared<std::atomic<bool>>(false);

    mutable Mutex pointerLock_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> pointerChannel_ MORLANE_GUARDED_BY(pointerLock_);
    bool pointerAllowed_ MORLANE_GUARDED_BY(pointerLock_) = false;
    std::optional<PendingPointer> pendingPointer_ MORLANE_GUARDED_BY(pointerLock_);
    bool pointerDeliveryScheduled_ MORLANE_GUARDED_BY(pointerLock_) = false;
    // Set under pointerLock_ by close; read without it by the buffered amounts.
    std::atomic<bool> pointerEnded_{false};
    std::optional<double> pointerArrivalMs_;  // main

    // The control intake (main); the counters also change on a sender's thread.
    mutable Mutex countersLock_;
    ControlChannelCounters controlCounters_ MORLANE_GUARDED_BY(countersLock_);
    std::vector<HeldControl> heldControl_;  // main
    std::size_t heldBytes_ = 0;             // main
    mutable Mutex arrivalLock_;
    std::optional<double> lastControlArrivalMs_ MORLANE_GUARDED_BY(arrivalLock_);
    std::optional<std::int64_t> lastControlArrivedFrames_;  // main
    std::optional<double> lastControlArrivedAt_;            // main
};

}  // namespace morlane
