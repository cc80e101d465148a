#pragma once

#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane::test {

inline constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kUUID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Replaces every "$ID" in a JSON text with kID and "$UUID" with kUUID.
std::string expand(std::string_view text);

// An action from a JSON object text; the six always-present fields default to neutral values
// when the text leaves them out.
RemoteAction actionFrom(std::string_view json);

// True when validate() accepts the action; false when it throws RemoteError::invalidMessage.
bool accepts(const RemoteAction& action);

// A JSON object that carries all 52 fields, each with a decodable value.
Json everyFieldJson();

}  // namespace morlane::test
