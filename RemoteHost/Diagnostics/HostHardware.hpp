#pragma once

#include <string>
#include <string_view>

namespace morlane::HostHardware {

// The machine's model name from the firmware tables (DMI product name); "?" when unknown.
std::string model();
// The operating system's name and version (PRETTY_NAME of /etc/os-release); "?" when unknown.
std::string osVersion();

// The model text of a DMI product-name file: trimmed, invalid UTF-8 repaired, "?" when empty.
std::string modelFromProductName(std::string_view contents);
// The version text of an os-release file: PRETTY_NAME, else NAME and VERSION; "?" when absent.
std::string osVersionFromOsRelease(std::string_view contents);

}  // namespace morlane::HostHardware
