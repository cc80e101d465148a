/*
 * Defines which input actions can get a receipt, and checks and converts the receipts themselves.
 * One word set serves every test: isReceiptAction looks it up, validate() applies that to the
 * kind, and ControlReplies asks it before building a receipt.
 */
#include "RemoteShared/Protocol/InputAppliedReceipt.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
// Built on first use and shared by toJson and fromJson; each entry ties a member to its JSON key.
const auto& receiptTable() {
    static const auto table =
        wire::makeTable<InputAppliedReceipt>(wire::field<&InputAppliedReceipt::requestID>("requestID"),
                                             wire::field<&InputAppliedReceipt::kind>("kind"),
                                             wire::field<&InputAppliedReceipt::accepted>("accepted"));
    return table;
}
}  // namespace

// The transparent comparator std::less<> lets isReceiptAction look up a string_view without
// building a std::string.
const std::set<std::string, std::less<>>& InputAppliedReceipt::actions() {
    static const std::set<std::string, std::less<>> words{"click",    "right",  "double", "middle",
                                                          "auxClick", "dragUp", "key",    "text"};
    return words;
}

bool InputAppliedReceipt::isReceiptAction(std::string_view action) { return actions().count(action) > 0; }

void InputAppliedReceipt::validate() const {
    wire::require(wire::isIdentifier(requestID));
    wire::require(isReceiptAction(kind));
}

Json InputAppliedReceipt::toJson() const { return receiptTable().encode(*this); }

InputAppliedReceipt InputAppliedReceipt::fromJson(const Json& json) {
    return receiptTable().decode(json, "inputAppliedReceipt");
}

}  // namespace morlane
