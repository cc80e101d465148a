#include "RemoteShared/Media/SyntheticScreenFeed.hpp"

#include <algorithm>
#include <chrono>

#include "Foundation/Clock.hpp"
#include "Platform/Capture/CaptureStream.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"

namespace morlane {

SyntheticScreenFeed::SyntheticScreenFeed(std::shared_ptr<PeerMedia> peer, int width, int height, int fps)
    : thread_([this, peer = std::move(peer), width, height, fps] {
          const SyntheticScreen screen(width, height);
          // Pictures are drawn into buffers the encoder has let go of, as the capture reuses its
          // own: a fresh 4K picture costs more in page faults than in drawing.
          PixelBufferPool pool;
          const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(fps, 1));
          auto next = std::chrono::steady_clock::now();
          for (std::int64_t n = 0; running_.load(); ++n) {
              auto frame = pool.take(width, height, PixelFormat::bgra);
              if (!frame || !screen.draw(n, *frame)) return;
              const auto uptime = Clock::system().uptime();
              const double displayMs = std::chrono::duration<double, std::milli>(uptime).count();
              peer->counters()->captured(false, 0.0, displayMs, displayMs / 1000);
              peer->pushFrame(std::move(frame), uptime.count(), displayMs);
              next += interval;
              std::this_thread::sleep_until(next);
          }
      }) {}

SyntheticScreenFeed::~SyntheticScreenFeed() { stop(); }

void SyntheticScreenFeed::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

}  // namespace morlane
