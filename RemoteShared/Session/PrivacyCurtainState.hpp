#pragma once

#include <array>
#include <string_view>

#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The privacy curtain's state as the host reports it; made from exactly one of its six words.
enum class PrivacyCurtainState { off, pending, up, liftedLocally, unavailable, failed };

template <>
struct EnumWords<PrivacyCurtainState> {
    static constexpr std::array<std::string_view, 6> words{"off",           "pending",     "up",
                                                           "liftedLocally", "unavailable", "failed"};
};

}  // namespace morlane
