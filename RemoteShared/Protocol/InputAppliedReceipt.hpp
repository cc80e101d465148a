#pragma once

#include <set>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"

namespace morlane {

// The host's answer to a tagged input action: whether that input took effect.
struct InputAppliedReceipt {
    std::string requestID;
    std::string kind;
    bool accepted = false;

    // The input actions that may ask for and receive a receipt.
    static const std::set<std::string, std::less<>>& actions();
    static bool isReceiptAction(std::string_view action);

    // Throws RemoteError::invalidMessage unless requestID is an identifier and kind a receipt action.
    void validate() const;

    Json toJson() const;
    static InputAppliedReceipt fromJson(const Json& json);

    bool operator==(const InputAppliedReceipt&) const = default;
};

}  // namespace morlane
