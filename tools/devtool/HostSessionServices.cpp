/*
 * Connects a peer media session to an X11 display: captured frames go out through the peer's video
 * sender, and the phone's control actions are routed to video feedback, files, clipboard or input.
 * The engine has to create media first and remembers it weakly; begin() then looks up that peer
 * and starts nothing if there is none. Capture, input and clipboard objects are made by begin()
 * and dropped by end(), while the file transfer is built once in the constructor and reused across
 * sessions. The running_ flag gates control(), statistics() and end().
 */
#include "tools/devtool/HostSessionServices.hpp"

#include "Foundation/Clock.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "Platform/Pasteboard/X11Clipboard.hpp"
#include "RemoteHost/Capture/CaptureFrameSink.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteHost/Transfer/HostClipboardService.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"
#include "RemoteShared/Media/PeerMediaEngine.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Transfer/FolderFileTransfer.hpp"
#include "tools/devtool/XInputSession.hpp"

namespace morlane::devtool {

namespace {

constexpr auto kStatisticsInterval = std::chrono::seconds(1);

// The session's video sender as the capture's frame sink. Holds the peer weakly: a frame that
// arrives after the session ended goes nowhere. Capture queue (pushFrame), main (the rest).
class PeerFrameSink final : public CaptureFrameSink {
public:
    explicit PeerFrameSink(std::weak_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}

    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override {
        // The locked pointer keeps the peer alive until this push returns, even if the session
        // ends on main meanwhile.
        if (auto peer = peer_.lock()) peer->pushFrame(buffer, timeStampNs, displayMs, timing);
    }
    StreamCounters* counters() override {
        auto peer = peer_.lock();
        return peer ? peer->counters().get() : nullptr;
    }
    bool fullColorCaptureEnabled() const override {
        auto peer = peer_.lock();
        return peer && peer->fullColorCaptureEnabled();
    }

private:
    std::weak_ptr<PeerMedia> peer_;
};

// Pointer and keyboard input: the actions that keep causal order, and pointer motion.
bool isInputAction(const std::string& action) {
    // Motion is tested separately because it is accepted as input whether or not the causal set
    // lists it.
    return RemoteCoordinator::causalSemantics().contains(action) || action == "move" || action == "moveTo";
}

}  // namespace

// The peer media engine with the command's codec, noting the peer media object of the newest
// session (for the capture and the feedback loop). Main.
class HostSessionServices::Engine final : public SessionMediaEngine {
public:
    Engine(PeerMedia::Environment environment, bool hevc) : inner_(environment), hevc_(hevc) {}

    std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration& configuration) override {
        // The configuration is const, so a copy takes the codec chosen at construction; the
        // caller's hevc and hevc444 values are overwritten.
        SessionMediaConfiguration chosen = configuration;
        chosen.hevc = hevc_;
        chosen.hevc444 = false;
        auto media = inner_.make(chosen);
        // Failed creation clears the remembered peer, so begin() finds none instead of reusing an
        // earlier session's.
        newest_ = media ? media->peer() : nullptr;
        newestMedia_ = media;
        return media;
    }
    RelayDecision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                         bool localForce) const override {
        return inner_.decide(servers, policy, localForce);
    }
    bool hasRelay(const std::vector<ICEServerConfiguration>& servers) const override { return inner_.hasRelay(servers); }

    std::shared_ptr<PeerMedia> newestPeer() const { return newest_.lock(); }
    std::shared_ptr<PeerSessionMedia> newestMedia() const { return newestMedia_.lock(); }

private:
    PeerMediaEngine inner_;
    const bool hevc_;
    std::weak_ptr<PeerMedia> newest_;
    std::weak_ptr<PeerSessionMedia> newestMedia_;
};

HostSessionServices::HostSessionServices(Executor& main, tools::EventPrinter& printer, Options options)
    : main_(main), printer_(printer), options_(std::move(options)) {
    // The options parameter has been moved from by now, so the body reads options_ throughout.
    PeerMedia::Environment environment;
    environment.main = &main_;
    environment.defaults = &defaults_;
    environment.allowLoopback = options_.loopback;
    engine_ = std::make_shared<Engine>(environment, options_.hevc);
    if (options_.files) {
        files_ = std::make_unique<FolderFileTransfer>(true, main_, *options_.files);
        // sendControl is looked up when a frame is sent, not here, so the owner may assign it
        // after construction; until then frames report false.
        files_->sendControl = [this](const FileFrame& frame) {
            RemoteAction action;
            action.action = "file";
            action.file = frame;
            return sendControl && sendControl(action);
        };
        files_->onRequest = [this](const std::string& transfer) {
            if (!options_.offer) return;
            // The result holds a FileTransferStatus only when the offer was refused, and only that
            // case is printed here.
            const auto sent = files_->send(*options_.offer, transfer);
            if (const auto* refused = std::get_if<FileTransferStatus>(&sent)) {
                printer_.print("file", {{"direction", "outgoing"}, {"status", std::string(rawValue(*refused))}});
            }
        };
        files_->onFinish = [this](const FileTransferFinish& finish) {
            printer_.print("file", FolderFileTransfer::describe(finish));
        };
    }
}

void HostSessionServices::fileBytes(const Bytes& message) {
    // Only the constructor assigns files_, and end() leaves it in place, so this test on the media
    // engine thread doesn't compete with a pointer change on main.
    if (files_) files_->receiveBytes(message);
}

void HostSessionServices::fileWake() {
    if (files_) files_->wake();
}

HostSessionServices::~HostSessionServices() { end(); }

std::shared_ptr<SessionMediaEngine> HostSessionServices::mediaEngine() const { return engine_; }

void HostSessionServices::begin() {
    // Stopping first makes a second begin() a restart: the old capture, input and clipboard are
    // gone before new ones are made, even if no new peer is found.
    end();
    const auto peer = engine_->newestPeer();
    if (!peer) return;
    // Set before the parts start, since a part that fails only prints a line and the others carry
    // on; end() must still clean up what did start.
    running_ = true;
    peer_ = peer;
    feedbackAcks_ = feedbackRefreshes_ = inputPosted_ = 0;

    // The frame tags carry this scope's epochs; the phone learns them from the capture health.
    peer->videoFeedback()->configure(true, true, false, true, kDevelopmentInputEpoch, kDevelopmentScopeEpoch);

    // Capture of the display's main monitor into the video sender.
    ShareableContentSource content = [display = options_.display] { return x11ShareableContent(display); };
    // Stays empty when listing the displays throws or none is flagged main. Capture is then
    // skipped, but input, clipboard, files and statistics still start.
    std::optional<HostDisplay> monitor;
    try {
        for (const auto& d : content().displays) {
            // The loop doesn't stop at a match, so the last display flagged main wins.
            if (d.main) monitor = d;
        }
    } catch (const std::exception& error) {
        printer_.print("capture", {{"state", "failed"}, {"reason", error.what()}});
    }
    if (monitor) {
        RemoteCaptureSession::Environment environment;
        environment.captureQueue = &captureQueue_;
        environment.main = &main_;
        environment.clock = &Clock::system();
        environment.makeStream = [display = options_.display](const CaptureSource& source) {
            return std::make_unique<X11CaptureStream>(display, source);
        };
        capture_ = std::make_unique<RemoteCapture>(environment, content);
        capture_->onFailure = [this](const CaptureError& error) {
            printer_.print("capture", {{"state", "failed"}, {"reason", error.what()}});
        };
        // The size is copied into the callback because monitor is local to begin() and may be gone
        // when the start result arrives. Capture health is sent only after a successful start, so
        // a failed capture announces no scope to the phone.
        capture_->start(*monitor, std::make_shared<PeerFrameSink>(peer), false, std::nullopt, nullptr,
                        [this, width = monitor->pixelWidth, height = monitor->pixelHeight](std::optional<CaptureError> error,
                                                                                            std::uint64_t) {
                            if (error) {
                                printer_.print("capture", {{"state", "failed"}, {"reason", error->what()}});
                                return;
                            }
                            printer_.print("capture", {{"state", "started"}, {"width", width}, {"height", height}});
                            sendCaptureHealth();
                        });
    }

    // The phone's input.
    std::string error;
    // On failure input_ is null and error holds the reason; control() then prints the phone's
    // input actions as plain control lines instead of posting them.
    input_ = XInputSession::open(options_.display, 0, main_, error);
    if (!input_) printer_.print("input", {{"state", "failed"}, {"reason", error}});

    // Clipboard sync both ways.
    clipboard_ = std::make_shared<X11Clipboard>(options_.display);
    if (clipboard_->available()) {
        clipboardService_ = HostClipboardService::make(main_, clipboardQueue_, std::make_shared<SystemHostPasteboard>(clipboard_));
        clipboardService_->transport = [this](const ClipboardFrame& frame) {
            RemoteAction action;
            action.action = "clipboard";
            action.clipboard = frame;
            return sendControl && sendControl(action);
        };
        // Reports an empty send buffer at each query, so the service never sees a backlog from
        // this transport.
        clipboardService_->bufferedAmount = [] { return std::optional<std::uint64_t>(0); };
        clipboardService_->reconcileAutomaticSync(true, true);
    } else {
        printer_.print("clipboard", {{"state", "unavailable"}});
        clipboard_.reset();
    }

    if (files_) files_->begin(engine_->newestMedia());

    statisticsTimer_ = main_.postAfter(kStatisticsInterval, [this] { statistics(); });
}

void HostSessionServices::sendCaptureHealth() {
    RemoteAction health;
    health.action = "capture";
    // These must be the same epochs that begin() gave to the video feedback configuration, as the
    // phone's replies are handed on with the epoch they carry.
    health.epoch = kDevelopmentInputEpoch;
    health.captureScope = CaptureScopeFrame::forScope(kDevelopmentScopeEpoch, CaptureScopeFrame::Kind::display);
    if (sendControl) sendControl(health);
}

void HostSessionServices::control(const RemoteAction& action) {
    // Actions arriving before begin() or after end() are dropped without a printed line.
    if (!running_) return;
    if (action.action == "heartbeat" && action.videoFeedback) {
        // Anything other than ltrAck counts as a refresh: two ltrAck messages and one other leave
        // feedbackAcks_ at 2 and feedbackRefreshes_ at 1. The count rises even when the peer is
        // already gone.
        const VideoFeedback& feedback = *action.videoFeedback;
        (feedback.operation == VideoFeedback::Operation::ltrAck ? feedbackAcks_ : feedbackRefreshes_) += 1;
        if (auto peer = peer_.lock()) peer->videoFeedback()->receive(feedback, action.epoch, Clock::system().uptimeSeconds());
        return;
    }
    if (action.action == "file" && action.file) {
        if (files_) files_->receiveFrame(*action.file);
        return;
    }
    if (action.action == "clipboard" && action.clipboard) {
        if (clipboardService_) clipboardService_->receive(*action.clipboard, true);
        return;
    }
    if (isInputAction(action.action) && input_) {
        // Copied because the receipt callback may run after the caller's action no longer exists.
        const std::string name = action.action;
        const bool queued = input_->submit(action, kDevelopmentInputEpoch, [this, name](HostInputExecutor::Receipt receipt) {
            inputPosted_ += receipt.outcome.accepted ? 1 : 0;
            printer_.print("input", {{"action", name}, {"accepted", receipt.outcome.accepted}});
        });
        // A false return means the action was not queued, so it is reported as not accepted here
        // and inputPosted_ stays unchanged.
        if (!queued) printer_.print("input", {{"action", name}, {"accepted", false}});
        return;
    }
    // Reached by unknown actions, by file or clipboard actions without a payload, and by input
    // when there is no input session. Heartbeats without feedback are left out to keep the output
    // short.
    if (action.action != "heartbeat") printer_.print("control", {{"action", action.action}});
}

void HostSessionServices::statistics() {
    if (!running_) return;
    // The three counts are totals since begin(), not per-interval values: 5 accepted inputs in the
    // first second and 3 in the next print 5, then 8.
    Json line{{"feedbackAcks", feedbackAcks_}, {"feedbackRefreshes", feedbackRefreshes_}, {"inputPosted", inputPosted_}};
    if (route) line["route"] = route();
    // Without a live peer the line is still printed, just without the frame counts.
    if (auto peer = peer_.lock()) {
        const auto pushed = peer->counters()->withLock([](StreamCounters::State& s) { return s.pushedFramesTotal; });
        line["pushedFrames"] = pushed;
        line["encodedFrames"] = peer->counters()->encodedFramesTotal();
    }
    printer_.print("stats", line);
    // The timer fires once, so each run arms the next; the running_ test at the top ends the
    // chain.
    statisticsTimer_ = main_.postAfter(kStatisticsInterval, [this] { statistics(); });
}

void HostSessionServices::end() {
    if (!running_) return;
    // Cleared before the teardown, so a control action or statistics call from here on does
    // nothing and a repeated end() returns at once.
    running_ = false;
    statisticsTimer_.cancel();
    // Capture stops before the remaining parts are released, which cuts off the source of new
    // frames first.
    if (capture_) capture_->stop(false);
    capture_.reset();
    input_.reset();
    // The service goes before the clipboard because its pasteboard was built on that same
    // clipboard object.
    if (clipboardService_) clipboardService_->reset();
    clipboardService_.reset();
    clipboard_.reset();
    if (files_) files_->end();
    peer_.reset();
}

}  // namespace morlane::devtool
