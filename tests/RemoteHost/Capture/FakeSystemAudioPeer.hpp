/*
 * Plays the audio device for capture tests: a begun capture is granted an epoch, packets are kept
 * under the epoch they were sent with, and ended epochs are listed in order. The consent and
 * accepts fields set the answers. No epoch is checked on submit or end, so a test can see a stale
 * one arrive.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "RemoteShared/Media/SystemAudioPeer.hpp"

namespace morlane::test {

// A session's audio device as capture sees it, recording what it was asked. Thread-safe.
class FakeSystemAudioPeer final : public SystemAudioPeer {
public:
    struct Submitted {
        std::uint64_t epoch;
        std::uint64_t hostTime;
        std::int16_t firstSample;
    };

    bool systemAudioConsent() const override {
        std::lock_guard hold(lock_);
        return consent;
    }
    std::uint64_t beginSystemAudioCapture() override {
        std::lock_guard hold(lock_);
        // Epochs start at 1 because 0 is the answer without consent; a refusal uses up no epoch.
        return consent ? ++epoch : 0;
    }
    void endSystemAudioCapture(std::uint64_t ended) override {
        std::lock_guard hold(lock_);
        endedEpochs.push_back(ended);
    }
    bool submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t submittedEpoch) override {
        std::lock_guard hold(lock_);
        std::int16_t first;
        std::memcpy(&first, packet.pcm.data(), 2);
        submitted.push_back({submittedEpoch, packet.hostTime, first});
        return accepts;
    }

    // f must not call the methods above: they take the same non-recursive mutex and would
    // deadlock.
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard hold(lock_);
        return f(*this);
    }

    bool consent = true;
    bool accepts = true;
    std::uint64_t epoch = 0;
    std::vector<std::uint64_t> endedEpochs;
    std::vector<Submitted> submitted;

private:
    mutable std::mutex lock_;
};

}  // namespace morlane::test
