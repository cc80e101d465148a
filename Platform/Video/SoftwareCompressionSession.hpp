#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/PixelConverter.hpp"

namespace morlane {

// Shared machinery of the software sessions: stored properties, a private worker thread that
// converts and encodes frames in order, and the split of the encoder's output into a sample
// and its parameter sets. Subclasses wrap one encoder library.
class SoftwareCompressionSession : public CompressionSession {
public:
    SoftwareCompressionSession(int width, int height, VideoCodecType codec);
    ~SoftwareCompressionSession() override;

    std::optional<PropertyCatalog> supportedProperties() override;
    OSStatus setProperty(const std::string& key, const PropertyValue& value) override;
    OSStatus copyProperty(const std::string& key, std::optional<PropertyValue>& value) override;
    OSStatus prepareToEncodeFrames() override;
    OSStatus encodeFrame(std::shared_ptr<const PixelBuffer> frame, std::int64_t presentationTimeUs,
                         std::int64_t durationUs, const FrameEncodeOptions& options,
                         EncodeOutputHandler handler) override;
    void invalidate() override;
    std::optional<PixelFormat> encodingPixelFormat() const override { return inputFormat(); }

protected:
    // The settings the encoder is opened with, from the properties.
    struct Settings {
        bool realTime = true;
        bool allowFrameReordering = true;
        std::string profileLevel;
        std::int64_t averageBitRate = 2'000'000;  // bits per second
        std::vector<double> dataRateLimits;
        std::int64_t expectedFrameRate = 30;
        bool prioritizeSpeed = false;
        std::int64_t maxKeyFrameInterval = 0;     // 0: the encoder's default
        double maxKeyFrameIntervalDuration = 0;   // 0: no limit
        std::optional<std::int64_t> signalledLevel;
        std::optional<std::int64_t> maxFrameQP;  // the encoder's own ceiling when absent
        // Keep older frames to fall back on, hand out acknowledgement tokens and honour
        // reference refreshes (backends that support it).
        bool longTermReferences = false;

        // The properties a running encoder may change (in place or by reopening).
        bool sameLiveProperties(const Settings& o) const {
            return averageBitRate == o.averageBitRate && dataRateLimits == o.dataRateLimits &&
                   expectedFrameRate == o.expectedFrameRate && maxFrameQP == o.maxFrameQP &&
                   longTermReferences == o.longTermReferences;
        }
    };
    // One NAL unit of the encoder's output, without prefix or start code.
    struct Nal {
        int type = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Picture {
        std::vector<Nal> nals;
        bool key = false;
    };

    int width() const { return width_; }
    int height() const { return height_; }
    VideoCodecType codec() const { return codec_; }

    // Property keys this backend accepts beyond the common ones, and the profile-level values.
    virtual std::vector<std::string> profileLevels() const = 0;
    // Opens the encoder; a CompressionStatus on failure.
    virtual OSStatus open(const Settings& settings) = 0;
    // Changes the bit rate of an open encoder in place (the frame QP ceiling and long-term
    // references are equal in both, and so is the frame rate unless it is only a hint);
    // `reopenNeeded` when this library can only apply it by reopening.
    virtual OSStatus reconfigureRate(const Settings& settings) = 0;
    // Whether the encoder's rate control takes the frame rate only when it is opened, so that a
    // change of the expected frame rate needs a new encoder. False for an encoder that follows
    // the frames' own presentation times, for which the expected frame rate is only a hint.
    virtual bool frameRateNeedsReopen() const { return true; }
    static constexpr OSStatus reopenNeeded = 1;
    // The pixel format the encoder takes.
    virtual PixelFormat inputFormat() const = 0;
    // Encodes one picture; false when the encoder failed.
    virtual bool encode(const PixelBuffer& picture, std::int64_t pts, bool forceKey, Picture& out) = 0;
    virtual void close() = 0;
    // Whether a NAL unit type is a parameter set, and the order index it takes in the list.
    virtual std::optional<int> parameterSetIndex(int nalType) const = 0;
    // Whether the encoder can drop every reference from a presentation time on and predict
    // only from older frames it still holds (then EnableLTR is offered).
    virtual bool supportsLongTermReferences() const { return false; }
    // Stops the encoder from referencing frames presented at or after `pts`; false when it
    // cannot. The encoder makes a key frame itself when nothing older is left.
    virtual bool forgetReferencesFrom(std::int64_t /*pts*/) { return false; }
    // Adjusts a parameter set before it is published; returns it unchanged by default.
    virtual std::vector<std::uint8_t> patchParameterSet(std::vector<std::uint8_t> set, const Settings&) const {
        return set;
    }

    // The key-frame interval in frames the encoder itself keeps (0: none). An interval given
    // as a duration is kept by the session, from the frames' presentation times, so that it
    // holds whatever the frame rate.
    static int keyFrameIntervalFrames(const Settings& s);

public:
    // A change that only a new encoder can apply (its first picture is a key frame) is applied
    // at the next frame when it matters: a frame rate (where `frameRateCounts`) or bit rate that
    // moves by at least this fraction from the one the encoder runs at, a data-rate limit
    // likewise, or any change of the frame QP ceiling; and no sooner than `reopenHoldOffSeconds`
    // of stream time (presentation time) after the encoder was opened. Smaller changes wait
    // until they add up to one that matters.
    static constexpr double reopenThreshold = 0.15;
    static constexpr double reopenHoldOffSeconds = 3.0;
    static bool reopenMatters(const Settings& running, const Settings& wanted, bool frameRateCounts);

    // With long-term references on, every this many frames (and every key frame) a frame
    // carries an acknowledgement token; the encoder keeps twice as many frames to fall back on.
    static constexpr int referenceCandidateInterval = 8;
    static constexpr int referenceFramesKept = 2 * referenceCandidateInterval;

private:
    struct Job {
        std::shared_ptr<const PixelBuffer> frame;
        std::int64_t pts = 0;
        FrameEncodeOptions options;
        EncodeOutputHandler handler;
    };
    // Acknowledgement tokens of the frames the encoder may fall back on (worker thread only).
    // Tokens count up over the whole session; candidates hold only frames since the last key
    // frame of the open encoder.
    struct References {
        struct Candidate {
            std::int64_t token = 0;
            std::int64_t pts = 0;
        };
        std::int64_t lastToken = 0;
        std::deque<Candidate> candidates;
        std::optional<std::int64_t> acknowledgedPts;  // the newest acknowledged candidate
        int framesSinceCandidate = 0;

        void restart() {
            candidates.clear();
            acknowledgedPts.reset();
            framesSinceCandidate = 0;
        }
        void acknowledge(const std::vector<std::int64_t>& tokens);
        // A refresh: frames after the newest acknowledged one are no longer candidates.
        void refreshed();
        // A token for the frame just coded, when it is a candidate.
        std::optional<std::int64_t> coded(std::int64_t pts, bool key);
    };

    void run();
    void encodeJob(Job& job);
    // Worker thread: opens a new encoder with the wanted settings when a pending change is due
    // at the current frame.
    void applyPendingChange();
    // Worker thread: whether the current frame must be a key frame to keep an interval given
    // as a duration.
    bool keyFrameDue(const Settings& settings) const;
    // Whether at least `seconds` of stream time lie between `since` and the current frame; the
    // frame nearest the end of the span counts (one within half a frame interval of it).
    bool elapsed(std::int64_t sinceUs, double seconds) const;

    const int width_;
    const int height_;
    const VideoCodecType codec_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    Settings settings_;  // as asked
    Settings running_;   // what the open encoder runs with
    bool changePending_ = false;
    // Worker thread only. Stream time (microseconds) advances by each frame's presentation time
    // since the one before (the interval before that when the times do not increase, at most
    // a second); the encoder's opening and the last key frame are marked on it.
    struct StreamClock {
        std::int64_t nowUs = 0;
        std::int64_t frameUs = 0;  // the last interval
        std::optional<std::int64_t> lastPts;

        void advance(std::int64_t pts);
    };
    StreamClock clock_;
    std::optional<std::int64_t> openedAtUs_;
    std::optional<std::int64_t> lastKeyUs_;
    References references_;  // worker thread only
    bool opened_ = false;
    bool invalid_ = false;
    std::deque<Job> jobs_;
    std::vector<std::vector<std::uint8_t>> parameterSets_;
    std::thread worker_;

    std::mutex encoderMutex_;  // serialises encoder calls with rate changes
    PixelConverter converter_{4};  // worker thread only
};

}  // namespace morlane
