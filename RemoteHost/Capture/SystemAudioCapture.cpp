/*
 * Turns captured buffers into packets for the session's audio device, tied to one epoch at a time.
 * begin, fence and receive do their whole work under lock_, so a fence waits for a receive that is
 * still submitting, and a later receive finds no epoch and drops its buffer.
 */
#include "RemoteHost/Capture/SystemAudioCapture.hpp"

namespace morlane {

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<SystemAudioPeer> peer) : peer_(std::move(peer)) {}

SystemAudioCapture::~SystemAudioCapture() { fence(); }

bool SystemAudioCapture::begin() {
    MutexLock hold(lock_);
    converter_.reset();
    // A second begin without a fence keeps the held epoch; 0 from the peer means none was given.
    if (!epoch_ && peer_->systemAudioConsent()) {
        if (const auto epoch = peer_->beginSystemAudioCapture(); epoch != 0) epoch_ = epoch;
    }
    return epoch_.has_value();
}

void SystemAudioCapture::fence() {
    MutexLock hold(lock_);
    if (epoch_) peer_->endSystemAudioCapture(*epoch_);
    epoch_.reset();
    converter_.reset();
}

void SystemAudioCapture::receive(const AudioSampleBuffer& buffer) {
    MutexLock hold(lock_);
    if (!epoch_ || !peer_->systemAudioConsent()) return;
    for (const auto& packet : converter_.packets(buffer)) {
        if (peer_->submitSystemAudio(packet, *epoch_)) {
            ++counts_.submitted;
        } else {
            ++counts_.refused;
        }
    }
}

std::optional<std::uint64_t> SystemAudioCapture::epoch() const {
    MutexLock hold(lock_);
    return epoch_;
}

SystemAudioCapture::Counts SystemAudioCapture::counts() const {
    MutexLock hold(lock_);
    return counts_;
}

}  // namespace morlane
