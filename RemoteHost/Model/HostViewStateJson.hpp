#pragma once

#include "Foundation/Json.hpp"
#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {

// A snapshot read back from the JSON form of toJson() (the host's "state" line): fields left
// out or null keep a fresh snapshot's values. Reads the fields the windows draw; throws
// std::invalid_argument for an unknown case word or a value of the wrong type.
HostViewState hostViewStateFromJson(const Json& json);

}  // namespace morlane
