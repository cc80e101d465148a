#pragma once

#include <string>

#include "Platform/Pasteboard/Pasteboard.hpp"

namespace morlane {

// Puts a guest link on the clipboard. The link carries the invite's secret, so beside the text
// it carries the password managers' secret hint and the concealed and transient markers:
// clipboard history keepers skip it, and our own clipboard sync never sends such a copy to the
// phone. True when the clipboard took it.
bool copyGuestLink(Pasteboard& pasteboard, const std::string& url);

}  // namespace morlane
