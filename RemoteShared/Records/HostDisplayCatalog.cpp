/*
 * Sorts a copy of the displays, then filters it and fills a descriptor for each display that
 * survives. Sorting comes first, so when the list is full or an identifier repeats, the main
 * display and lower identifiers win.
 */
#include "RemoteShared/Records/HostDisplayCatalog.hpp"

#include <algorithm>
#include <set>

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

std::vector<DisplayDescriptor> HostDisplayCatalog::descriptors(const std::vector<Display>& displays) {
    std::vector<Display> sorted = displays;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Display& a, const Display& b) {
        if (a.main != b.main) return a.main;
        return a.id < b.id;
    });
    std::vector<DisplayDescriptor> out;
    std::set<std::uint32_t> seen;
    for (const auto& display : sorted) {
        // Counts accepted descriptors, so skipped displays do not use up places.
        if (out.size() >= maxDisplays) break;
        if (display.id == 0) continue;
        // If a main and another display both have id 5, the main one stays. The id is recorded
        // before validation, so a duplicate is skipped even when the first entry is then rejected.
        if (!seen.insert(display.id).second) continue;
        DisplayDescriptor descriptor;
        descriptor.id = display.id;
        descriptor.name = cleanName(display.name, display.id);
        descriptor.width = display.width;
        descriptor.height = display.height;
        descriptor.pixelWidth = display.pixelWidth;
        descriptor.pixelHeight = display.pixelHeight;
        descriptor.main = display.main;
        try {
            descriptor.validate();
        } catch (const RemoteError&) {
            // One invalid display is left out without losing the rest of the list.
            continue;
        }
        out.push_back(std::move(descriptor));
    }
    return out;
}

std::string HostDisplayCatalog::cleanName(std::string_view name, std::uint32_t id) {
    // Removal comes before trimming, since taking away a control character at the edge can expose
    // white space.
    const std::string trimmed = text::trimmingWhitespace(text::removingControlAndFormat(name));
    if (trimmed.empty()) return "Display " + std::to_string(id);
    return text::prefixBytes(trimmed, 64);
}

}  // namespace morlane
