#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "RemoteShared/Protocol/RemoteAction.hpp"

// The host's protocol replies to two kinds of phone message: clock probes and tagged input.
namespace morlane::ControlReplies {

// The phone's feature word that asks for input receipts.
inline constexpr std::string_view inputReceiptFeature = "features.32";

// The heartbeat that answers the clock probe of a received heartbeat, or nothing when it
// carries no probe, the probe already has host stamps, or the probe is invalid.
// `lastArrivalMs` is the data channel's arrival stamp of the latest control message (absent
// when there is none); `t1` and `t2` are host-clock readings before and after reading it.
std::optional<RemoteAction> clockProbeAnswer(const RemoteAction& heartbeat, std::optional<double> lastArrivalMs,
                                             double t1, double t2);

// The "inputApplied" receipt for an executed or refused input action, or nothing when the
// action asked for none, is not a receipt action, or the phone did not announce receipts.
std::optional<RemoteAction> inputAppliedReceipt(const RemoteAction& received, bool accepted,
                                                const std::set<std::string, std::less<>>& phoneFeatures,
                                                std::uint64_t epoch);

}  // namespace morlane::ControlReplies
