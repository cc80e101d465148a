// PeerMedia's system audio: the device's consent and capture epochs, the capture queue's
// submissions under the route and audio locks, and the enabling of "mac-system-output".

#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Media/SystemAudioPeer.hpp"

namespace morlane {

// The caller must hold localRouteLock_ and audioLifetimeLock_. Without a local link only
// audioClosed_ decides; with one, the path must also be authorized at this moment.
bool PeerMedia::audioPermittedLocked() const { return !audioClosed_ && (!localLink_ || localPathAuthorized_); }

void PeerMedia::setSystemAudioEnabled(bool enabled) {
    {
        // The route lock is taken before the audio lock throughout this file. Taking them in the
        // other order anywhere could deadlock.
        MutexLock route(localRouteLock_);
        MutexLock audio(audioLifetimeLock_);
        // An enable that arrives while audio is not permitted reaches the device as false; the
        // wish itself is not kept here.
        if (systemAudioDevice_) systemAudioDevice_->setConsent(enabled && audioPermittedLocked());
    }
    // Runs after both locks are released, because it takes them again itself.
    refreshAudioTracks();
}

bool PeerMedia::systemAudioConsent() const {
    MutexLock route(localRouteLock_);
    MutexLock audio(audioLifetimeLock_);
    return systemAudioDevice_ && systemAudioDevice_->consentEnabled();
}

std::uint64_t PeerMedia::beginSystemAudioCapture() {
    MutexLock route(localRouteLock_);
    MutexLock audio(audioLifetimeLock_);
    // An epoch of 0 tells the caller that no capture was begun.
    if (!systemAudioDevice_ || !audioPermittedLocked()) return 0;
    return systemAudioDevice_->beginCapture();
}

void PeerMedia::endSystemAudioCapture(std::uint64_t epoch) {
    MutexLock route(localRouteLock_);
    MutexLock audio(audioLifetimeLock_);
    // Ending is not tied to permission, so a capture begun earlier can still be ended after the
    // path is cut or audio is closed.
    if (systemAudioDevice_) systemAudioDevice_->endCapture(epoch);
}

bool PeerMedia::submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t epoch) {
    MutexLock route(localRouteLock_);
    MutexLock audio(audioLifetimeLock_);
    // Permission is checked for each packet with the locks held through submitPCM, so a change
    // made under localRouteLock_ cannot fall between the check and the submission.
    if (!systemAudioDevice_ || !audioPermittedLocked()) return false;
    return systemAudioDevice_->submitPCM(packet.pcm, epoch, packet.hostTime);
}

void PeerMedia::refreshAudioTracks() {
    if (!main_.isCurrent()) {
        post([](PeerMedia& self) { self.refreshAudioTracks(); });
        return;
    }
    rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
    bool wanted = false;
    {
        MutexLock route(localRouteLock_);
        MutexLock audio(audioLifetimeLock_);
        // The counted reference keeps the track alive once the locks are released.
        track = systemAudioTrack_;
        wanted = audioPermittedLocked() && systemAudioDevice_ && systemAudioDevice_->consentEnabled();
    }
    // The track is a proxy that calls over to the signalling thread: never under our locks.
    if (track) track->set_enabled(wanted);
}

}  // namespace morlane

namespace morlane {

namespace {
// Forwards to the session through a weak pointer, so a capture source holding this object does not
// prolong the session's life. Once the peer is gone, calls give false or 0, or do nothing.
class PeerMediaSystemAudio final : public SystemAudioPeer {
public:
    explicit PeerMediaSystemAudio(std::weak_ptr<PeerMedia> peer) : peer_(std::move(peer)) {}
    bool systemAudioConsent() const override {
        const auto peer = peer_.lock();
        return peer && peer->systemAudioConsent();
    }
    std::uint64_t beginSystemAudioCapture() override {
        const auto peer = peer_.lock();
        return peer ? peer->beginSystemAudioCapture() : 0;
    }
    void endSystemAudioCapture(std::uint64_t epoch) override {
        if (const auto peer = peer_.lock()) peer->endSystemAudioCapture(epoch);
    }
    bool submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t epoch) override {
        const auto peer = peer_.lock();
        return peer && peer->submitSystemAudio(packet, epoch);
    }

private:
    std::weak_ptr<PeerMedia> peer_;
};
}  // namespace

std::shared_ptr<SystemAudioPeer> systemAudioPeer(std::weak_ptr<PeerMedia> peer) {
    return std::make_shared<PeerMediaSystemAudio>(std::move(peer));
}

}  // namespace morlane
