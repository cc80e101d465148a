/*
 * Builds the host's answers as RemoteAction values and keeps no state; numbering and sending are
 * left to the caller. Where no answer is due the result is empty, so an invalid probe is dropped
 * without an error.
 */
#include "RemoteShared/Protocol/ControlReplies.hpp"

#include <algorithm>
#include <limits>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::ControlReplies {

std::optional<RemoteAction> clockProbeAnswer(const RemoteAction& heartbeat, std::optional<double> lastArrivalMs,
                                             double t1, double t2) {
    if (heartbeat.action != "heartbeat" || !heartbeat.clock) return std::nullopt;
    const ClockProbe& probe = *heartbeat.clock;
    if (probe.hostReceivedMs || probe.hostSentMs) return std::nullopt;
    try {
        probe.validate();
    } catch (const RemoteError&) {
        return std::nullopt;
    }
    // Without an arrival stamp, infinity makes min pick t1. A stamp later than t1 is capped too:
    // arrival 130, t1 120 and t2 121 give 120 and 121. This keeps received no later than sent, as
    // ClockProbe::validate demands, provided t1 is not above t2.
    const double arrival = lastArrivalMs.value_or(std::numeric_limits<double>::infinity());
    RemoteAction answer;
    answer.action = "heartbeat";
    answer.epoch = heartbeat.epoch;
    answer.clock = ClockProbe{probe.phoneMs, std::min(arrival, t1), t2};
    return answer;
}

std::optional<RemoteAction> inputAppliedReceipt(const RemoteAction& received, bool accepted,
                                                const std::set<std::string, std::less<>>& phoneFeatures,
                                                std::uint64_t epoch) {
    if (!received.inputRequestID || !InputAppliedReceipt::isReceiptAction(received.action) ||
        phoneFeatures.count(inputReceiptFeature) == 0) {
        return std::nullopt;
    }
    RemoteAction receipt;
    receipt.action = "inputApplied";
    receipt.epoch = epoch;
    // A refused input still gets a receipt, with accepted false. The epoch set above is the
    // caller's, whereas the clock answer repeats the epoch of the heartbeat.
    receipt.inputAppliedReceipt = InputAppliedReceipt{*received.inputRequestID, received.action, accepted};
    return receipt;
}

}  // namespace morlane::ControlReplies
