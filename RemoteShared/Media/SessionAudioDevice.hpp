#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <api/scoped_refptr.h>
#include <modules/audio_device/include/audio_device_default.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"

namespace morlane {

// The session's audio device: the audio device module its peer-connection factory is built
// with, in place of the library's own. To the media engine it is a 48 kHz, two-channel, 16-bit
// recording device with 10 ms buffers and no playout; the samples are pushed in from outside
// (captured system audio) and handed to the engine's AudioTransport from the device's own queue.
//
// Three guards decide whether pushed audio reaches the engine: consent (the owner's wish to
// send, withdrawn also when the local path is cut or the session closes), the capture epoch (a
// submission of an earlier capture run is refused or dropped) and the bounds (at most 20 ms per
// submission, 120 ms waiting, nothing delivered later than 0.12 s after its submission).
//
// Threads: the engine calls the module interface on its worker thread; submissions come from
// the capture queue; the owner's consent and epoch calls from any thread. Deliveries run on the
// delivery executor. `lock_` guards the state and is never held while calling the engine;
// `deliveryLock_` is held around each call into the engine's transport, and whatever closes an
// epoch or drops the transport takes it first, so that once such a call returns no delivery of
// the closed epoch (or to the dropped transport) is running. The delivery takes no other lock.
class SessionAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr std::size_t kBytesPerFrame = 4;
    static constexpr std::size_t kFramesPer10ms = 480;
    static constexpr std::size_t kMaxSubmissionBytes = 3840;  // 20 ms
    static constexpr std::size_t kMaxPendingBytes = 23040;    // 120 ms
    static constexpr double kMaxAgeSeconds = 0.12;

    struct Environment {
        // Where deliveries run; the device's own serial queue when null.
        Executor* delivery = nullptr;
        // System uptime for the age rule; Clock::system() when null.
        const Clock* clock = nullptr;
    };

    static rtc::scoped_refptr<SessionAudioDevice> make();
    static rtc::scoped_refptr<SessionAudioDevice> make(Environment environment);
    ~SessionAudioDevice() override;

    // The engine's side.
    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    int32_t Init() override;
    bool Initialized() const override;
    int32_t Terminate() override;
    int32_t RecordingIsAvailable(bool* available) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;
    int32_t PlayoutIsAvailable(bool* available) override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    int32_t StereoRecordingIsAvailable(bool* available) const override;
    int32_t StereoRecording(bool* enabled) const override;

    // The owner's side.
    // Stores the wish to send; withdrawing it also ends the running capture for good.
    void setConsent(bool consent);
    bool consentEnabled() const;
    // Opens a new capture epoch (never 0); it captures only when consent was on at this moment.
    std::uint64_t beginCapture();
    // Ends the capture when `epoch` is the current one; an older epoch changes nothing.
    void endCapture(std::uint64_t epoch);
    // Accepts whole stereo frames, 4..3840 bytes, of the current epoch while consent, capture
    // and recording hold and the queue has room; `hostTime` is the first sample's time in
    // nanoseconds of the host clock. False: refused, nothing kept.
    bool submitPCM(std::span<const std::uint8_t> pcm, std::uint64_t captureEpoch, std::uint64_t hostTime);
    bool submitPCM(std::span<const std::uint8_t> pcm, std::uint64_t captureEpoch);

    std::size_t pendingBytes() const;
    std::uint64_t deliveredFrames() const;
    std::uint64_t epoch() const;

protected:
    explicit SessionAudioDevice(Environment environment);

private:
    struct Submission;
    void deliver(Submission submission);
    // Advances the epoch (wrapping to 1, never 0) and stops the capture.
    void closeEpochLocked() MORLANE_REQUIRES(lock_);

    std::unique_ptr<Executor> ownQueue_;
    Executor& delivery_;
    const Clock& clock_;

    Mutex deliveryLock_ MORLANE_ACQUIRED_BEFORE(lock_);
    mutable Mutex lock_;
    webrtc::AudioTransport* transport_ MORLANE_GUARDED_BY(lock_) = nullptr;
    std::uint64_t transportGeneration_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t epoch_ MORLANE_GUARDED_BY(lock_) = 0;
    bool consent_ MORLANE_GUARDED_BY(lock_) = false;
    bool capture_ MORLANE_GUARDED_BY(lock_) = false;
    bool recording_ MORLANE_GUARDED_BY(lock_) = false;
    bool initialized_ MORLANE_GUARDED_BY(lock_) = false;
    bool playing_ MORLANE_GUARDED_BY(lock_) = false;
    std::size_t pending_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t delivered_ MORLANE_GUARDED_BY(lock_) = 0;
    // Frames of the current epoch below one 10 ms buffer, waiting for the next submission (the
    // engine takes exactly 10 ms per call); with the host time of their first frame.
    std::vector<std::uint8_t> carry_ MORLANE_GUARDED_BY(lock_);
    std::uint64_t carryEpoch_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t carryHostTime_ MORLANE_GUARDED_BY(lock_) = 0;
};

}  // namespace morlane
