#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/NativeInteraction.hpp"

namespace morlane {

// The host's side of input capability tokens: it issues short-lived tokens bound to the input
// epoch, admits actions that carry a fresh one, and tells the phone when a hold has ended.
// A plain value used on the main thread only. Times are uptime seconds.
struct NativeInputFreshness {
    enum class Admission { legacy, upgraded, terminate };

    struct Issued {
        std::string value;
        std::uint64_t epoch = 0;
        double expires = 0;
        bool operator==(const Issued&) const = default;
    };

    bool upgraded = false;
    std::vector<Issued> issued;  // oldest first
    double lifetime = 1.0;
    std::size_t limit = 8;

    // A new token (upper-case UUID text) for `epoch`, valid for `lifetime`; prunes expired and
    // foreign-epoch tokens first and keeps at most `limit`.
    NativeInteraction capability(std::uint64_t epoch, double now, double doubleClickInterval);

    Admission admit(const RemoteAction& action, std::uint64_t epoch, double now);

    // When the action may still be posted: +infinity for legacy input, -infinity when it can
    // never be, otherwise its token's expiry.
    double postingDeadline(const RemoteAction& action, std::uint64_t epoch) const;

    bool acceptsRelease(const RemoteAction& action, std::uint64_t epoch,
                        const std::optional<std::string>& activeHold) const;

    // The "release" notice for a hold that ended (none when upgraded and no hold is given).
    std::optional<RemoteAction> releaseNotice(std::uint64_t epoch,
                                              const std::optional<std::string>& releasedHold) const;

    // The notice for a "dragDown" that was not carried out while another hold (or none) is held.
    std::optional<RemoteAction> rejectedDragDownNotice(const RemoteAction& action,
                                                       const std::optional<std::string>& activeHold) const;

    bool operator==(const NativeInputFreshness&) const = default;
};

}  // namespace morlane
