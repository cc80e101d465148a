/*
 * Picks a preset's label, treating anything but sharp as "Performance".
 */
#include "RemoteShared/Records/StreamQuality.hpp"

namespace morlane {

std::string_view title(StreamQuality quality) {
    return quality == StreamQuality::sharp ? "Quality" : "Performance";
}

}  // namespace morlane
