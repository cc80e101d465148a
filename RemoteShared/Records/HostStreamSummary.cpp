/*
 * Converts a host's streaming measurements to and from JSON and checks that the values present lie
 * within fixed ranges. One field table drives encoding, decoding and equality, while validate()
 * names the fields again, so the two lists have to be kept in step by hand. An absent value passes
 * the range checks, which keeps a field left unset distinct from a reported zero. Nested records
 * are checked by their own validate() methods.
 */
#include "RemoteShared/Records/HostStreamSummary.hpp"

#include <cmath>
#include <initializer_list>

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& summaryTable() {
    // A function-local static, so C++ builds it once on the first call, even when several threads
    // arrive together. It describes members and holds no summary's values, so all summaries can
    // share it.
    static const auto table = wire::makeTable<HostStreamSummary>(
        wire::field<&HostStreamSummary::captureFPS>("captureFPS"),
        wire::field<&HostStreamSummary::captureLatencyMs>("captureLatencyMs"),
        wire::field<&HostStreamSummary::captureGapP90Ms>("captureGapP90Ms"),
        wire::field<&HostStreamSummary::captureGapMaxMs>("captureGapMaxMs"),
        wire::field<&HostStreamSummary::pushSkipped>("pushSkipped"),
        wire::field<&HostStreamSummary::droppedBeforeEncode>("droppedBeforeEncode"),
        wire::field<&HostStreamSummary::encodedFPS>("encodedFPS"),
        wire::field<&HostStreamSummary::encodeMs>("encodeMs"),
        wire::field<&HostStreamSummary::pacerDelayMs>("pacerDelayMs"),
        wire::field<&HostStreamSummary::sentFPS>("sentFPS"),
        wire::field<&HostStreamSummary::sentKbps>("sentKbps"),
        wire::field<&HostStreamSummary::targetKbps>("targetKbps"),
        wire::field<&HostStreamSummary::maxKbps>("maxKbps"),
        wire::field<&HostStreamSummary::qpAverage>("qpAverage"),
        wire::field<&HostStreamSummary::sentWidth>("sentWidth"),
        wire::field<&HostStreamSummary::sentHeight>("sentHeight"),
        wire::field<&HostStreamSummary::encoder>("encoder"),
        wire::field<&HostStreamSummary::hardwareEncoder>("hardwareEncoder"),
        wire::field<&HostStreamSummary::qualityLimitation>("qualityLimitation"),
        wire::field<&HostStreamSummary::encodeLatencyMs>("encodeLatencyMs"),
        wire::field<&HostStreamSummary::encodeLatencyP90Ms>("encodeLatencyP90Ms"),
        wire::field<&HostStreamSummary::encodeInFlightMax>("encodeInFlightMax"),
        wire::field<&HostStreamSummary::encodeBytesP50>("encodeBytesP50"),
        wire::field<&HostStreamSummary::keyFrameBytesMax>("keyFrameBytesMax"),
        wire::field<&HostStreamSummary::rateUpdates>("rateUpdates"),
        wire::field<&HostStreamSummary::encoderSessionAgeS>("encoderSessionAgeS"),
        wire::field<&HostStreamSummary::encoderDropped>("encoderDropped"),
        wire::field<&HostStreamSummary::encoderDeliveryDrops>("encoderDeliveryDrops"),
        wire::field<&HostStreamSummary::encoderSilentDrops>("encoderSilentDrops"),
        wire::field<&HostStreamSummary::encoderEvidence>("encoderEvidence"),
        wire::field<&HostStreamSummary::encoderSubmitted>("encoderSubmitted"),
        wire::field<&HostStreamSummary::encoderSuperseded>("encoderSuperseded"),
        wire::field<&HostStreamSummary::encoderRetired>("encoderRetired"),
        wire::field<&HostStreamSummary::encoderOutputs>("encoderOutputs"),
        wire::field<&HostStreamSummary::inputMainDelayP50Ms>("inputMainDelayP50Ms"),
        wire::field<&HostStreamSummary::inputMainDelayP95Ms>("inputMainDelayP95Ms"),
        wire::field<&HostStreamSummary::inputMainDelayMaxMs>("inputMainDelayMaxMs"),
        wire::field<&HostStreamSummary::inputPostP95Ms>("inputPostP95Ms"),
        wire::field<&HostStreamSummary::inputEvents>("inputEvents"),
        wire::field<&HostStreamSummary::phoneSendToArrivalP50Ms>("phoneSendToArrivalP50Ms"),
        wire::field<&HostStreamSummary::phoneSendToArrivalP95Ms>("phoneSendToArrivalP95Ms"),
        wire::field<&HostStreamSummary::phoneSendToArrivalMaxMs>("phoneSendToArrivalMaxMs"),
        wire::field<&HostStreamSummary::phoneSendToArrivalUncertaintyMs>("phoneSendToArrivalUncertaintyMs"),
        wire::field<&HostStreamSummary::phoneSendToArrivalSamples>("phoneSendToArrivalSamples"),
        wire::field<&HostStreamSummary::targetFPS>("targetFPS"),
        wire::field<&HostStreamSummary::displayRefreshHz>("displayRefreshHz"),
        wire::field<&HostStreamSummary::captureDisplay>("captureDisplay"),
        wire::field<&HostStreamSummary::captureGapMedianMs>("captureGapMedianMs"),
        wire::field<&HostStreamSummary::thermalState>("thermalState"),
        wire::field<&HostStreamSummary::lowPowerMode>("lowPowerMode"),
        wire::field<&HostStreamSummary::ladder>("ladder"),
        wire::field<&HostStreamSummary::busy>("busy"),
        wire::field<&HostStreamSummary::captureRegion>("captureRegion"),
        wire::field<&HostStreamSummary::sharpness>("sharpness"),
        wire::field<&HostStreamSummary::frameHostP50Ms>("frameHostP50Ms"),
        wire::field<&HostStreamSummary::frameHostP95Ms>("frameHostP95Ms"),
        wire::field<&HostStreamSummary::frameHostMaxMs>("frameHostMaxMs"),
        wire::field<&HostStreamSummary::frameRecords>("frameRecords"),
        wire::field<&HostStreamSummary::framesEncodedTotal>("framesEncodedTotal"),
        wire::field<&HostStreamSummary::macLink>("macLink"),
        wire::field<&HostStreamSummary::uniqueSourceFPS>("uniqueSourceFPS"),
        wire::field<&HostStreamSummary::resendFPS>("resendFPS"),
        wire::field<&HostStreamSummary::transportPriorityRequested>("transportPriorityRequested"),
        wire::field<&HostStreamSummary::bweCeilingKbps>("bweCeilingKbps"),
        wire::field<&HostStreamSummary::lanCeilingApplied>("lanCeilingApplied"),
        wire::field<&HostStreamSummary::senderQueueMs>("senderQueueMs"),
        wire::field<&HostStreamSummary::networkQueueMs>("networkQueueMs"),
        wire::field<&HostStreamSummary::backlogDrainMs>("backlogDrainMs"),
        wire::field<&HostStreamSummary::senderQueueGovernor>("senderQueueGovernor"));
    return table;
}

// One ceiling for several units, meant to stop absurd values more than unlikely ones. It is about
// 2.8 hours in milliseconds, 10 gigabits per second in kilobits, and nearly 116 days for
// encoderSessionAgeS.
constexpr double realBound = 10'000'000;
constexpr std::int64_t countBound = 100'000;

bool realOK(const std::optional<double>& value, double high = realBound) {
    // The test for an absent value comes first, so an empty optional is not dereferenced. The
    // lower bound is fixed at 0, so a negative duration or rate fails.
    return !value || wire::finiteIn(*value, 0, high);
}
bool intOK(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    // Both ends are included: with limits 1 and 240, the values 1 and 240 pass while 0 and 241
    // fail.
    return !value || (*value >= low && *value <= high);
}
bool textOK(const std::optional<std::string>& value, std::size_t maxBytes) {
    // size() counts bytes, not characters, so in UTF-8 text a limit of 48 has room for 24 two-byte
    // letters.
    return !value || value->size() <= maxBytes;
}
}  // namespace

void HostStreamSummary::validate() const {
    using wire::require;
    // The loop goes over addresses, so no optional is copied, and the braced list compiles only if
    // all entries have the same type. A new real-valued field has to be added here by hand, since
    // the field table does not lead validate() to it.
    for (const auto* real : {&captureFPS, &captureLatencyMs, &captureGapP90Ms, &captureGapMaxMs, &encodedFPS,
                              &encodeMs, &pacerDelayMs, &sentFPS, &sentKbps, &targetKbps, &maxKbps, &qpAverage,
                              &encodeLatencyMs, &encodeLatencyP90Ms, &encoderSessionAgeS, &captureGapMedianMs,
                              &inputMainDelayP50Ms, &inputMainDelayP95Ms, &inputMainDelayMaxMs, &inputPostP95Ms,
                              &phoneSendToArrivalP50Ms, &phoneSendToArrivalP95Ms, &phoneSendToArrivalMaxMs,
                              &phoneSendToArrivalUncertaintyMs, &uniqueSourceFPS, &resendFPS, &bweCeilingKbps,
                              &senderQueueMs, &networkQueueMs, &backlogDrainMs}) {
        require(realOK(*real));
    }
    for (const auto* count : {&pushSkipped, &droppedBeforeEncode, &sentWidth, &sentHeight, &encodeInFlightMax,
                               &rateUpdates, &encoderDropped, &encoderSilentDrops, &encoderDeliveryDrops,
                               &inputEvents, &encoderSubmitted, &encoderSuperseded, &encoderRetired,
                               &encoderOutputs}) {
        // The sent width and height share this bound with the counters. Exactly 100,000 passes and
        // 100,001 fails.
        require(intOK(*count, 0, countBound));
    }
    // Frame sizes are in bytes and can outgrow countBound: a key frame of 150,000 bytes would fail
    // there, so these two have a limit of 50 million.
    require(intOK(encodeBytesP50, 0, 50'000'000) && intOK(keyFrameBytesMax, 0, 50'000'000));
    require(textOK(encoder, 48) && textOK(qualityLimitation, 24));
    // The range starts at 1, so a host with no target has to leave the field out; sending 0 fails.
    require(intOK(targetFPS, 1, 240));
    // Infinity fails the upper comparison and NaN is tested by name. Zero passes here, unlike in
    // targetFPS.
    require(!displayRefreshHz || (!std::isnan(*displayRefreshHz) && *displayRefreshHz >= 0 &&
                                  *displayRefreshHz <= 1000));
    require(intOK(thermalState, 0, 3));
    require(textOK(captureDisplay, 48) && textOK(transportPriorityRequested, 40) &&
            textOK(senderQueueGovernor, 40));
    // A running total needs far more room than countBound: at 60 frames a second, 100,000 would be
    // passed in under half an hour.
    require(intOK(framesEncodedTotal, 0, 1'000'000'000'000));
    // A closed list compared exactly, so "WiFi" is refused. A new kind of link has to be added
    // here before a summary that names it can pass.
    require(!macLink || (macLink->size() <= 8 && (*macLink == "wifi" || *macLink == "wired" || *macLink == "other")));
    require(!sharpness || wire::finiteIn(*sharpness, 0, 1000));
    // These three have already met the general bound in the first loop and are held here to 30
    // seconds: 45,000 ms passes there and fails here. Both tests apply, so raising this limit
    // above realBound would have no effect.
    require(realOK(phoneSendToArrivalP50Ms, 30'000) && realOK(phoneSendToArrivalP95Ms, 30'000) &&
            realOK(phoneSendToArrivalMaxMs, 30'000));
    // Narrowed in the same way, to one second.
    require(realOK(phoneSendToArrivalUncertaintyMs, 1000));
    // A percentile over no samples has no meaning, so the count starts at 1; a summary without
    // samples leaves it out.
    require(intOK(phoneSendToArrivalSamples, 1, 2048));
    // Nested records carry their own limits, so a change to the range of a ladder value belongs in
    // that record's validate(). Absent records are skipped.
    if (ladder) ladder->validate();
    if (busy) busy->validate();
    if (captureRegion) captureRegion->validate();
    if (encoderEvidence) encoderEvidence->validate();
    // The frame timing fields are missing from the loops above, so without this call
    // frameHostP50Ms, frameHostP95Ms, frameHostMaxMs and frameRecords would go unchecked.
    validateFrameTiming();
}

void HostStreamSummary::validateFrameTiming() const {
    // These times use the general bound, not the 30-second limit of the phone latencies.
    wire::require(realOK(frameHostP50Ms) && realOK(frameHostP95Ms) && realOK(frameHostMaxMs));
    if (frameRecords) frameRecords->validate();
}

Json HostStreamSummary::toJson() const { return summaryTable().encode(*this); }

HostStreamSummary HostStreamSummary::fromJson(const Json& json) {
    // The ranges are not applied here: a decoded summary can still hold a targetFPS of 0 until the
    // caller runs validate().
    return summaryTable().decode(json, "hostStream");
}

bool HostStreamSummary::operator==(const HostStreamSummary& other) const {
    // Equality goes through the table, so a member missing from it would be neither sent nor
    // compared, and two summaries that differ there would count as equal.
    return summaryTable().equal(*this, other);
}

}  // namespace morlane
