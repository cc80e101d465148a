#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace morlane {

class PeerMedia;

// A stand-in for screen capture in tools and benchmarks: pushes a moving synthetic screen
// (Platform/Video/SyntheticScreen) into a host peer at a fixed frame rate, each frame counted
// as the host's capture counts its callbacks (the picture is drawn at once, so no latency).
// A feed that falls behind its schedule pushes the frames it owes without pause.
//
// Threads: made and stopped on its owner's thread; the frames are drawn and pushed on the
// feed's own thread, which the peer takes as its capture queue.
class SyntheticScreenFeed {
public:
    SyntheticScreenFeed(std::shared_ptr<PeerMedia> peer, int width, int height, int fps);
    ~SyntheticScreenFeed();
    SyntheticScreenFeed(const SyntheticScreenFeed&) = delete;
    SyntheticScreenFeed& operator=(const SyntheticScreenFeed&) = delete;

    // Waits for the frame being pushed; no frame is pushed afterwards. Idempotent.
    void stop();

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace morlane
