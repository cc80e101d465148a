#pragma once

#include <string>
#include <string_view>

// Texts shown to a person are written once, in the product's own words, which call the computer
// "Mac" and name its places as macOS does. These functions give the words a user of this platform
// reads; the one table of changes lives in PlatformWords.cpp. Wire words, record keys, type names
// and log fields never pass through here.
namespace morlane {

// The text with every platform word of the table replaced, matched as whole words ("Mac" and
// "Mac's", never "MacVitals" or "lockMac"). A replacement that starts a sentence starts with a
// capital. Text already in this platform's words comes back unchanged.
std::string platformText(std::string_view text);

// The same for a fixed text that must stay a C string: the result lives as long as the process.
const char* platformLiteral(const char* text);

}  // namespace morlane
