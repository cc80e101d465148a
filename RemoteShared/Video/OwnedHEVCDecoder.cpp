/*
 * Turns Annex-B HEVC access units into WebRTC video frames through a system decompression session.
 * The decode call splits and checks the units on the decode queue, configures a session when
 * needed and submits one sample. The session's callback posts the result back to the decode queue,
 * where output builds the frame and puts it in a one-place mailbox that the delivery queue empties
 * into the client's callback. A random generation id ties submitted frames and waiting pictures to
 * the session they came from, so results of a retired session are dropped. Locks are taken in the
 * order lock_, decode queue, deliveryMailbox_.
 */
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"

#include <cmath>
#include <thread>

#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444PixelTransfer.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {

namespace HEVCDecodeRecoverySwitch {
bool isOn(const Defaults& defaults) {
    static const bool on = defaults.boolValue(defaultsKey).value_or(true);
    return on;
}
}  // namespace HEVCDecodeRecoverySwitch

namespace {
// HEVC NAL unit types, as read from bits 1 to 6 of the first header byte: 0x40 gives (0x40 >> 1) &
// 0x3F = 32.
constexpr int kVPS = 32;
constexpr int kSPS = 33;
constexpr int kPPS = 34;
constexpr std::size_t kMaximumParameterSet = 65536;
constexpr double kRecoveryIntervalMs = 500;

// The length is written as four bytes, highest first, in place of the Annex-B start code. A
// 300-byte unit gets the prefix 00 00 01 2C.
void appendLengthPrefixed(Bytes& sample, const Bytes& unit) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    sample.push_back(static_cast<std::uint8_t>(n >> 24));
    sample.push_back(static_cast<std::uint8_t>(n >> 16));
    sample.push_back(static_cast<std::uint8_t>(n >> 8));
    sample.push_back(static_cast<std::uint8_t>(n));
    sample.insert(sample.end(), unit.begin(), unit.end());
}
}  // namespace

// A factory passed in is held by reference, so it must outlive the decoder.
OwnedHEVCDecoder::OwnedHEVCDecoder(OwnedHEVCConfiguration configuration, std::weak_ptr<PhoneFrameTimingLog> timing,
                                   std::function<void()> onFailure, bool recovery, std::function<double()> clock,
                                   DecompressionSessionFactory* factory)
    : queue_(std::make_unique<SerialQueue>("morlane.hevc.decode")),
      gateway_(std::make_shared<Gateway>()),
      generation_(Uuid::random()),
      deliveryQueue_(std::make_unique<SerialQueue>("morlane.hevc.decoded-delivery")),
      timing_(std::move(timing)),
      configuration_(configuration),
      onFailure_(std::move(onFailure)),
      recoveryEnabled_(recovery),
      clock_(std::move(clock)),
      factory_(factory != nullptr ? *factory : DecompressionSessionFactory::system()) {
    gateway_->decoder = this;
}

OwnedHEVCDecoder::~OwnedHEVCDecoder() {
    {
        // The session callback posts to the decode queue while holding this same lock. Once the
        // pointer is cleared no further work naming this decoder can be posted, so the waits below
        // drain a queue that no longer grows from callbacks.
        std::lock_guard guard(gateway_->lock);
        gateway_->decoder = nullptr;
    }
    queue_->sync([this] {
        if (session_) session_->invalidate();
        session_.reset();
    });
    queue_->sync([] {});
    // Drained last, because output tasks finished on the decode queue may still have scheduled a
    // delivery that uses this object.
    deliveryQueue_->sync([] {});
}

template <class F>
auto OwnedHEVCDecoder::onQueue(F&& body) -> decltype(body()) {
    // Waiting on a serial queue from its own thread would deadlock, so nested calls such as those
    // made from deliverDecoded's callback chain or from decode run the body directly.
    if (queue_->isCurrent()) return body();
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        queue_->sync([&] { body(); });
    } else {
        std::optional<R> result;
        queue_->sync([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

void OwnedHEVCDecoder::setCallback(RtcDecodedImageCallback callback) {
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

int OwnedHEVCDecoder::startDecode(int) {
    onQueue([this] { opened_ = true; });
    return kVideoCodecOk;
}

// Holding lock_ waits for a picture being delivered on another thread. With the generation changed
// and the mailbox emptied, no picture from before the release reaches the callback afterwards. The
// parameter sets are forgotten too, so after a restart the stream must send all three again.
int OwnedHEVCDecoder::release() {
    std::lock_guard guard(lock_);
    onQueue([this] {
        retire();
        opened_ = false;
        sets_.clear();
        format_.reset();
        std::lock_guard mailbox(deliveryMailbox_);
        deliveryPending_.reset();
    });
    return kVideoCodecOk;
}

std::string OwnedHEVCDecoder::implementationName() const {
    return configuration_.profile() == 4 ? "Morlane public VideoToolbox HEVC Main444"
                                         : "Morlane public VideoToolbox HEVC Main";
}

Uuid OwnedHEVCDecoder::generation() {
    return onQueue([this] { return generation_; });
}

bool OwnedHEVCDecoder::hasSession() {
    return onQueue([this] { return session_ != nullptr; });
}

// The order follows the path of a picture: the session emits its frames, the decode queue handles
// the posted results, then the delivery queue hands them over. lock_ is not held here, since
// delivery needs it to make progress.
void OwnedHEVCDecoder::flush() {
    onQueue([this] {
        if (session_) session_->waitForAsynchronousFrames();
    });
    queue_->sync([] {});
    deliveryQueue_->sync([] {});
}

int OwnedHEVCDecoder::decode(const webrtc::EncodedImage& image, bool, std::int64_t) {
    return onQueue([&] { return decodeOnQueue(image); });
}

int OwnedHEVCDecoder::decodeOnQueue(const webrtc::EncodedImage& image) {
    // The bound keeps the later unit conversions within 64 bits: below 10^12 ms the time stays
    // under 10^15 microseconds in output and 10^18 nanoseconds in deliverDecoded.
    if (!opened_ || std::llabs(image.capture_time_ms_) >= 1'000'000'000'000LL) return kVideoCodecError;
    const ByteView bytes(image.data(), image.size());
    auto units = H26xAnnexB::split(bytes);
    if (!units) return kVideoCodecError;
    auto timing = timing_.lock();
    if (timing) timing->received(image.Timestamp(), static_cast<std::int64_t>(image.size()), now());

    Bytes sample;
    bool changed = false;
    for (const auto& unit : *units) {
        // Checks the two-byte NAL header: the forbidden bit and the six layer id bits must be
        // zero, and the temporal id plus one must not be zero. The bytes 40 01 pass, while 40 00
        // and 40 09 are refused.
        if (unit.size() < 2 || (unit[0] & 0x81) != 0 || unit[1] > 7 || (unit[1] & 0x07) == 0) return kVideoCodecError;
        const int type = (unit[0] >> 1) & 0x3F;
        if (type == kVPS || type == kSPS || type == kPPS) {
            if (unit.size() > kMaximumParameterSet) return kVideoCodecError;
            auto found = sets_.find(type);
            if (found == sets_.end() || found->second != unit) {
                sets_[type] = unit;
                changed = true;
            }
            continue;
        }
        appendLengthPrefixed(sample, unit);
    }
    // Without a session, the stored parameter sets are tried again even if this access unit
    // brought no new ones.
    if (changed || !session_) {
        const int configured = configure();
        if (configured != kVideoCodecOk) return configured;
    }
    if (!session_ || !format_ || sample.empty()) return kVideoCodecError;
    // With two or more results not yet handled, let the session finish its frames before adding
    // another. The output calls wait behind this one on the queue, so pending_ itself shrinks
    // after this call returns.
    if (pending_.size() > 1) session_->waitForAsynchronousFrames();

    Submitted noted;
    noted.id = Uuid::random();
    noted.generation = generation_;
    noted.rtp = image.Timestamp();
    noted.rotation = image.rotation_;
    noted.captureMs = image.capture_time_ms_;
    noted.key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    if (timing && timing->renderTimingEnabled()) noted.submitMs = now();
    // Registered before submission, because output accepts a result when its id is still in this
    // set.
    pending_.insert(noted.id);

    std::weak_ptr<Gateway> gateway = gateway_;
    auto clock = clock_;
    const OSStatus status = session_->decodeFrame(
        std::move(sample), image.capture_time_ms_, true,
        [gateway, noted, clock](OSStatus result, std::uint32_t flags, std::shared_ptr<PixelBuffer> picture) {
            // The callback time is read first, so waiting for the gateway lock or the decode queue
            // does not count towards it.
            std::optional<double> callbackMs;
            if (noted.submitMs) callbackMs = clock();
            auto held = gateway.lock();
            if (!held) return;
            std::lock_guard guard(held->lock);
            if (held->decoder == nullptr) return;
            OwnedHEVCDecoder* decoder = held->decoder;
            decoder->queue_->async([decoder, noted, result, flags, picture = std::move(picture), callbackMs] {
                decoder->output(noted, result, flags, picture, callbackMs);
            });
        });
    if (status != CompressionStatus::noErr) {
        // With the id withdrawn, a callback that still came for this frame would be ignored by
        // output.
        pending_.erase(noted.id);
        fail(status);
        return kVideoCodecError;
    }
    // The last request time starts at minus infinity, so the first request goes out at once. After
    // one at 1000 ms the next can follow from 1500 ms, as long as no key frame has been decoded.
    if (recoveryNeeded_ && now() - lastRecoveryRequestMs_ >= kRecoveryIntervalMs) {
        lastRecoveryRequestMs_ = now();
        return kVideoCodecOkRequestKeyframe;
    }
    return kVideoCodecOk;
}

// Builds a session from the stored VPS, SPS and PPS. The checks on them come before retire, so a
// set refused here does not tear down the running session.
int OwnedHEVCDecoder::configure() {
    const auto vps = sets_.find(kVPS);
    const auto sps = sets_.find(kSPS);
    const auto pps = sets_.find(kPPS);
    if (vps == sets_.end() || sps == sets_.end() || pps == sets_.end()) return kVideoCodecError;
    if (!configuration_.acceptsSPS(sps->second)) return kVideoCodecError;
    auto format = VideoFormatDescription::make(VideoCodecType::hevc, {vps->second, sps->second, pps->second});
    if (!format) return kVideoCodecError;
    // The rate passed is a fixed 1, so this tests the picture size rather than the stream's real
    // frame rate.
    if (!configuration_.fits(format->width, format->height, 1)) return kVideoCodecError;
    retire();
    format_ = std::move(format);
    auto created = factory_.create(*format_, configuration_.profile() == 4 ? PixelFormat::yuv444BiPlanar
                                                                           : PixelFormat::nv12);
    if (created.status != CompressionStatus::noErr || !created.session) {
        // A missing session with a noErr status is turned into malfunction, because fail ignores
        // noErr.
        fail(created.status != CompressionStatus::noErr ? created.status : DecompressionStatus::malfunction);
        return kVideoCodecError;
    }
    session_ = std::move(created.session);
    return kVideoCodecOk;
}

void OwnedHEVCDecoder::output(const Submitted& noted, OSStatus status, std::uint32_t flags,
                              std::shared_ptr<PixelBuffer> image, std::optional<double> callbackMs) {
    std::optional<double> ownershipMs;
    if (noted.submitMs) ownershipMs = now();
    // Drops results from a retired session, and a second result for the same frame, whose id the
    // first one has already removed.
    if (noted.generation != generation_ || pending_.erase(noted.id) == 0) return;
    if (status != CompressionStatus::noErr) {
        fail(status);
        return;
    }
    if ((flags & kDecodeInfoFrameDropped) != 0 || !image) return;
    // A 4:4:4 configuration does not accept a picture with reduced colour; this closes the decoder
    // like other lasting failures.
    if (configuration_.profile() == 4 && !HEVC444PixelTransfer::isFullColor(*image)) {
        fail(DecompressionStatus::unsupportedDataFormat);
        return;
    }
    // Recovery ends when a key frame has really been decoded, not when one is submitted.
    if (noted.key) recoveryNeeded_ = false;
    auto buffer = NativePixelFrameBuffer::make(std::move(image));
    if (!buffer) return;
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(buffer)
                                   .set_rotation(noted.rotation)
                                   .set_timestamp_us(noted.captureMs * 1000)
                                   .set_timestamp_rtp(noted.rtp)
                                   .build();
    if (auto timing = timing_.lock()) timing->decoded(static_cast<std::int32_t>(frame.timestamp()), now());
    std::optional<DecodeTimes> times;
    if (noted.submitMs && callbackMs) times = DecodeTimes{*noted.submitMs, *callbackMs, ownershipMs.value_or(now())};
    offerDecoded(std::move(frame), noted.generation, times);
}

// Changing the generation and clearing pending_ makes results already queued, or emitted while the
// session is invalidated, fail the check in output. Must run on the decode queue, which guards
// these fields.
void OwnedHEVCDecoder::retire() {
    generation_ = Uuid::random();
    pending_.clear();
    recoveryNeeded_ = false;
    if (session_) session_->invalidate();
    session_.reset();
}

void OwnedHEVCDecoder::fail(OSStatus status) {
    // Damaged or missing reference data leaves the session running and marks the stream for a key
    // frame request, which decodeOnQueue returns after a later successful submit. With recovery
    // disabled the error is swallowed here.
    if (status == DecompressionStatus::referenceMissing || status == DecompressionStatus::badData) {
        if (recoveryEnabled_) recoveryNeeded_ = true;
        return;
    }
    if (status == CompressionStatus::noErr) return;
    retire();
    // Further decode calls return an error until startDecode opens the decoder again.
    // failureReported_ is not reset by that, so a second lasting failure stays silent.
    opened_ = false;
    if (failureReported_) return;
    failureReported_ = true;
    if (onFailure_) std::thread(onFailure_).detach();
}

// The mailbox holds one picture and a newer one replaces it. If B and then C arrive while A is
// being delivered, B is overwritten and the running loop goes on with C; no second task is posted.
void OwnedHEVCDecoder::offerDecoded(webrtc::VideoFrame frame, const Uuid& epoch, std::optional<DecodeTimes> times) {
    bool wasScheduled = false;
    {
        std::lock_guard mailbox(deliveryMailbox_);
        deliveryPending_.emplace(Delivery{std::move(frame), epoch, times});
        wasScheduled = deliveryScheduled_;
        deliveryScheduled_ = true;
    }
    if (wasScheduled) return;
    std::weak_ptr<Gateway> gateway = gateway_;
    deliveryQueue_->async([gateway] {
        auto held = gateway.lock();
        if (!held) return;
        OwnedHEVCDecoder* decoder = nullptr;
        {
            std::lock_guard guard(held->lock);
            decoder = held->decoder;
        }
        // Called without the gateway lock, so session callbacks are not held up by the client. The
        // destructor's wait on the delivery queue keeps the decoder alive meanwhile.
        if (decoder != nullptr) decoder->deliverDecoded();
    });
}

// lock_ stays held during the client's callback, so setCallback and release on other threads wait
// for it to finish. It is recursive, which lets the callback itself call them.
void OwnedHEVCDecoder::deliverDecoded() {
    std::unique_lock guard(lock_);
    std::unique_lock mailbox(deliveryMailbox_);
    while (deliveryPending_) {
        Delivery item = std::move(*deliveryPending_);
        deliveryPending_.reset();
        // The mailbox must be free before waiting on the decode queue, where output may be about
        // to take it in offerDecoded; holding it would deadlock.
        mailbox.unlock();
        // Checked just before delivery, since the session may have been replaced or closed while
        // the picture waited.
        const bool current = onQueue([&] { return opened_ && generation_ == item.epoch; });
        if (current && callback_) {
            auto timing = timing_.lock();
            if (item.times && timing) {
                const PhoneDecodeTrace trace{item.times->submitMs, item.times->callbackMs, item.times->ownershipMs,
                                             now()};
                timing->decodedDelivery(static_cast<std::int32_t>(item.frame.timestamp()),
                                        item.frame.timestamp_us() * 1000, trace);
            }
            callback_(item.frame);
        }
        // Lets a waiting setCallback or release in between two pictures. lock_ is retaken before
        // the mailbox, the same order as in release.
        guard.unlock();
        guard.lock();
        mailbox.lock();
    }
    // Cleared with the mailbox still locked after it was found empty, so a picture offered next
    // sees false and posts a new task.
    deliveryScheduled_ = false;
}

}  // namespace morlane
