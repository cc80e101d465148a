// Temporary: stands in for the error texts until they land on main. Weak, so the real
// definitions win as soon as they are linked.
#include <string>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

__attribute__((weak)) const std::string& RemoteError::errorDescription() const noexcept {
    static const std::string text = "error";
    return text;
}

__attribute__((weak)) const char* RemoteError::name(Kind) noexcept { return "error"; }

}  // namespace morlane
