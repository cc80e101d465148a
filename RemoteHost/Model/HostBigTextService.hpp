#pragma once

#include <memory>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// Big text on the X display `display` (empty: $DISPLAY) through RandR, for the host model: the
// controller over the live mode switcher, the window keeper and the restore file, with RandR's
// notices watched on the Qt main loop. Null (no big text) when the display cannot be opened.
// `main` is the model's main executor; the developer switch "disableBigTextVerifiedCompletion"
// is read once from `defaults`.
std::shared_ptr<HostBigText> makeBigText(const std::string& display, Executor& main, Defaults& defaults);

}  // namespace morlane
