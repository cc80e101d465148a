#pragma once

#include <functional>
#include <optional>

#include "RemoteHost/Views/HostActions.hpp"

namespace morlane {

class RemoteHostModel;

// What only a window's container can do, handed to the live binding.
struct HostWindowActions {
    std::function<void()> finishSetup;
    std::function<void()> openSetup;
    std::function<void()> openSettings;
    // None: pairing a new phone requests pairing, then opens setup.
    std::optional<std::function<void()>> pairNewPhone;
    std::function<void()> quit;
};

// Every field bound to the one model, or to the container's window actions. Fields whose host
// part is not built yet (away mode, big text's restore, guests, the diagnostics store, the agent
// link reset) stay empty and do nothing.
HostActions liveHostActions(RemoteHostModel& model, HostWindowActions window);

}  // namespace morlane
