/*
 * Checks causal input envelopes, filters repeated motion packets and works out which motion steps
 * still have to be applied. Decoding does not enforce the envelope rules; validate() does, and
 * missing() runs it first because its gap test relies on consecutive ordinals. The replay window
 * tracks packet numbers, while the ledger compares segment ordinals.
 */
#include "RemoteShared/Records/InputCausalEnvelope.hpp"

#include <algorithm>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& segmentFields() {
    static const auto table = wire::makeTable<InputMotionSegment>(
        wire::field<&InputMotionSegment::ordinal>("ordinal"),
        wire::field<&InputMotionSegment::action>("action"));
    return table;
}

const auto& envelopeFields() {
    using R = InputCausalEnvelope;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::kind>("kind"),
        wire::field<&R::nonce>("nonce"),
        wire::field<&R::anchor>("anchor"),
        wire::field<&R::epoch>("epoch"),
        wire::field<&R::applied>("applied"),
        wire::field<&R::segments>("segments"));
    return table;
}

}  // namespace

Json InputMotionSegment::toJson() const { return segmentFields().encode(*this); }

InputMotionSegment InputMotionSegment::fromJson(const Json& json) {
    return segmentFields().decode(json, "segment");
}

bool InputCausalEnvelope::validID(std::string_view id) { return records::isLowerHex(id, 32); }

void InputCausalEnvelope::validate() const {
    using records::require;
    require(version == 1);
    require(std::find(kinds.begin(), kinds.end(), kind) != kinds.end());
    require(validID(nonce));
    require(validID(anchor));
    require(epoch != 0);
    require(segments.size() <= maxSegments);
    // An envelope without segments may be of any listed kind, and its applied value is then not
    // tied to a segment.
    if (segments.empty()) return;
    require(kind == "motion" || kind == "barrier");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        require(segment.ordinal != 0);
        require(segment.action.action == "move" || segment.action.action == "moveTo");
        require(segment.action.epoch == epoch);
        segment.action.validate();
        // Ordinals must rise by exactly one. A step past the largest value wraps to 0, which the
        // nonzero check above rejects.
        if (i > 0) require(segment.ordinal == segments[i - 1].ordinal + 1);
    }
    require(segments.back().ordinal == applied);
}

Json InputCausalEnvelope::toJson() const { return envelopeFields().encode(*this); }

InputCausalEnvelope InputCausalEnvelope::fromJson(const Json& json) {
    return envelopeFields().decode(json, "input");
}

bool InputMotionReplay::accepts(std::uint64_t packet) {
    if (packet == 0) return false;
    // With newest at 300, packet 171 is too old while 172 can still be accepted once. The 129
    // guard keeps the unsigned subtraction from wrapping.
    if (newest >= 129 && packet < newest - 128) return false;
    if (!seen.insert(packet).second) return false;
    newest = std::max(newest, packet);
    const std::uint64_t floor = newest < 128 ? 0 : newest - 128;
    seen.erase(seen.begin(), seen.lower_bound(floor));
    return true;
}

std::vector<InputMotionSegment> InputAppliedLedger::missing(const InputCausalEnvelope& envelope) const {
    envelope.validate();
    std::vector<InputMotionSegment> out;
    for (const auto& segment : envelope.segments) {
        if (segment.ordinal > applied) out.push_back(segment);
    }
    if (!out.empty()) {
        // With 5 applied, segments 4 to 7 yield 6 and 7, but segments 7 to 9 are stale because 6
        // would be skipped.
        if (out.front().ordinal != applied + 1) throw RemoteError::stale();
        return out;
    }
    if (applied >= envelope.applied) return out;
    throw RemoteError::stale();
}

}  // namespace morlane
