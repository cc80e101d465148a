/*
 * Describes the scope of a capture and narrows the advertised features to match it. forScope()
 * derives label and viewOnly from the kind, and validate() holds received frames to the same link
 * between kind and viewOnly. SharedCaptureScopePolicy applies the same split: display keeps
 * everything, the other kinds get a fixed list.
 */
#include "RemoteShared/Records/CaptureScopeFrame.hpp"

#include <algorithm>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = CaptureScopeFrame;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::epoch>("epoch"),
        wire::field<&R::kind>("kind"),
        wire::field<&R::label>("label"),
        wire::field<&R::viewOnly>("viewOnly"));
    return table;
}

}  // namespace

CaptureScopeFrame CaptureScopeFrame::forScope(std::uint64_t epoch, Kind kind) {
    CaptureScopeFrame frame;
    frame.epoch = epoch;
    frame.kind = kind;
    switch (kind) {
    case Kind::display: frame.label = "Entire display"; break;
    case Kind::application: frame.label = "Shared application"; break;
    case Kind::window: frame.label = "Shared window"; break;
    }
    // Must stay in step with the last check in validate(), or the host's own frames would be
    // rejected.
    frame.viewOnly = kind != Kind::display;
    return frame;
}

void CaptureScopeFrame::validate() const {
    using records::require;
    require(version == 1);
    // forScope() copies the epoch unchecked, so a frame built with epoch 0 fails here.
    require(epoch != 0);
    require(!label.empty() && label.size() <= 128);
    require(records::hasNoControlOrFormat(label));
    require(viewOnly == (kind != Kind::display));
}

Json CaptureScopeFrame::toJson() const { return fields().encode(*this); }

CaptureScopeFrame CaptureScopeFrame::fromJson(const Json& json) {
    return fields().decode(json, "captureScope");
}

const std::vector<std::string>& SharedCaptureScopePolicy::viewOnlyFeatures() {
    static const std::vector<std::string> words{
        "capture-scope-v1", "pause.1", "viewOnlyLive.2", "ladder.1",
        "vitals.1", "video.ltr.1", "video.refine.1", "video.timing.1"};
    return words;
}

std::vector<std::string> SharedCaptureScopePolicy::features(const std::vector<std::string>& words,
                                                            CaptureScopeFrame::Kind kind) {
    if (kind == CaptureScopeFrame::Kind::display) return words;
    const auto& allowed = viewOnlyFeatures();
    std::vector<std::string> kept;
    for (const auto& word : words) {
        // For a window, "pause.1", "other.1", "ladder.1" becomes "pause.1", "ladder.1". A new
        // feature word stays hidden from view-only scopes until it is added to the list.
        if (std::find(allowed.begin(), allowed.end(), word) != allowed.end()) kept.push_back(word);
    }
    return kept;
}

}  // namespace morlane
