#pragma once

#include <api/scoped_refptr.h>
#include <modules/audio_device/include/audio_device_default.h>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The host's system-audio device for one media session: the audio device module the session's
// peer-connection factory is built with, in place of the library's own device. It has no
// playout and, for now, records silence: the media engine sees a device that exists, holds the
// engine's audio transport and follows the engine's start and stop of recording; captured
// system audio is delivered through that transport once recording is fed. `setConsent` lets the
// owner withdraw the device's permission to send.
// Thread-safe: the media engine calls it on its worker thread, the owner on any thread.
class LQSystemAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    static rtc::scoped_refptr<LQSystemAudioDevice> make();

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;
    int32_t Terminate() override;

    // Whether captured audio may be sent; false withdraws it for good until set again.
    void setConsent(bool consent);
    bool consent() const;

protected:
    LQSystemAudioDevice() = default;

private:
    mutable Mutex lock_;
    webrtc::AudioTransport* transport_ MORLANE_GUARDED_BY(lock_) = nullptr;
    bool recordingInitialized_ MORLANE_GUARDED_BY(lock_) = false;
    bool recording_ MORLANE_GUARDED_BY(lock_) = false;
    bool consent_ MORLANE_GUARDED_BY(lock_) = false;
};

}  // namespace morlane
