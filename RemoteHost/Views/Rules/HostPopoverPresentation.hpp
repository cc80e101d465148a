#pragma once

// What the popover and the Settings status panel show for one snapshot of the host.

#include "RemoteShared/Views/HostArtScene.hpp"

namespace morlane {

struct HostPopoverPresentation {
    // The popover's overall look; the art of its strip follows it.
    using Mood = HostArtMood;
};

}  // namespace morlane
