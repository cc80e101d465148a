/*
 * Builds one static table that pairs each RemoteAction member with its JSON key, and runs key
 * listing, encoding, decoding and comparison as walks over it. A member's type decides its
 * handling: std::optional members may be missing, the other seven are required when decoding. The
 * order of the rows is the order in which fields are visited and keys are listed. Bounds, and
 * which payloads suit an action word, are left to validate(), which reads the same table for its
 * key checks.
 */
#include "RemoteShared/Protocol/RemoteActionFields.hpp"

// The field table, and the action's coding and comparison through it.

namespace morlane {

const RemoteActionTable& remoteActionTable() {
    // The number of rows must equal RemoteAction::fieldCount, or the result is not a
    // RemoteActionTable and this does not compile. A new member needs a row here and a higher
    // count; a member without a row would be left out of the JSON and ignored by operator==.
    static const RemoteActionTable table = wire::makeTable<RemoteAction>(
        wire::field<&RemoteAction::action>("action"),
        wire::field<&RemoteAction::macAudioRequested>("macAudioRequested"),
        wire::field<&RemoteAction::liveViewOnly>("liveViewOnly"),
        wire::field<&RemoteAction::liveViewOnlyRequestID>("liveViewOnlyRequestID"),
        wire::field<&RemoteAction::x>("x"),
        wire::field<&RemoteAction::y>("y"),
        wire::field<&RemoteAction::text>("text"),
        wire::field<&RemoteAction::key>("key"),
        wire::field<&RemoteAction::modifiers>("modifiers"),
        wire::field<&RemoteAction::epoch>("epoch"),
        wire::field<&RemoteAction::interaction>("interaction"),
        wire::field<&RemoteAction::pencil>("pencil"),
        wire::field<&RemoteAction::pointerLocatorSupported>("pointerLocatorSupported"),
        wire::field<&RemoteAction::pointerProbe>("pointerProbe"),
        wire::field<&RemoteAction::pointerLocation>("pointerLocation"),
        wire::field<&RemoteAction::pointerSync>("pointerSync"),
        wire::field<&RemoteAction::streamQuality>("streamQuality"),
        wire::field<&RemoteAction::textFocusProbe>("textFocusProbe"),
        wire::field<&RemoteAction::textFocusEditable>("textFocusEditable"),
        wire::field<&RemoteAction::textFocusSecure>("textFocusSecure"),
        wire::field<&RemoteAction::textFocusGeometry>("textFocusGeometry"),
        wire::field<&RemoteAction::textFocusRect>("textFocusRect"),
        wire::field<&RemoteAction::clipboard>("clipboard"),
        wire::field<&RemoteAction::file>("file"),
        wire::field<&RemoteAction::features>("features"),
        wire::field<&RemoteAction::hostState>("hostState"),
        wire::field<&RemoteAction::hostStream>("hostStream"),
        wire::field<&RemoteAction::curtain>("curtain"),
        wire::field<&RemoteAction::hostEvent>("hostEvent"),
        wire::field<&RemoteAction::away>("away"),
        wire::field<&RemoteAction::displays>("displays"),
        wire::field<&RemoteAction::display>("display"),
        wire::field<&RemoteAction::agentAlert>("agentAlert"),
        wire::field<&RemoteAction::clock>("clock"),
        wire::field<&RemoteAction::videoFeedback>("videoFeedback"),
        wire::field<&RemoteAction::screenPixels>("screenPixels"),
        wire::field<&RemoteAction::viewport>("viewport"),
        wire::field<&RemoteAction::phoneLoad>("phoneLoad"),
        wire::field<&RemoteAction::captureRegion>("captureRegion"),
        wire::field<&RemoteAction::ladder>("ladder"),
        wire::field<&RemoteAction::busy>("busy"),
        wire::field<&RemoteAction::macVitals>("macVitals"),
        wire::field<&RemoteAction::mode>("mode"),
        wire::field<&RemoteAction::modeReason>("modeReason"),
        wire::field<&RemoteAction::captureScope>("captureScope"),
        wire::field<&RemoteAction::looksLikeWidth>("looksLikeWidth"),
        wire::field<&RemoteAction::scaleError>("scaleError"),
        wire::field<&RemoteAction::scaleRequestID>("scaleRequestID"),
        wire::field<&RemoteAction::wakeRequest>("wakeRequest"),
        wire::field<&RemoteAction::wakeReply>("wakeReply"),
        wire::field<&RemoteAction::inputRequestID>("inputRequestID"),
        wire::field<&RemoteAction::inputAppliedReceipt>("inputAppliedReceipt"));
    return table;
}

const std::vector<std::string_view>& RemoteAction::fieldKeys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> result;
        // The views point at the string literals passed to wire::field, so they stay valid after
        // this call.
        for (const auto& f : remoteActionTable().fields()) result.push_back(f.key);
        return result;
    }();
    return keys;
}

std::vector<std::string_view> RemoteAction::presentKeys() const {
    std::vector<std::string_view> keys;
    for (const auto& f : remoteActionTable().fields()) {
        // Always-present fields report true, so the result has at least seven keys; a heartbeat
        // that adds only clock yields eight.
        if (f.present(*this)) keys.push_back(f.key);
    }
    return keys;
}

Json RemoteAction::toJson() const { return remoteActionTable().encode(*this); }

// "action" is just the label in error messages, as in: action: missing "epoch". The result is
// decoded but not validated.
RemoteAction RemoteAction::fromJson(const Json& json) { return remoteActionTable().decode(json, "action"); }

bool RemoteAction::operator==(const RemoteAction& other) const {
    // Doubles compare by IEEE rules, so an action whose x is NaN is not equal even to itself.
    return remoteActionTable().equal(*this, other);
}

}  // namespace morlane
