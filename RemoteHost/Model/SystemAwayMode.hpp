#pragma once

#include <memory>
#include <string>

#include "Foundation/Executor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "Platform/Power/PowerSupply.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// Away mode over this computer's services: logind's lock (its LockedHint followed on its own
// connection), the raw local-input watch on `display` (posts recorded in `ownPosts`, the phone's
// input, are not someone at the computer), the power reading `power` (none: the kernel's power
// supplies, without the power-saver profile), the desktop's lock-settings policy, a half-second
// ticker on `main` and the steady clock.
std::shared_ptr<HostAwayMode> makeSystemAwayMode(const std::string& display, Executor& main,
                                                 std::shared_ptr<OwnPostLedger> ownPosts,
                                                 std::shared_ptr<const HostPowerSourceReading> power = nullptr);

}  // namespace morlane
