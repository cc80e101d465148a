#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "RemoteShared/Stats/FrameTimingDrains.hpp"
#include "RemoteShared/Stats/LatencyWindow.hpp"
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"

namespace morlane {

// The viewing side's join of the host's frame records with its own receive and decode times.
// The join step itself belongs to the viewer's presentation path, so here the window and
// counts stay empty (no counters are kept yet) and drain() yields nothing until records have been seen.
class FrameTimingReceiver {
public:
    using Drain = FrameTimingReceiverDrain;

    explicit FrameTimingReceiver(std::shared_ptr<PhoneFrameTimingLog> log) : log_(std::move(log)) {}

    const std::shared_ptr<PhoneFrameTimingLog>& log() const { return log_; }
    std::optional<Drain> drain();

private:
    struct FrameTimingJoin {
        std::optional<std::uint32_t> offset;
    };
    std::mutex lock_;
    std::shared_ptr<PhoneFrameTimingLog> log_;
    FrameTimingJoin join_;
    LatencyWindow window_;
    bool sawRecords_ = false;
};

}  // namespace morlane
