#pragma once

#include <cstdint>
#include <optional>

namespace morlane {

// The uid that owns the local TCP socket 127.0.0.1:<localPort> connected to 127.0.0.1:<remotePort>
// (the kernel's socket diagnostics, else /proc/net/tcp); nothing when no such socket exists. An
// accepted socket belongs to whoever made the listening one, so asking for the far end of our own
// connection names the user whose program answered it.
std::optional<unsigned> loopbackSocketOwner(std::uint16_t localPort, std::uint16_t remotePort);

}  // namespace morlane
