#pragma once

#include "Foundation/Json.hpp"
#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {

// A snapshot read back from the JSON form of toJson() (the host's "state" line): fields left
// out or null keep a fresh snapshot's values. Reads the fields the windows draw; throws
// std::invalid_argument for an unknown case word or a value of the wrong type.
// Dates (pairing.expires, pausedUntil, sessionStartedAt) are wall seconds or
// "YYYY-MM-DDTHH:MM:SSZ" texts.
HostViewState hostViewStateFromJson(const Json& json);
// One such date as wall seconds (since 2001); throws std::invalid_argument for anything else,
// naming `field`.
double hostWallDateFromJson(const Json& value, const char* field);

}  // namespace morlane
