#pragma once

#include <optional>
#include <string>

namespace morlane {

// How the paired phone's name is shown.
namespace PhoneDisplayName {
// The cleaned name; "Your iPhone" when there is none; the generic model names
// ("iphone", "ipad", "ipod touch" in any letter case) become "Your iPhone", "Your iPad" and
// "Your iPod touch".
std::string display(const std::optional<std::string>& name);
}  // namespace PhoneDisplayName

}  // namespace morlane
