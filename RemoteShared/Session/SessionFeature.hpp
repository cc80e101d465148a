#pragma once

#include <string>
#include <vector>

namespace morlane {

// The feature words the host can support, in the order it announces them.
struct SessionFeature {
    static const std::vector<std::string>& host();
};

}  // namespace morlane
