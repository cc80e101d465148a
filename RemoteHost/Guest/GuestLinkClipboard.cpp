/*
 * Builds one list, the link under each plain text type and then the markers, and hands it over in
 * a single write so that they arrive together.
 */
#include "RemoteHost/Guest/GuestLinkClipboard.hpp"

#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"

namespace morlane {

bool copyGuestLink(Pasteboard& pasteboard, const std::string& url) {
    std::vector<PasteboardItem> items;
    for (const char* type : SystemHostPasteboard::plainTextTypes) items.push_back({type, toBytes(url)});
    items.push_back({"x-kde-passwordManagerHint", toBytes("secret")});
    // Empty data, since the type's presence alone is the mark.
    items.push_back({"org.nspasteboard.ConcealedType", {}});
    items.push_back({"org.nspasteboard.TransientType", {}});
    items.push_back({SystemHostPasteboard::sourceMarker, toBytes(SystemHostPasteboard::bundleIdentifier)});
    return pasteboard.write(std::move(items));
}

}  // namespace morlane
