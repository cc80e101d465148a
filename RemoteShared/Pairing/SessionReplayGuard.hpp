#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morlane {

// Refuses messages of another session and messages already seen. Installed with
// lastSequence 0 when a session or an enrollment begins; only ever moves forward.
struct SessionReplayGuard {
    std::string request;
    std::string session;
    std::uint64_t lastSequence = 0;

    // Accepts a message whose request and session match and whose sequence is greater than
    // lastSequence, which then becomes that sequence. Otherwise throws RemoteError::stale and
    // leaves the guard unchanged.
    void accept(std::string_view messageRequest, std::string_view messageSession, std::uint64_t sequence);

    bool operator==(const SessionReplayGuard&) const = default;
};

}  // namespace morlane
