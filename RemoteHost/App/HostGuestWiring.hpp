#pragma once

#include <memory>

#include "Foundation/Executor.hpp"

namespace morlane {

class HostGuestService;
class Pasteboard;

// Guest viewing in the running application: one guest controller for the life of the process,
// its peers video-only connections on the media library, its links put on `clipboard` marked
// secret (nothing is copied without a clipboard). `allowLoopback` lets the guests' peers gather
// on loopback interfaces (tests on one machine). The host model installs the rest.
std::shared_ptr<HostGuestService> makeHostGuests(Executor& main, std::shared_ptr<Pasteboard> clipboard,
                                                 bool allowLoopback);

}  // namespace morlane
