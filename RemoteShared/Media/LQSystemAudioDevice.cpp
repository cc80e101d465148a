/*
 * Keeps the engine's audio transport, the recording flags and the owner's consent behind one lock,
 * so that calls from different threads see consistent values. The engine's calls only record state
 * and return 0; no audio passes through here.
 */
#include "RemoteShared/Media/LQSystemAudioDevice.hpp"

#include <rtc_base/ref_counted_object.h>

namespace morlane {

rtc::scoped_refptr<LQSystemAudioDevice> LQSystemAudioDevice::make() {
    // RefCountedObject supplies the reference counting and, as a derived class, can reach the
    // protected constructor.
    return rtc::scoped_refptr<LQSystemAudioDevice>(new rtc::RefCountedObject<LQSystemAudioDevice>());
}

int32_t LQSystemAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
    MutexLock hold(lock_);
    transport_ = transport;
    return 0;
}

int32_t LQSystemAudioDevice::InitRecording() {
    MutexLock hold(lock_);
    recordingInitialized_ = true;
    return 0;
}

bool LQSystemAudioDevice::RecordingIsInitialized() const {
    MutexLock hold(lock_);
    return recordingInitialized_;
}

int32_t LQSystemAudioDevice::StartRecording() {
    MutexLock hold(lock_);
    recording_ = true;
    return 0;
}

int32_t LQSystemAudioDevice::StopRecording() {
    MutexLock hold(lock_);
    recording_ = false;
    return 0;
}

bool LQSystemAudioDevice::Recording() const {
    MutexLock hold(lock_);
    return recording_;
}

int32_t LQSystemAudioDevice::Terminate() {
    MutexLock hold(lock_);
    recording_ = false;
    recordingInitialized_ = false;
    // Drops the engine's pointer so it is not held after shutdown; consent is left as it was.
    transport_ = nullptr;
    return 0;
}

void LQSystemAudioDevice::setConsent(bool consent) {
    MutexLock hold(lock_);
    consent_ = consent;
}

bool LQSystemAudioDevice::consent() const {
    MutexLock hold(lock_);
    return consent_;
}

}  // namespace morlane
