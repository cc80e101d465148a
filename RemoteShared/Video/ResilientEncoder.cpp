/*
 * Runs an owned video encoder and, where one was supplied, switches to a fallback encoder when the
 * owned one fails to start or to encode. Without a fallback, such a failure is reported once
 * through the failure handler. Calls that use the active encoder run on one serial queue, which
 * also guards the settings needed to start the fallback later. Encoded images go through a shared
 * delivery object tagged with the epoch of their start, and starting or falling back is refused
 * once that epoch is no longer current.
 */
#include "RemoteShared/Video/ResilientEncoder.hpp"

#include <algorithm>

#include "RemoteShared/Video/DesktopH264Encoder.hpp"

namespace morlane {

namespace {

// Failure reports run here, away from the encoder's and WebRTC's threads.
SerialQueue& utilityQueue() {
    // Allocated once and not freed, so the queue still exists for a report made while static
    // objects are being destroyed at exit.
    static SerialQueue* queue = new SerialQueue("morlane.video.encoder-failure");
    return *queue;
}

}  // namespace

// The first caller takes the handler and later ones return at once, whichever path they come from.
// The handler is posted after the lock is released, so it cannot block the reporting thread. A
// null handler makes this a no-op.
void ResilientEncoder::Failure::report() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock);
        if (reported) return;
        reported = true;
        handler = onFailure;
    }
    if (handler) utilityQueue().post(std::move(handler));
}

// The null failure handler means that nothing is reported for H.264; errors that the fallback
// cannot absorb go back to the caller as return codes.
std::unique_ptr<ResilientEncoder> ResilientEncoder::makeH264(const OwnedEncoderConfiguration& configuration,
                                                                 const cricket::VideoCodec& codec,
                                                                 std::shared_ptr<StreamCounters> counters,
                                                                 std::shared_ptr<HostFrameTimingLog> frameTiming,
                                                                 std::shared_ptr<VideoFeedbackContext> videoFeedback,
                                                                 std::shared_ptr<TextClarityContext> textClarity,
                                                                 OwnedEncoderDependencies deps) {
    auto owned = std::make_unique<OwnedEncoder>(std::make_shared<OwnedEncoderConfiguration>(configuration), counters,
                                                  frameTiming, std::move(videoFeedback), std::move(textClarity),
                                                  std::move(deps));
    auto fallback = DesktopH264Encoder::make(codec, counters, frameTiming,
                                             [] { return DesktopEncoderTuning{5000, 250.0, 1}; });
    return std::make_unique<ResilientEncoder>(std::move(owned), std::move(fallback), configuration.maximumKbps(),
                                                counters, nullptr);
}

std::unique_ptr<ResilientEncoder> ResilientEncoder::makeHEVC(const OwnedHEVCConfiguration& configuration,
                                                                 std::shared_ptr<StreamCounters> counters,
                                                                 std::shared_ptr<HostFrameTimingLog> frameTiming,
                                                                 std::function<void()> onFailure,
                                                                 std::shared_ptr<VideoFeedbackContext> videoFeedback,
                                                                 std::shared_ptr<TextClarityContext> textClarity,
                                                                 OwnedEncoderDependencies deps) {
    auto owned = std::make_unique<OwnedEncoder>(std::make_shared<OwnedHEVCConfiguration>(configuration), counters,
                                                  frameTiming, std::move(videoFeedback), std::move(textClarity),
                                                  std::move(deps));
    // Taken before the move below. It stays valid because the new object owns the encoder it
    // points to.
    OwnedEncoder* raw = owned.get();
    return std::make_unique<ResilientEncoder>(std::move(owned), nullptr, configuration.maximumKbps(), counters,
                                                std::move(onFailure), raw);
}

// ownedEncoder_ is null when the first encoder is of another type, and encode then skips the
// request for an independent key frame. ownedFatal, when given, must point to the encoder held in
// owned.
ResilientEncoder::ResilientEncoder(std::unique_ptr<RtcVideoEncoder> owned, std::unique_ptr<RtcVideoEncoder> fallback,
                                       std::uint32_t maximumKbps, std::weak_ptr<StreamCounters> counters,
                                       std::function<void()> onFailure, OwnedEncoder* ownedFatal)
    : owned_(std::move(owned)),
      fallback_(std::move(fallback)),
      ownedEncoder_(dynamic_cast<OwnedEncoder*>(owned_.get())),
      maximumKbps_(maximumKbps),
      delivery_(VideoEncoderCallbackDelivery::make(std::move(counters))),
      failure_(std::make_shared<Failure>()) {
    failure_->onFailure = std::move(onFailure);
    if (ownedFatal != nullptr) {
        // The encoder's handler holds the failure state weakly, so it neither extends its life nor
        // touches it after it is gone.
        std::weak_ptr<Failure> weak = failure_;
        ownedFatal->setOnFatalFailure([weak] {
            if (auto f = weak.lock()) f->report();
        });
    }
}

ResilientEncoder::~ResilientEncoder() {
    // Delivery is closed before the failure handler is removed and the encoders are destroyed.
    delivery_->invalidate();
    if (ownedEncoder_ != nullptr) ownedEncoder_->setOnFatalFailure(nullptr);
}

template <class F>
auto ResilientEncoder::onQueue(F&& body) const -> decltype(body()) {
    // Lets code already on the queue call these methods again; waiting for its own queue would
    // deadlock.
    if (queue_.isCurrent()) return body();
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        queue_.sync([&] { body(); });
    } else {
        std::optional<R> out;
        queue_.sync([&] { out.emplace(body()); });
        return std::move(*out);
    }
}

// The callback shares ownership of the delivery object and does not capture this encoder, so an
// image emitted late has a valid target. Its epoch marks which start it belongs to.
RtcEncodedImageCallback ResilientEncoder::boundTo(const Uuid& epoch) const {
    std::shared_ptr<VideoEncoderCallbackDelivery> delivery = delivery_;
    return [delivery, epoch](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info) {
        delivery->enqueue(image, info, epoch);
        return false;
    };
}

bool ResilientEncoder::deliveryCurrent(const Uuid& epoch) const {
    return !delivery_->closed() && delivery_->epoch() == epoch;
}

void ResilientEncoder::setCallback(RtcEncodedImageCallback callback) { delivery_->setCallback(std::move(callback)); }

int ResilientEncoder::startEncode(std::shared_ptr<RtcVideoEncoderSettings> given, int numberOfCores) {
    // The epoch is taken before waiting for the queue. If delivery has been closed or moved to
    // another epoch by the time the body runs, for example by releaseEncoder on another thread,
    // the start is abandoned.
    const Uuid epoch = delivery_->activate();
    return onQueue([&]() -> int {
        if (!deliveryCurrent(epoch)) return kVideoCodecError;
        if (active_ != nullptr) active_->releaseEncoder();
        active_ = nullptr;
        // A private copy, since setBitrate changes these settings later and the caller's object
        // must stay as given.
        auto copy = std::make_shared<RtcVideoEncoderSettings>(*given);
        // Keeps the start rate between 1 and the codec's ceiling, and the minimum no higher than
        // the start. With a ceiling of 8000, a start of 0, maximum of 20000 and minimum of 300
        // become 1, 8000 and 1.
        copy->startBitrate = std::min(std::max<std::uint32_t>(given->startBitrate, 1), maximumKbps_);
        copy->maxBitrate = std::min(given->maxBitrate, maximumKbps_);
        copy->minBitrate = std::min(given->minBitrate, copy->startBitrate);
        settings_ = copy;
        cores_ = numberOfCores;
        deliveryEpoch_ = epoch;

        owned_->setCallback(boundTo(epoch));
        if (owned_->startEncode(copy, numberOfCores) == kVideoCodecOk) {
            active_ = owned_.get();
            usingOwned_ = true;
            return kVideoCodecOk;
        }
        // The owned encoder is released even though its start failed, before the fallback is
        // started.
        owned_->releaseEncoder();
        if (!fallback_) {
            failure_->report();
            return kVideoCodecError;
        }
        fallback_->setCallback(boundTo(epoch));
        const int r = fallback_->startEncode(copy, numberOfCores);
        // If the fallback fails as well, active_ stays null and its error code is returned.
        if (r == kVideoCodecOk) {
            active_ = fallback_.get();
            usingOwned_ = false;
        }
        return r;
    });
}

// Encodes with the active encoder; if the owned one fails, the same frame is given to the fallback
// within this call, so the switch need not lose it.
int ResilientEncoder::encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) {
    return onQueue([&]() -> int {
        std::vector<webrtc::VideoFrameType> types = frameTypes;
        if (delivery_->requiresRecovery()) {
            if (active_ != nullptr && active_ == ownedEncoder_) ownedEncoder_->requireIndependentKeyFrame();
            // While delivery asks for recovery, the caller's frame types are overridden by a
            // single key frame request.
            types = {webrtc::VideoFrameType::kVideoFrameKey};
        }
        const int r = active_ != nullptr ? active_->encode(frame, types) : kVideoCodecError;
        if (r == kVideoCodecOk) return r;
        // Switching applies when the owned encoder failed and its start is still current. After a
        // release the settings and epoch are gone, so a late encode cannot bring up the fallback.
        if (!usingOwned_ || !settings_ || !deliveryEpoch_ || !deliveryCurrent(*deliveryEpoch_)) return r;

        owned_->releaseEncoder();
        if (!fallback_) {
            active_ = nullptr;
            failure_->report();
            return kVideoCodecError;
        }
        fallback_->setCallback(boundTo(*deliveryEpoch_));
        // Uses the stored settings, which include the latest rates from setBitrate rather than
        // those of the original start.
        if (fallback_->startEncode(settings_, cores_) != kVideoCodecOk) {
            active_ = nullptr;
            return kVideoCodecError;
        }
        active_ = fallback_.get();
        usingOwned_ = false;
        // The new encoder has none of the owned encoder's reference pictures, so its stream has to
        // begin with a key frame.
        return fallback_->encode(frame, {webrtc::VideoFrameType::kVideoFrameKey});
    });
}

int ResilientEncoder::setBitrate(std::uint32_t kbps, std::uint32_t framerate) {
    return onQueue([&]() -> int {
        // With a ceiling of 8000, a request for 9000 becomes 8000 and a request for 0 becomes 1.
        const std::uint32_t b = std::max<std::uint32_t>(std::min(kbps, maximumKbps_), 1);
        // Remembered for a later fallback start. A frame rate of 0 leaves the stored one
        // unchanged.
        if (settings_) {
            settings_->startBitrate = b;
            if (framerate != 0) settings_->maxFramerate = framerate;
        }
        const int r = active_ != nullptr ? active_->setBitrate(b, framerate) : kVideoCodecError;
        if (r == kVideoCodecOk) return r;
        // With a fallback present the error is just returned: changing encoders is left to encode,
        // which has a frame to restart with.
        if (!fallback_) failure_->report();
        return r;
    });
}

int ResilientEncoder::releaseEncoder() {
    // Done before waiting for the queue, so an encode already running there finds its epoch closed
    // and does not start the fallback.
    delivery_->invalidate();
    return onQueue([&]() -> int {
        RtcVideoEncoder* taken = active_;
        active_ = nullptr;
        // Clearing the settings and epoch means that encoding needs a new startEncode first.
        settings_.reset();
        deliveryEpoch_.reset();
        return taken != nullptr ? taken->releaseEncoder() : kVideoCodecOk;
    });
}

std::string ResilientEncoder::implementationName() const {
    return onQueue([&]() -> std::string {
        // With no active encoder, the name describes the pair in general terms.
        return active_ != nullptr ? active_->implementationName() : "Morlane owned VT with codec-compatible fallback";
    });
}

std::optional<webrtc::VideoEncoder::QpThresholds> ResilientEncoder::scalingSettings() const {
    return onQueue([&]() -> std::optional<webrtc::VideoEncoder::QpThresholds> {
        return active_ != nullptr ? active_->scalingSettings() : std::nullopt;
    });
}

bool ResilientEncoder::usingOwned() const {
    // Tells which encoder last started successfully; releaseEncoder leaves it unchanged, so
    // active() is the one to ask whether an encoder is in use.
    return onQueue([&] { return usingOwned_; });
}

bool ResilientEncoder::active() const {
    return onQueue([&] { return active_ != nullptr; });
}

}  // namespace morlane
