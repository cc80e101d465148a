/*
 * Tests request, session and sequence together before storing anything, so a refused message moves
 * nothing. Gaps are allowed: after 5, a 9 passes and a later 7 is stale.
 */
#include "RemoteShared/Pairing/SessionReplayGuard.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

void SessionReplayGuard::accept(std::string_view messageRequest, std::string_view messageSession,
                                std::uint64_t sequence) {
    if (messageRequest != request || messageSession != session || sequence <= lastSequence) {
        throw RemoteError::stale();
    }
    lastSequence = sequence;
}

}  // namespace morlane
