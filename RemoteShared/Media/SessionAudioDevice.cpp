/*
 * Feeds captured PCM to WebRTC's AudioTransport in buffers of exactly 10 ms. `submitPCM` checks
 * and copies a block, reserves room for it and posts it to the delivery executor; `deliver` checks
 * it again there, joins it to the bytes left over from the block before and calls the transport.
 * Both steps compare the block's epoch and transport generation with the device's state, so
 * closing an epoch or changing the transport makes queued blocks worthless without touching the
 * queue. For audio to flow, consent must be on before `beginCapture`, and recording and a
 * transport must also be in place.
 */
#include "RemoteShared/Media/SessionAudioDevice.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <rtc_base/ref_counted_object.h>

#include "Foundation/SerialQueue.hpp"

namespace morlane {

namespace {
// 480 frames of 4 bytes give 1920 bytes, the unit in which `deliver` cuts its data.
constexpr std::size_t kBytesPer10ms = SessionAudioDevice::kFramesPer10ms * SessionAudioDevice::kBytesPerFrame;
constexpr std::uint64_t kNanosPer10ms = 10'000'000;
}  // namespace

// One accepted block on its way to `deliver`, stamped with the epoch and transport generation it
// was accepted under. `hostTime` dates the samples, while `submittedAt` dates the call and serves
// only the age rule.
struct SessionAudioDevice::Submission {
    std::vector<std::uint8_t> pcm;
    std::uint64_t epoch = 0;
    std::uint64_t hostTime = 0;
    std::uint64_t transportGeneration = 0;
    std::chrono::nanoseconds submittedAt{0};
};

rtc::scoped_refptr<SessionAudioDevice> SessionAudioDevice::make() { return make(Environment{}); }

// The protected constructor leaves this as the way in for owners; `RefCountedObject` supplies the
// counting that `scoped_refptr` relies on.
rtc::scoped_refptr<SessionAudioDevice> SessionAudioDevice::make(Environment environment) {
    return rtc::scoped_refptr<SessionAudioDevice>(new rtc::RefCountedObject<SessionAudioDevice>(environment));
}

// `delivery_` may refer to the object in `ownQueue_`, so `ownQueue_` has to stay declared before
// it in the class.
SessionAudioDevice::SessionAudioDevice(Environment environment)
    : ownQueue_(environment.delivery ? nullptr : std::make_unique<SerialQueue>("morlane.audio.device")),
      delivery_(environment.delivery ? *environment.delivery : *ownQueue_),
      clock_(environment.clock ? *environment.clock : Clock::system()) {}

// The last reference may go on the delivery queue itself (a queued step holds one); the queue
// is then left to finish on its own thread rather than joined from it.
SessionAudioDevice::~SessionAudioDevice() {
    if (ownQueue_ && ownQueue_->isCurrent()) {
        std::thread([queue = std::move(ownQueue_)]() mutable { queue.reset(); }).detach();
    }
}

int32_t SessionAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    // Waits for a running delivery to finish, so the caller may destroy the old transport once
    // this returns. The order, `deliveryLock_` before `lock_`, is the one `deliver` uses;
    // reversing it could deadlock.
    MutexLock delivering(deliveryLock_);
    MutexLock hold(lock_);
    transport_ = transport;
    // The count rises even when the same pointer is registered again, so blocks accepted before
    // the call are still dropped.
    ++transportGeneration_;
    return 0;
}

int32_t SessionAudioDevice::Init() {
    MutexLock hold(lock_);
    initialized_ = true;
    return 0;
}

bool SessionAudioDevice::Initialized() const {
    MutexLock hold(lock_);
    return initialized_;
}

// Consent and the playing flag survive; a later start needs a transport, `StartRecording` and a
// new `beginCapture`.
int32_t SessionAudioDevice::Terminate() {
    MutexLock delivering(deliveryLock_);
    MutexLock hold(lock_);
    transport_ = nullptr;
    ++transportGeneration_;
    closeEpochLocked();
    recording_ = false;
    initialized_ = false;
    return 0;
}

int32_t SessionAudioDevice::RecordingIsAvailable(bool* available) {
    *available = true;
    return 0;
}

int32_t SessionAudioDevice::InitRecording() { return 0; }

bool SessionAudioDevice::RecordingIsInitialized() const { return true; }

// Opens no epoch. `beginCapture` may come before or after, since each block is checked against
// both flags.
int32_t SessionAudioDevice::StartRecording() {
    MutexLock hold(lock_);
    recording_ = true;
    return 0;
}

int32_t SessionAudioDevice::StopRecording() {
    MutexLock delivering(deliveryLock_);
    MutexLock hold(lock_);
    // Recording again does not revive this capture run: the owner has to call `beginCapture` once
    // more.
    closeEpochLocked();
    recording_ = false;
    return 0;
}

bool SessionAudioDevice::Recording() const {
    MutexLock hold(lock_);
    return recording_;
}

int32_t SessionAudioDevice::PlayoutIsAvailable(bool* available) {
    *available = false;
    return 0;
}

int32_t SessionAudioDevice::StartPlayout() {
    MutexLock hold(lock_);
    playing_ = true;
    return 0;
}

int32_t SessionAudioDevice::StopPlayout() {
    MutexLock hold(lock_);
    playing_ = false;
    return 0;
}

bool SessionAudioDevice::Playing() const {
    MutexLock hold(lock_);
    return playing_;
}

int32_t SessionAudioDevice::StereoRecordingIsAvailable(bool* available) const {
    *available = true;
    return 0;
}

int32_t SessionAudioDevice::StereoRecording(bool* enabled) const {
    *enabled = true;
    return 0;
}

// The new number makes blocks still queued fail the epoch check in `deliver`. Clearing the carry
// keeps a leftover of less than 10 ms from being joined to later audio.
void SessionAudioDevice::closeEpochLocked() {
    capture_ = false;
    ++epoch_;
    carry_.clear();
}

void SessionAudioDevice::setConsent(bool consent) {
    // Granting closes nothing, so it need not wait for a delivery. It also leaves `capture_`
    // alone, so a run begun without consent stays silent.
    if (consent) {
        MutexLock hold(lock_);
        consent_ = true;
        return;
    }
    MutexLock delivering(deliveryLock_);
    MutexLock hold(lock_);
    consent_ = false;
    closeEpochLocked();
}

bool SessionAudioDevice::consentEnabled() const {
    MutexLock hold(lock_);
    return consent_;
}

std::uint64_t SessionAudioDevice::beginCapture() {
    MutexLock hold(lock_);
    // The first call turns 0 into 1 and the next gives 2; at the largest value the count restarts
    // at 1, which keeps 0 from being handed out.
    epoch_ = (epoch_ == 0 || epoch_ == std::numeric_limits<std::uint64_t>::max()) ? 1 : epoch_ + 1;
    capture_ = consent_;
    carry_.clear();
    return epoch_;
}

void SessionAudioDevice::endCapture(std::uint64_t epoch) {
    MutexLock delivering(deliveryLock_);
    MutexLock hold(lock_);
    // A late call for epoch 3 while 4 is open is ignored, and so is a second call for 4, because
    // closing has already moved the number on.
    if (epoch == epoch_) closeEpochLocked();
}

bool SessionAudioDevice::submitPCM(std::span<const std::uint8_t> pcm, std::uint64_t captureEpoch) {
    // Without a sample time the moment of the call stands in, so `deliver` judges gaps by when
    // calls were made.
    return submitPCM(pcm, captureEpoch, static_cast<std::uint64_t>(clock_.uptime().count()));
}

bool SessionAudioDevice::submitPCM(std::span<const std::uint8_t> pcm, std::uint64_t captureEpoch,
                                   std::uint64_t hostTime) {
    if (pcm.empty() || pcm.size() % kBytesPerFrame != 0 || pcm.size() > kMaxSubmissionBytes) return false;
    Submission submission;
    {
        MutexLock hold(lock_);
        // Check and reservation share one lock, so two submitters cannot both take the last room.
        // At 3840 bytes each, six blocks fill the 23040 bytes.
        if (!capture_ || !consent_ || !recording_ || captureEpoch != epoch_ || transport_ == nullptr ||
            pending_ + pcm.size() > kMaxPendingBytes) {
            return false;
        }
        pending_ += pcm.size();
        submission.epoch = captureEpoch;
        submission.transportGeneration = transportGeneration_;
    }
    // The bytes are copied, so the caller's span need only last for this call.
    submission.pcm.assign(pcm.begin(), pcm.end());
    submission.hostTime = hostTime;
    submission.submittedAt = clock_.uptime();
    // The captured reference keeps the device alive until the queued step has run.
    delivery_.post([self = rtc::scoped_refptr<SessionAudioDevice>(this), submission = std::move(submission)]() mutable {
        self->deliver(std::move(submission));
    });
    // True means queued; `deliver` may still drop the block.
    return true;
}

void SessionAudioDevice::deliver(Submission submission) {
    MutexLock delivering(deliveryLock_);
    webrtc::AudioTransport* transport = nullptr;
    std::vector<std::uint8_t> buffers;
    std::uint64_t hostTime = 0;
    {
        MutexLock hold(lock_);
        // Room is given back before the checks, so a dropped block frees its share too.
        pending_ -= submission.pcm.size();
        const double age = std::chrono::duration<double>(clock_.uptime() - submission.submittedAt).count();
        // State may have changed while the block was queued, hence the second check.
        if (!capture_ || !consent_ || !recording_ || submission.epoch != epoch_ || transport_ == nullptr ||
            submission.transportGeneration != transportGeneration_ || age > kMaxAgeSeconds) {
            return;
        }
        // The engine takes 10 ms per call: whole buffers go now, the rest waits for the next
        // submission of this epoch. A gap in the host times starts the wait anew.
        if (carryEpoch_ != submission.epoch) carry_.clear();
        // Multiplying before dividing keeps the precision: 960 carried bytes are 240 frames, or
        // 5,000,000 ns. The next block must start exactly that long after the carry, or the carry
        // is discarded.
        const std::uint64_t carriedNanos = carry_.size() / kBytesPerFrame * 1'000'000'000ull / kSampleRate;
        if (carry_.empty() || carryHostTime_ + carriedNanos != submission.hostTime) {
            carry_.clear();
            carryHostTime_ = submission.hostTime;
        }
        carryEpoch_ = submission.epoch;
        carry_.insert(carry_.end(), submission.pcm.begin(), submission.pcm.end());
        // Rounds down to whole buffers: 960 carried plus 3840 new bytes make 4800, of which 3840
        // go now and 960 stay.
        const std::size_t whole = carry_.size() / kBytesPer10ms * kBytesPer10ms;
        if (whole == 0) return;
        buffers.assign(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
        hostTime = carryHostTime_;
        // Moves the time to the first byte left; 3840 bytes sent advance it by 20 ms.
        carryHostTime_ += whole / kBytesPer10ms * kNanosPer10ms;
        transport = transport_;
    }
    // deliveryLock_ keeps the transport registered and the epoch open until the calls return.
    std::uint64_t accepted = 0;
    for (std::size_t offset = 0; offset < buffers.size(); offset += kBytesPer10ms) {
        std::uint32_t newMicLevel = 0;
        // `lock_` is free here, so state queries such as `Recording` are not held up by the
        // engine. Each further buffer is dated 10 ms after the one before.
        const int32_t result = transport->RecordedDataIsAvailable(
            buffers.data() + offset, kFramesPer10ms, kBytesPerFrame, kChannels, kSampleRate, 0, 0, 0, false,
            newMicLevel, static_cast<std::int64_t>(hostTime + offset / kBytesPer10ms * kNanosPer10ms));
        // A buffer the engine refuses is not counted and not sent again.
        if (result == 0) accepted += kFramesPer10ms;
    }
    MutexLock hold(lock_);
    delivered_ += accepted;
}

std::size_t SessionAudioDevice::pendingBytes() const {
    MutexLock hold(lock_);
    return pending_;
}

std::uint64_t SessionAudioDevice::deliveredFrames() const {
    MutexLock hold(lock_);
    return delivered_;
}

std::uint64_t SessionAudioDevice::epoch() const {
    MutexLock hold(lock_);
    return epoch_;
}

}  // namespace morlane
