#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Foundation/Mutex.hpp"
#include "RemoteShared/Media/BulkAdmissionPolicy.hpp"
#include "RemoteShared/Media/PeerMediaSeams.hpp"

namespace morlane {

// Admits bulk data (file chunks, refinement images) beside the live video one message at a
// time, so that bulk data takes what the video leaves and no more: a token bucket refilled at
// the admission rate, a per-route rate probe, 15 s of round-trip history, and a fast lane for
// a quiet local network. Times are seconds of system uptime.
// Shared between threads: `observe` and `observeGuests` on the main thread, `messageBytes`,
// `queueBytes` and `permits` on the file-transfer and refinement queues, `end` where the peer
// closes. Every operation holds `lock_` throughout.
class MediaResourceBudget final : public MediaResourceBudgetLink {
public:
    static constexpr const char* fastLaneDisabledKey = "morlaneFileFastLaneDisabled";

    explicit MediaResourceBudget(bool fastLane);

    // One statistics interval.
    void observe(const MediaCapacityObservation& observation) override;
    // How many guest replicas send and their summed rate (absent when any guest's is unknown).
    void observeGuests(std::int64_t count, std::optional<double> kbps, double at);
    // The peer closed: nothing is admitted any more.
    void end() override;

    // The largest bulk message allowed now, framing included.
    std::size_t messageBytes(double at) override;
    // The most bulk bytes that may wait in the send buffers now.
    std::size_t queueBytes(double at) override;
    // Whether a message of `bytes` may be sent now; `controlBuffered` and `bulkBuffered` are the
    // channels' buffered amounts (absent when a channel is not open). A true answer has
    // charged the message: the caller must send it.
    bool permits(std::size_t bytes, double at, std::optional<std::uint64_t> controlBuffered,
                 std::optional<std::uint64_t> bulkBuffered) override;

    // Written by the video sender: the ladder is below its top rung.
    void setLadderSteppedDown(bool steppedDown) override;
    // Written by the media signalling after each remote description.
    void setPeerTakesLargeMessages(bool large);
    // The peer's session description: whether it takes large messages.
    void remoteDescriptionApplied(std::string_view sdp) override;

    // The last observation as kept, with the budget's bulk and probe rates filled in.
    std::optional<MediaCapacityObservation> lastObservation();

private:
    struct RttSample {
        double at;
        double ms;
    };
    struct GuestReport {
        std::int64_t count = 0;
        double at = 0;
        std::optional<double> kbps = 0.0;
    };

    std::optional<double> baselineRTT() const MORLANE_REQUIRES(lock_);
    std::optional<double> admissionRate(double at) const MORLANE_REQUIRES(lock_);
    bool fastLanePreconditions(double at) const MORLANE_REQUIRES(lock_);
    bool onFastLane(double at) const MORLANE_REQUIRES(lock_);
    bool refuseAndReset(double at) MORLANE_REQUIRES(lock_);

    Mutex lock_;
    std::optional<MediaCapacityObservation> observation_ MORLANE_GUARDED_BY(lock_);
    std::vector<RttSample> rttSamples_ MORLANE_GUARDED_BY(lock_);
    double tokens_ MORLANE_GUARDED_BY(lock_) = 0;
    std::optional<double> lastCredit_ MORLANE_GUARDED_BY(lock_);
    bool ended_ MORLANE_GUARDED_BY(lock_) = false;
    GuestReport guests_ MORLANE_GUARDED_BY(lock_);
    std::optional<BulkRateProbe> probe_ MORLANE_GUARDED_BY(lock_);
    std::uint64_t windowAdmittedBytes_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t windowAdmittedSends_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t windowQueueRefusals_ MORLANE_GUARDED_BY(lock_) = 0;
    std::optional<std::uint64_t> windowMinimumBuffered_ MORLANE_GUARDED_BY(lock_);
    std::uint64_t windowStartBuffered_ MORLANE_GUARDED_BY(lock_) = 0;
    std::optional<std::uint64_t> lastBuffered_ MORLANE_GUARDED_BY(lock_);
    const bool fastLaneEnabled_;
    bool ladderSteppedDown_ MORLANE_GUARDED_BY(lock_) = false;
    bool peerTakesLargeMessages_ MORLANE_GUARDED_BY(lock_) = false;
};

}  // namespace morlane
