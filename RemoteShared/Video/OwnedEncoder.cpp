/*
 * Runs one compression session at a time on a serial queue. A frame passes the restart policy and
 * the in-flight gate, is brought to the session's size and format, and is submitted together with
 * its key-frame and reference options; the coded output comes back through the gateway to
 * completed(), which packs, tags and delivers it. Public calls go through onQueue(), so the
 * members need no lock of their own. A successful startEncode() must come before encode() or
 * setBitrate(), which report an error without a session. Each invalidate() renews the epoch, by
 * which late output of an ended session is recognised.
 */
#include "RemoteShared/Video/OwnedEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <api/video/encoded_image.h>

#include "Foundation/FrameTrace.hpp"

#include "RemoteShared/Video/ExactVideoTiming.hpp"
#include "RemoteShared/Video/H264AnnexB.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/HEVC444PixelTransfer.hpp"
#include "RemoteShared/Video/HEVC444Policy.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"

namespace morlane {

namespace {

// Upper bounds for the frame quantizer while the picture is still. They apply only where the
// normal ceiling is higher, as a lower quantizer means finer detail and more bits.
constexpr int kH264ClarityCeiling = 26;
constexpr int kHEVCClarityCeiling = 24;
// A key-frame request this soon after one answered by a long-term-reference refresh gets an
// independent key frame.
constexpr double kRefreshRepeatWindowSeconds = 1.0;

// The fixed part of the restart policy. startEncode() takes a new copy and adds the key-frame
// budget, the target and the baseline rate.
EncoderRestartPolicy freshPolicy() {
    EncoderRestartPolicy p;
    p.riseFactor = 2.0;
    p.minimumKbps = 5000;
    p.settleTime = 0.75;
    p.repeatInterval = 15.0;
    return p;
}

double uptimeSeconds() { return Clock::system().uptimeSeconds(); }

}  // namespace

OwnedEncoder::OwnedEncoder(std::shared_ptr<const OwnedVideoConfiguration> configuration,
                               std::weak_ptr<StreamCounters> counters, std::weak_ptr<HostFrameTimingLog> frameTiming,
                               std::shared_ptr<VideoFeedbackContext> videoFeedback,
                               std::shared_ptr<TextClarityContext> textClarity, Dependencies dependencies)
    : configuration_(std::move(configuration)),
      queue_(std::make_unique<SerialQueue>("morlane.video.encoder", SerialQueue::SyncMode::caller)),
      gateway_(std::make_shared<Gateway>()),
      counters_(std::move(counters)),
      frameTiming_(std::move(frameTiming)),
      videoFeedback_(std::move(videoFeedback)),
      textClarity_(std::move(textClarity)),
      deps_(std::move(dependencies)),
      factory_(deps_.factory ? *deps_.factory : CompressionSessionFactory::system()),
      epoch_(Uuid::random()),
      restart_(freshPolicy()) {
    // Output handlers find the queue through the gateway and not through the encoder, so they can
    // tell when the encoder has gone.
    gateway_->queue = queue_.get();
    // Every function left unset by the caller gets a default here, so later code calls them
    // without checking.
    if (!deps_.propertyCatalog) {
        deps_.propertyCatalog = [](CompressionSession& s) { return s.supportedProperties(); };
    }
    if (!deps_.setFrameQP) {
        deps_.setFrameQP = [](CompressionSession& s, int qp) {
            return s.setProperty(CompressionProperty::maxAllowedFrameQP, static_cast<std::int64_t>(qp));
        };
    }
    // The standard stream tuning: one frame in flight, quantizer ceiling 26, key frames only
    // on request.
    if (!deps_.inFlightLimit) deps_.inFlightLimit = [] { return std::optional<int>(1); };
    if (!deps_.maximumQPCeiling) deps_.maximumQPCeiling = [] { return 26; };
    if (!deps_.newestFrameWins) deps_.newestFrameWins = [] { return NewestFrameWinsSwitch::stored(); };
    if (!deps_.options) {
        deps_.options = [] {
            OwnedEncoderOptions o;
            o.periodicKeyFrames = false;
            return o;
        };
    }
    if (!deps_.clock) deps_.clock = HostTimingClock::nowMs;
    if (!deps_.uptime) deps_.uptime = uptimeSeconds;
    sessionOptions_ = OwnedEncoderOptions{};
}

OwnedEncoder::~OwnedEncoder() {
    // The order matters. The session ends on the queue first; then the queue pointer is cleared
    // under the gateway's lock, so a handler running now either posts its task before that or
    // finds null and gives up; last, the queue itself goes.
    queue_->sync([this] { invalidate(); });
    {
        std::lock_guard guard(gateway_->lock);
        gateway_->queue = nullptr;
    }
    // Runs whatever is still queued while every member is alive, then stops the worker.
    queue_.reset();
}

template <class F>
auto OwnedEncoder::onQueue(F&& body) -> decltype(body()) {
    // Work already on the queue runs directly, since waiting there for the queue would mean
    // waiting for itself. This also lets the image callback and the failure handler, which are
    // called on the queue, call public methods.
    if (queue_->isCurrent()) return body();
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        queue_->sync([&] { body(); });
    } else {
        // The optional carries the result out of the queued task, so the result type needs no
        // default constructor.
        std::optional<R> out;
        queue_->sync([&] { out.emplace(body()); });
        return std::move(*out);
    }
}

void OwnedEncoder::setCallback(RtcEncodedImageCallback callback) {
    onQueue([&] { callback_ = std::move(callback); });
}

void OwnedEncoder::setOnFatalFailure(std::function<void()> handler) {
    onQueue([&] { onFatalFailure_ = std::move(handler); });
}

OSStatus OwnedEncoder::lastStatus() {
    return onQueue([&] { return storedLastStatus_; });
}
std::optional<bool> OwnedEncoder::hardwareReported() {
    return onQueue([&] { return storedHardwareReported_; });
}
EncoderInFlightCounts OwnedEncoder::gateCounts() {
    return onQueue([&] { return gate_.counts; });
}
int OwnedEncoder::maximumQP() {
    return onQueue([&] { return maximumQP_; });
}
std::uint32_t OwnedEncoder::fps() {
    return onQueue([&] { return fps_; });
}
std::uint32_t OwnedEncoder::bitrate() {
    return onQueue([&] { return bitrate_; });
}
EncoderRestartPolicy OwnedEncoder::restartPolicy() {
    return onQueue([&] { return restart_; });
}
// The empty body is enough: the call takes its turn behind the work queued before it. From the
// queue itself it returns at once.
void OwnedEncoder::flush() {
    onQueue([] {});
}

std::string OwnedEncoder::implementationName() const {
    if (configuration_->fullColor444()) return "Morlane public VideoToolbox HEVC Main444";
    if (configuration_->codecType() == VideoCodecType::hevc) return "Morlane public VideoToolbox HEVC Main";
    return "Morlane public VideoToolbox H264";
}

// The request outlives dropped and refused frames. It is cleared by the next successful
// submission, or by invalidate() along with the session.
void OwnedEncoder::requireIndependentKeyFrame() {
    onQueue([&] { forceIDR_ = true; });
}

int OwnedEncoder::releaseEncoder() {
    onQueue([&] { invalidate(); });
    return kVideoCodecOk;
}

int OwnedEncoder::startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int) {
    return onQueue([&]() -> int {
        invalidate();
        const RtcVideoEncoderSettings& s = *settings;
        width_ = s.width;
        height_ = s.height;
        // A maximum frame rate of 0 becomes 1, and 240 becomes 120.
        fps_ = s.maxFramerate == 0 ? 1 : std::min<std::uint32_t>(s.maxFramerate, 120);
        bitrate_ = std::max<std::uint32_t>(1, std::min(s.startBitrate, configuration_->maximumKbps()));
        const int ceiling = deps_.maximumQPCeiling();
        // A qpMax of 0 means that no limit was given. With a ceiling of 26, a qpMax of 51 gives
        // 26, 20 gives 20 and 0 gives 26.
        maximumQP_ = std::max(1, std::min(ceiling, s.qpMax != 0 ? static_cast<int>(s.qpMax) : ceiling));
        if (!configuration_->fits(width_, height_, fps_)) return kVideoCodecError;
        // The gate limit and the options are read once per start, and sessions rebuilt later reuse
        // them. The newest-frame-wins switch, by contrast, is asked for each frame.
        gate_.limit = deps_.inFlightLimit();
        sessionOptions_ = deps_.options();
        restart_ = freshPolicy();
        restart_.keyFrameBudgetMs = 250;
        restart_.targetKbps = restart_.baselineKbps = bitrate_;
        return createSession() == 0 ? kVideoCodecOk : kVideoCodecError;
    });
}

OSStatus OwnedEncoder::createSession() {
    // Low latency asked for by the options is a wish: if creating such an HEVC session fails, a
    // second attempt goes without it and the refusal is kept for the options summary. When the
    // request comes from the configuration alone, there is no second attempt.
    const bool a = sessionOptions_.hevcLowLatency && isHEVC() && !configuration_->fullColor444();
    lowLatencyRefused_ = false;
    OSStatus status = createSession(a || configuration_->lowLatency());
    if (status != 0 && a) {
        lowLatencyRefused_ = true;
        status = createSession(false);
    }
    return status;
}

OSStatus OwnedEncoder::createSession(bool lowLatency) {
    // From here on a session may exist, so a failing step ends it before reporting. That way a
    // failed start leaves no half-configured session behind for encode() to use. The status is
    // stored last and is what lastStatus() returns.
    const auto fail = [&](OSStatus s) {
        invalidate();
        storedLastStatus_ = s;
        return s;
    };
    EncoderSpecification encoderSpecification;
    encoderSpecification.requireHardwareAcceleratedVideoEncoder = true;
    encoderSpecification.enableLowLatencyRateControl = lowLatency;
    SourceImageBufferAttributes attributes;
    if (configuration_->fullColor444()) attributes.pixelFormat = PixelFormat::yuv444BiPlanar;

    CompressionSessionCreation created =
        factory_.create(encoderSpecification, width_, height_, configuration_->codecType(), attributes);
    // Success without a session is turned into -1, because the callers look at the status alone.
    if (created.status != 0 || !created.session) {
        storedLastStatus_ = created.status != 0 ? created.status : -1;
        return storedLastStatus_;
    }
    session_ = std::move(created.session);
    if (videoFeedback_) videoFeedback_->beginEncoder();
    CompressionSession& session = *session_;

    std::string profile = configuration_->profileProperty();
    // Full colour takes the profile name from the session's own property catalogue. A missing
    // catalogue, a missing entry or no suitable value fails the start, as does a refused BT.709
    // tag, so the stream cannot quietly end up with another profile or other colours.
    if (configuration_->fullColor444()) {
        const auto catalog = session.supportedProperties();
        if (!catalog) return fail(CompressionStatus::propertyNotSupported);
        const auto entry = catalog->find(CompressionProperty::profileLevel);
        if (entry == catalog->end()) return fail(CompressionStatus::propertyNotSupported);
        const auto chosen = HEVC444Policy::catalogProfile(entry->second.supportedValues);
        if (!chosen) return fail(CompressionStatus::propertyNotSupported);
        profile = *chosen;
        for (const char* key : {CompressionProperty::colorPrimaries, CompressionProperty::transferFunction,
                                CompressionProperty::yCbCrMatrix}) {
            if (session.setProperty(key, std::string(PixelAttachment::itu709)) != 0) {
                return fail(CompressionStatus::propertyNotSupported);
            }
        }
    }
    // The session must accept all three. With reordering off, no frame waits for a later one, and
    // output follows the order of submission.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, PropertyValue>>{
             {CompressionProperty::realTime, sessionOptions_.realTime},
             {CompressionProperty::allowFrameReordering, false},
             {CompressionProperty::profileLevel, profile}}) {
        if (const OSStatus s = session.setProperty(key, value); s != 0) return fail(s);
    }
    if (const auto level = configuration_->signalledLevel()) {
        // The negotiated level, not the lowest one the encoder finds for the first settings:
        // the rate and frame rate may rise within it later. A session that chooses its own
        // level refuses the property and keeps within the profile property's level.
        const OSStatus s = session.setProperty(CompressionProperty::signalledLevel, *level);
        if (s != 0 && s != CompressionStatus::propertyNotSupported) return fail(s);
    }
    if (const OSStatus s = applyRate(session); s != 0) return fail(s);
    // A refused quantizer ceiling does not fail the start. It is only remembered, since text
    // clarity and the evidence both depend on it.
    storedMaximumQPApplied_ =
        session.setProperty(CompressionProperty::maxAllowedFrameQP, static_cast<std::int64_t>(maximumQP_)) == 0;
    if (sessionOptions_.prioritizeSpeed) {
        storedSpeedPriority_ = session.setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, true) == 0;
    } else {
        storedSpeedPriority_.reset();
    }
    if (sessionOptions_.periodicKeyFrames) {
        storedRequestedKeysOnly_.reset();
    } else if (session.setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t{1'000'000}) != 0) {
        storedRequestedKeysOnly_ = false;
    } else {
        storedRequestedKeysOnly_ = session.setProperty(CompressionProperty::maxKeyFrameIntervalDuration, 10.0) == 0;
    }
    const int clarityCeiling = isHEVC() ? kHEVCClarityCeiling : kH264ClarityCeiling;
    textClarityArmed_ = false;
    // Lowering the ceiling for still text needs room below the normal one. At a maximum of 26,
    // H.264 does not arm, because 26 is not above 26, while HEVC does, with 26 above 24. An
    // earlier rejection keeps the feature off in later sessions too.
    if (textClarity_ && textClarity_->enabled() && !textClarityRejected_ && storedMaximumQPApplied_ &&
        maximumQP_ > clarityCeiling) {
        const auto catalog = deps_.propertyCatalog(session);
        textClarityArmed_ = catalog && catalog->contains(CompressionProperty::maxAllowedFrameQP);
    }
    textClarityApplied_ = false;
    // Long-term references the viewer can use already are asked for before the first frame:
    // switching them on in a running session costs a new encoder and a key frame.
    if (ltrPermitted()) {
        // The generation is kept even when the session refuses the property. encodeOnQueue() then
        // sees that the question has been asked and does not repeat it for each frame.
        ltrGeneration_ = videoFeedback_->generation();
        ltrApplied_ = session.setProperty(CompressionProperty::enableLTR, true) == 0;
    }
    if (const OSStatus s = session.prepareToEncodeFrames(); s != 0) return fail(s);

    std::optional<PropertyValue> value;
    const OSStatus r = session.copyProperty(CompressionProperty::usingHardwareAcceleratedVideoEncoder, value);
    // The report has three states: true, false, or unset when the property is unsupported or not a
    // Boolean. Other errors from the query fail the start.
    storedHardwareReported_.reset();
    if (r == 0 && value && std::holds_alternative<bool>(*value)) storedHardwareReported_ = std::get<bool>(*value);
    // A software session is accepted: on this platform the software backends run the owned
    // path too, and the evidence says which one is in use.
    if (r != 0 && r != CompressionStatus::propertyNotSupported) return fail(r);

    storedLowLatencyApplied_ = lowLatency;
    storedLastStatus_ = 0;
    // Written only now because it reads the flags set above; an earlier failure leaves the
    // counters without evidence.
    recordEvidence();
    const double startedMs = HostTimingClock::nowMs();
    count([&](StreamCounters::State& st) { st.encoderSessionStartedMs = startedMs; });
    return 0;
}

OSStatus OwnedEncoder::applyRate(CompressionSession& session) {
    if (const OSStatus s =
            session.setProperty(CompressionProperty::averageBitRate, static_cast<std::int64_t>(bitrate_) * 1000);
        s != 0) {
        return s;
    }
    // The rate is in kbit/s, and 125 turns it into bytes per second. For 8000 that makes b
    // 1,000,000, so the limits are 2,000,000 bytes in one second and 5,000,000 in five: a short
    // burst may reach twice the average, but the longer window holds it to the average.
    const double b = bitrate_ * 125.0;
    if (const OSStatus s = session.setProperty(CompressionProperty::dataRateLimits, std::vector<double>{2 * b, 1.0, 5 * b, 5.0});
        s != 0) {
        return s;
    }
    // The option can raise the expected rate above the real one, never below it: a minimum of 60
    // with fps_ at 30 announces 60.
    return session.setProperty(CompressionProperty::expectedFrameRate,
                               static_cast<std::int64_t>(std::max<std::int64_t>(sessionOptions_.minimumExpectedFPS, fps_)));
}

int OwnedEncoder::setBitrate(std::uint32_t kbps, std::uint32_t framerate) {
    return onQueue([&]() -> int {
        bitrate_ = std::max<std::uint32_t>(1, std::min(kbps, configuration_->maximumKbps()));
        // Looks downwards from 120 for the highest frame rate the configuration accepts at the
        // current size. If nothing from 120 to 2 fits, 1 remains.
        std::uint32_t n = 1;
        for (std::uint32_t f = 120; f >= 2; --f) {
            if (configuration_->fits(width_, height_, f)) {
                n = f;
                break;
            }
        }
        // A frame rate of 0 keeps the present one. Otherwise, with n at 60, a request for 90 gives
        // 60 and one for 30 gives 30.
        if (framerate != 0) fps_ = std::max<std::uint32_t>(1, std::min({n, framerate, std::uint32_t{120}}));
        restart_.targetKbps = bitrate_;
        // The baseline can only fall here, while the target follows every change. Starting at
        // 10000, a drop to 4000 and a rise to 12000 leave a target of 12000 over a baseline of
        // 4000, which is the rise the restart policy gets to see.
        restart_.baselineKbps = std::min<double>(restart_.baselineKbps, bitrate_);
        count([](StreamCounters::State& st) { ++st.rateUpdates; });
        if (!session_) return kVideoCodecError;
        storedLastStatus_ = applyRate(*session_);
        return storedLastStatus_ == 0 ? kVideoCodecOk : kVideoCodecError;
    });
}

bool OwnedEncoder::updateTextClarity(CompressionSession& session, bool still) {
    // The property is set only when the wanted state changes, not for each frame.
    if (!textClarityArmed_ || still == textClarityApplied_) return true;
    const int ceiling = isHEVC() ? kHEVCClarityCeiling : kH264ClarityCeiling;
    const int q = still ? std::min(maximumQP_, ceiling) : maximumQP_;
    const OSStatus status = deps_.setFrameQP(session, q);
    if (status == 0) {
        textClarityApplied_ = still;
        recordEvidence();
        return true;
    }
    // What a refusal means depends on the direction. If the lower ceiling could not be set, the
    // session goes on with its normal one and the feature is merely disarmed. If it could not be
    // lifted, the session is stuck with it, so false tells the caller to rebuild, and the
    // rejection flag stops the next session from arming.
    const bool engaged = textClarityApplied_;
    textClarityArmed_ = false;
    textClarityApplied_ = false;
    if (engaged) {
        textClarityRejected_ = true;
        return false;
    }
    recordEvidence();
    return true;
}

std::optional<std::string> OwnedEncoder::optionsSummary() const {
    std::vector<std::string> parts;
    // A part appears only for something that was tried. An unset value adds nothing, and with no
    // parts at all the result is nullopt, not an empty string.
    if (lowLatencyRefused_) parts.emplace_back("HEVC low-latency refused");
    if (storedSpeedPriority_) parts.emplace_back(*storedSpeedPriority_ ? "speed priority" : "speed priority rejected");
    if (storedRequestedKeysOnly_) {
        parts.emplace_back(*storedRequestedKeysOnly_ ? "requested keys only" : "key interval rejected");
    }
    if (parts.empty()) return std::nullopt;
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00B7 " + parts[i];
    return out;
}

void OwnedEncoder::recordEvidence() {
    if (counters_.expired()) return;
    VideoEncoderEvidence e;
    e.path = VideoEncoderEvidence::Path::ownedVideoToolbox;
    // The bound is reported only if the session accepted it. In the hardware line further down, an
    // unset report compares unequal to false and so counts as required.
    if (storedMaximumQPApplied_) e.maximumQPBound = maximumQP_;
    e.lowLatencyRequested = storedLowLatencyApplied_;
    // Hardware is asked for; a session that reports software did not require it.
    e.hardwareRequired = storedHardwareReported_ != false;
    e.hardwareReported = storedHardwareReported_;
    if (textClarityArmed_) e.textClarityActive = textClarityApplied_;
    e.options = optionsSummary();
    count([&](StreamCounters::State& st) { st.encoderEvidence = e; });
}

void OwnedEncoder::invalidate() {
    // The new epoch makes completed() ignore output still on its way from the old session, whose
    // pending entries are dropped here as well. Size, rates, options, the restart policy, the text
    // clarity rejection and the last status are kept, so createSession() can follow directly.
    // Without a session the call merely resets the flags.
    epoch_ = Uuid::random();
    gate_.pending.clear();
    gate_.discarded.clear();
    ltrApplied_ = false;
    ltrGeneration_.reset();
    lastRequestRefreshAt_.reset();
    forceIDR_ = false;
    count([](StreamCounters::State& st) { st.encoderEvidence.reset(); });
    if (session_) {
        session_->invalidate();
        session_.reset();
    }
    storedMaximumQPApplied_ = false;
    storedLowLatencyApplied_ = false;
    textClarityArmed_ = false;
    textClarityApplied_ = false;
    storedHardwareReported_.reset();
    storedSpeedPriority_.reset();
    storedRequestedKeysOnly_.reset();
}

int OwnedEncoder::encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) {
    return onQueue([&] { return encodeOnQueue(frame, frameTypes); });
}

int OwnedEncoder::rebuildAndResubmit(const webrtc::VideoFrame& frame) {
    // The frame goes through encodeOnQueue() again from the top, now as a key frame. Callers must
    // do this before they enter the frame in gate_.pending, so that no entry is left from the
    // first pass.
    invalidate();
    if (createSession() != 0) return kVideoCodecError;
    return encodeOnQueue(frame, {webrtc::VideoFrameType::kVideoFrameKey});
}

std::shared_ptr<const PixelBuffer> OwnedEncoder::adaptedPixels(const webrtc::VideoFrame& frame,
                                                                 std::shared_ptr<const PixelBuffer>& source) {
    const auto buffer = frame.video_frame_buffer();
    if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
    const auto* native = static_cast<const NativePixelFrameBuffer*>(buffer.get());
    // The captured picture is handed out separately, even when a scaled copy is returned, because
    // the timing records are looked up by its address.
    source = native->pixels();
    if (!source) return nullptr;
    if (configuration_->fullColor444()) {
        if (source->format() != PixelFormat::bgra) return nullptr;
        if (native->isUnchanged() && source->width() == width_ && source->height() == height_) return source;
    } else {
        // A picture that already has the session's size passes without a copy and whatever its
        // format. The format check below concerns only pictures that must be cropped or scaled.
        if (native->isUnchanged() && source->width() == width_ && source->height() == height_) return source;
        if (source->format() != PixelFormat::bgra && source->format() != PixelFormat::nv12) return nullptr;
    }
    const auto rect = PixelConverter::planes(*source, native->cropX(), native->cropY(), native->cropWidth(),
                                             native->cropHeight());
    // A BGRA picture is scaled in the session's own format when nothing else reads it: a BGRA
    // shrink takes libswscale's generic path (about 25 ms from 1920x1080 to 1280x720), and the
    // session would convert the result once more. A text refinement inspects the BGRA picture.
    PixelFormat format = source->format();
    const auto sessionFormat = session_->encodingPixelFormat();
    if (!configuration_->fullColor444() && format == PixelFormat::bgra && sessionFormat &&
        (*sessionFormat == PixelFormat::nv12 || *sessionFormat == PixelFormat::i420) &&
        !(videoFeedback_ && videoFeedback_->permitsRefinementInspection())) {
        format = *sessionFormat;
    }
    auto out = PixelBuffer::make(width_, height_, format);
    if (!rect || !out) return nullptr;
    const auto target = PixelConverter::planes(*out);
    if (!target || !converter_.convert(*rect, *target)) return nullptr;
    // The copy keeps the colour tags of its source. After a change from BGRA to a YCbCr format the
    // matrix tag is overwritten, so that an inherited one does not describe the converted data.
    out->attachments = source->attachments;
    if (format != source->format()) out->attachments[PixelAttachment::yCbCrMatrix] = PixelAttachment::itu709;
    return out;
}

int OwnedEncoder::encodeOnQueue(const webrtc::VideoFrame& frame,
                                  const std::vector<webrtc::VideoFrameType>& frameTypes) {
    if (!session_) return kVideoCodecError;
    // The restart is checked before the gate, because a rebuild empties the pending list and the
    // frame should be judged against the new session.
    if (restart_.shouldRestart(deps_.uptime())) {
        invalidate();
        if (createSession() != 0) return kVideoCodecError;
    }
    const bool key = forceIDR_ || requestsKeyFrame(frameTypes);
    const auto decision = gate_.admit(key, deps_.newestFrameWins(), deps_.clock());
    // A frame held back by the gate is counted but reported as success, so the caller does not
    // take a busy encoder for a broken one.
    if (!decision.admitted) {
        count([](StreamCounters::State& st) { ++st.encoderDropped; });
        return kVideoCodecOk;
    }
    if (decision.superseded > 0) count([&](StreamCounters::State& st) { st.gateSuperseded += decision.superseded; });
    // After entries have been retired, the next submission becomes an independent key frame, which
    // needs none of the earlier output.
    if (decision.retired > 0) {
        count([&](StreamCounters::State& st) { st.gateRetired += decision.retired; });
        forceIDR_ = true;
    }

    if (!session_) return kVideoCodecError;
    std::shared_ptr<const PixelBuffer> source;
    const auto pixels = adaptedPixels(frame, source);
    if (!pixels) return kVideoCodecError;
    // Ids keep growing across sessions, so a late completion cannot match a newer frame. At the
    // end of the range encoding stops with an error instead of reusing ids.
    if (nextID_ == std::numeric_limits<std::uint64_t>::max()) return kVideoCodecError;
    const std::uint64_t id = ++nextID_;

    std::optional<VideoFrameTag> tag;
    // This first call has neither token nor tag and obtains the tag. completed() makes the second
    // one, with the tag and the reference token of the coded frame.
    if (videoFeedback_) tag = videoFeedback_->encoded(std::nullopt, std::nullopt, deps_.uptime());

    // Long-term references belong to one feedback generation. The first generation seen switches
    // them on in the running session. A different generation, or the loss of the conditions while
    // they are on, calls for a new session, since references held by the old one no longer fit.
    const bool ltrConditions = ltrPermitted() && tag;
    if (ltrConditions) {
        if (!ltrGeneration_) {
            ltrGeneration_ = tag->generation;
            ltrApplied_ = session_->setProperty(CompressionProperty::enableLTR, true) == 0;
        } else if (*ltrGeneration_ != tag->generation) {
            return rebuildAndResubmit(frame);
        }
    } else if (ltrApplied_) {
        return rebuildAndResubmit(frame);
    }

    if (tag && videoFeedback_) tag = videoFeedback_->prepareRefinement(*pixels, *tag, deps_.uptime());

    std::shared_ptr<const PixelBuffer> sessionPixels = pixels;
    // The 4:4:4 copy is for the session alone; the refinement above has already looked at the BGRA
    // picture. A picture that fails the sdr() check is refused, as this session is tagged BT.709.
    if (configuration_->fullColor444()) {
        if (pixels->format() != PixelFormat::bgra || !HEVC444PixelTransfer::sdr(*pixels)) return kVideoCodecError;
        sessionPixels = converter_.transfer(*pixels, pixels->width(), pixels->height(), PixelFormat::yuv444BiPlanar);
        if (!sessionPixels) return kVideoCodecError;
    }

    FrameEncodeOptions options;
    // A forced independent key frame comes first and is never weakened to a refresh.
    if (forceIDR_) {
        options.forceKeyFrame = true;
    } else if (requestsKeyFrame(frameTypes)) {
        // A receiver that asks again soon after a refresh could not use it (a media engine
        // that lost packets waits for an independent key frame): the repeat gets one.
        const double now = deps_.uptime();
        // A request at uptime 100.0 is answered by a refresh and a repeat at 100.6 by a key frame.
        // A repeat at 101.0 is no longer inside the window and gets a refresh again.
        const bool repeated = lastRequestRefreshAt_ && now - *lastRequestRefreshAt_ < kRefreshRepeatWindowSeconds;
        if (ltrApplied_ && !repeated) {
            options.forceLTRRefresh = true;
            lastRequestRefreshAt_ = now;
        } else {
            options.forceKeyFrame = true;
        }
    }
    // The acknowledged tokens tell the session which references the viewer holds, so a refresh can
    // build on one of them.
    if (videoFeedback_ && ltrApplied_) {
        auto taken = videoFeedback_->takeOptions();
        if (!taken.tokens.empty()) options.acknowledgedLTRTokens = std::move(taken.tokens);
        if (taken.refresh && !forceIDR_) options.forceLTRRefresh = true;
    }

    bool still = false;
    // Key frames and refreshes go out with the normal quantizer ceiling. Here still remains false
    // for them, so a lower ceiling in force is lifted before they are submitted.
    if (textClarity_ && textClarity_->enabled() && !options.forceKeyFrame && !options.forceLTRRefresh) {
        still = textClarity_->isStill();
    }
    if (!updateTextClarity(*session_, still)) return rebuildAndResubmit(frame);

    const double now = HostTimingClock::nowMs();
    if (tag) {
        tag->timing = videoFeedback_ ? videoFeedback_->submittedTiming(source.get(), now) : std::nullopt;
    }
    // Keeps what completed() needs to describe the image, including the size and rotation at
    // submission, as the frame itself is not available there. The capture time goes from
    // microseconds to milliseconds.
    Pending entry{epoch_, tag, frame.timestamp(), frame.timestamp_us() / 1000, frame.rotation(), now, width_, height_};
    const std::int64_t captureMs = entry.captureMs;
    // Entered before submission, so the output finds its entry whenever it arrives. A refused
    // submission takes it out again below.
    gate_.pending[id] = {deps_.clock(), std::move(entry)};
    gate_.counts.submitted += 1;
    if (auto timing = frameTiming_.lock()) timing->submitted(source.get(), captureMs);
    if (FrameTrace::enabled())
        FrameTrace::recordRtp(FrameTrace::Stage::submitted, frame.timestamp_us(), frame.timestamp(), FrameTrace::nowUs());

    // At 60 frames per second this gives 16666 microseconds. The lower bound of 1 rules out a
    // division by zero.
    const std::int64_t durationUs = 1'000'000 / std::max<std::uint32_t>(1, fps_);
    const Uuid epoch = epoch_;
    // The handler may run after the encoder has gone, so it holds the gateway weakly and uses the
    // plain self pointer only inside a queued task. Holding the gateway's lock while posting keeps
    // the destructor from removing the queue in between, and tasks already posted run before the
    // members are destroyed.
    std::weak_ptr<Gateway> gateway = gateway_;
    OwnedEncoder* self = this;
    const OSStatus status = session_->encodeFrame(
        sessionPixels, frame.timestamp_us(), durationUs, options,
        [gateway, self, id, epoch, rtp = frame.timestamp()](OSStatus s, std::uint32_t flags, std::optional<CodedSample> sample) {
            const double encodedAtMs = HostTimingClock::nowMs();
            if (FrameTrace::enabled()) FrameTrace::recordRtp(FrameTrace::Stage::coded, 0, rtp, FrameTrace::nowUs());
            auto g = gateway.lock();
            if (!g) return;
            std::lock_guard guard(g->lock);
            if (g->queue == nullptr) return;
            g->queue->post([self, id, epoch, s, flags, sample = std::move(sample), encodedAtMs]() mutable {
                self->completed(id, epoch, s, flags, std::move(sample), encodedAtMs);
            });
        });
    // A refused frame leaves the gate as if it had not been submitted, and forceIDR_ stays set, so
    // the next frame still carries the key-frame request.
    if (status != 0) {
        if (gate_.pending.erase(id) > 0) gate_.counts.submitted -= 1;
        count([](StreamCounters::State& st) { ++st.encoderDropped; });
    } else {
        count([](StreamCounters::State& st) { ++st.gateSubmitted; });
        forceIDR_ = false;
    }
    storedLastStatus_ = status;
    return status == 0 ? kVideoCodecOk : kVideoCodecError;
}

bool OwnedEncoder::ltrPermitted() const {
    // Asked anew for each frame, because the feedback's permission can change during a session;
    // the codec and the latency mode are fixed by the configuration.
    return configuration_->codecType() == VideoCodecType::h264 && configuration_->lowLatency() && videoFeedback_ &&
           videoFeedback_->permitsLTR();
}

void OwnedEncoder::fatal(OSStatus status) {
    // The status is stored and the handler called only after the session has ended, so the handler
    // may start the encoder again. Callers must return straight afterwards, as the state they were
    // working on may have been replaced.
    invalidate();
    storedLastStatus_ = status;
    if (onFatalFailure_) onFatalFailure_();
}

void OwnedEncoder::completed(std::uint64_t id, const Uuid& epoch, OSStatus status, std::uint32_t flags,
                               std::optional<CodedSample> sample, double encodedAtMs) {
    // Output of an ended session leaves before it can touch the gate or the counters.
    if (epoch != epoch_) return;
    auto entry = gate_.complete(id);
    if (!entry || entry->epoch != epoch) return;
    // A frame the session dropped with status 0 is only counted, and encoding goes on. An error
    // status ends the session.
    if (status != 0 || (flags & kEncodeInfoFrameDropped) != 0 || !sample) {
        count([](StreamCounters::State& st) { ++st.encoderSilentDrops; });
        if (status != 0) fatal(status);
        return;
    }
    auto data = H264AnnexB::annexB(*sample, *configuration_);
    // Later delta frames could refer to a frame the receiver never got, so output that cannot be
    // repacked ends the session too.
    if (!data) {
        count([](StreamCounters::State& st) { ++st.encoderSilentDrops; });
        fatal(CompressionStatus::parameter);
        return;
    }
    // The marker is optional: unset counts as a key frame, just as false does.
    const bool key = sample->notSync != true;
    // The receiver gets an independent key frame: its next request starts afresh.
    if (key) lastRequestRefreshAt_.reset();
    const double finishMs = HostTimingClock::nowMs();
    if (entry->videoTag) {
        VideoFrameTag& tag = *entry->videoTag;
        if (tag.timing) {
            // The record's last stage: the coded frame is complete now.
            tag.timing->encodedMs = finishMs;
            try {
                tag.timing->validate();
            } catch (const std::exception&) {
                // A timing record that fails validation is left out, and the frame is still
                // delivered.
                tag.timing.reset();
            }
        }
        const std::optional<std::int64_t> token = ltrApplied_ ? sample->ltrToken : std::nullopt;
        if (videoFeedback_) {
            if (const auto final = videoFeedback_->encoded(token, tag, deps_.uptime())) {
                // If the marker cannot be added, data keeps its earlier content and the frame goes
                // out without it.
                if (auto tagged = H26xVideoMarker::append(*final, *data, isHEVC())) data = std::move(tagged);
            }
        }
    }
    const auto bytes = static_cast<std::int64_t>(data->size());
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data->data(), data->size()));
    image._encodedWidth = static_cast<std::uint32_t>(entry->width);
    image._encodedHeight = static_cast<std::uint32_t>(entry->height);
    image.SetTimestamp(entry->timestamp);
    image.capture_time_ms_ = entry->captureMs;
    image.SetEncodeTime(static_cast<std::int64_t>(entry->submittedMs), static_cast<std::int64_t>(finishMs));
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.rotation_ = entry->rotation;
    image.content_type_ = webrtc::VideoContentType::SCREENSHARE;
    const webrtc::CodecSpecificInfo info = configuration_->codecSpecificInfo();
    if (key) restart_.lastKeyFrameBytes = bytes;
    gate_.counts.accepted += 1;
    if (auto counters = counters_.lock()) {
        counters->withLock([](StreamCounters::State& st) { ++st.gateOutputs; });
        // The entry of this frame has already been taken out, so one is added back: two still
        // pending means three were in flight.
        const auto inFlight = static_cast<std::int64_t>(gate_.pending.size()) + 1;
        counters->withLock([&](StreamCounters::State& st) {
            // The first latency runs to the finished data, including the wait for the queue and
            // the repacking; the second stops when the session called the handler. Submitted at
            // 100 ms, handed over at 108 and finished at 110, a frame records 10 and 8.
            st.encodeLatency.record(std::max(0.0, finishMs - entry->submittedMs));
            st.encodeVTLatency.record(std::max(0.0, encodedAtMs - entry->submittedMs));
            st.encodeBytes.record(static_cast<double>(bytes));
            st.snapshot.encodedBytes += bytes;
            st.encodeInFlightMax = std::max(st.encodeInFlightMax, inFlight);
            if (key) st.keyFrameBytesMax = std::max(st.keyFrameBytesMax, bytes);
        });
    }
    if (auto timing = frameTiming_.lock()) timing->encoded(entry->captureMs, entry->timestamp, bytes, finishMs);
    if (FrameTrace::enabled()) FrameTrace::recordRtp(FrameTrace::Stage::encoded, 0, entry->timestamp, FrameTrace::nowUs());
    // Only images the callback accepts count towards the total, which stops at its limit.
    if (callback_ && callback_(image, info)) {
        count([](StreamCounters::State& st) {
            st.encodedFramesTotal = std::min(st.encodedFramesTotal + 1, StreamCounters::kTotalLimit);
        });
    }
}

}  // namespace morlane
