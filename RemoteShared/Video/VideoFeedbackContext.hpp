#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <api/video/video_frame.h>

#include "Foundation/Clock.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Records/VideoFeedback.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"
#include "RemoteShared/Video/VideoFeedbackDecoderState.hpp"
#include "RemoteShared/Video/VideoFrameTag.hpp"
#include "RemoteShared/Video/VideoRefinementProducer.hpp"

namespace morlane {

// The per-peer meeting point of frame tags, long-term-reference feedback, still-frame
// refinement and exact timing on the sending side. One lock guards everything; the producer's
// and the timing receiver's own locks are only ever taken inside it. Times passed as `at` are
// uptime seconds; timing stamps are host milliseconds read from the clock.
class VideoFeedbackContext : public std::enable_shared_from_this<VideoFeedbackContext> {
public:
    using RefinementHandler = std::function<void(const VideoRefinementImage&)>;
    // Where the receiving half's feedback goes, with the geometry epoch to send it under.
    using FeedbackHandler = std::function<void(const VideoFeedback&, std::uint64_t)>;
    // What the decoder read in-band from one access unit (its tag, or nothing) and its wire id.
    using TagObserver = std::function<void(const std::optional<VideoFrameTag>&, std::uint32_t)>;
    struct Options {
        std::vector<std::int64_t> tokens;
        bool refresh = false;
        bool operator==(const Options&) const = default;
    };
    struct Overlay {
        VideoRefinementImage image;
        std::shared_ptr<PixelBuffer> pixels;
        double at = 0;
    };

    // `refinementQueue` runs the producer's PNG work (the process's refinement queue when null).
    static std::shared_ptr<VideoFeedbackContext> make(const Clock& clock = Clock::system(),
                                                      Executor* refinementQueue = nullptr);

    void configure(bool enabled, bool ltr, bool refinement, bool timing, std::uint64_t geometry, std::uint64_t scope);
    std::optional<VideoFrameTag> encoded(std::optional<std::int64_t> token, const std::optional<VideoFrameTag>& expected,
                                         double at);
    void beginEncoder();
    bool permitsLTR() const;
    // Whether sent pictures may be inspected for a text refinement (which reads them as BGRA).
    bool permitsRefinementInspection() const;
    Options takeOptions();
    VideoFrameTag prepareRefinement(const PixelBuffer& buffer, const VideoFrameTag& tag, double at);
    std::optional<ExactVideoTiming> submittedTiming(const PixelBuffer* buffer, double atMs);
    void pushedTiming(const std::optional<ExactVideoTiming>& timing, const std::shared_ptr<const PixelBuffer>& buffer);
    std::optional<ExactVideoTimingReceiver::Drain> drainTiming();
    void receive(const VideoFeedback& feedback, std::uint64_t epoch, double at);
    void setRefinementImage(RefinementHandler handler);
    bool permitsRefinement(const VideoRefinementIdentity& identity, bool sender) const;
    void acceptRefinement(const VideoRefinementImage& image);
    void disableRefinement();
    void end();

    // The receiving half (VideoFeedbackContextReceiving.cpp): decoder runs, received and decoded
    // tagged frames, acknowledgements and throttled refresh requests. Times are uptime seconds.
    void setFeedback(FeedbackHandler handler);
    // Sees every access unit's in-band tag as received, whatever the switches and epochs say
    // (the viewer's presentation path); called on the decoder's thread outside the lock.
    void setTagObserver(TagObserver observer);
    void beginDecoder();
    void received(const std::optional<VideoFrameTag>& tag, std::uint32_t wire, double at);
    void requestRefresh(const std::optional<VideoFrameTag>& tag);
    void rejected(std::uint32_t wire);
    void decoded(const webrtc::VideoFrame& frame, double at, double decodedAtMs);
    // The recently decoded frames' tags, oldest first, whose pictures still exist.
    std::vector<VideoFrameTag> recentlyDecoded() const;

    // Read-only views for the owner and tests.
    std::string generation() const;
    std::optional<Overlay> overlay() const;
    std::size_t outstandingTokens() const;

private:
    VideoFeedbackContext(const Clock& clock, Executor* refinementQueue);
    void clear();  // lock held
    void receivedLocked(const std::optional<VideoFrameTag>& tag, std::uint32_t wire, double at);  // lock held
    bool active() const { return allowed_ && !ended_; }
    void deliverRefinement(const VideoRefinementImage& image);

    const Clock& clock_;
    mutable std::mutex lock_;
    bool refinementAllowed_ = false;
    bool timingAllowed_ = false;
    HostExactVideoTimingLog timingPushes_;
    ExactVideoTimingReceiver timingReceiver_;
    std::shared_ptr<VideoRefinementProducer> producer_;
    RefinementHandler refinementImage_;
    std::optional<Overlay> overlay_;
    bool ltrAllowed_ = false;
    bool allowed_ = false;
    bool ended_ = false;
    std::uint64_t geometry_ = 0;
    std::uint64_t scope_ = 0;
    std::string generation_;
    std::map<std::string, std::pair<VideoFrameTag, double>> tokens_;
    std::vector<std::int64_t> acknowledged_;
    bool refresh_ = false;
    double lastRefresh_;
    VideoFeedbackDecoderState decoder_;
    FeedbackHandler feedback_;
    TagObserver tagObserver_;
};

}  // namespace morlane
