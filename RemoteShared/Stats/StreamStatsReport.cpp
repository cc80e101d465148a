/*
 * Builds a statistics report from two samples and the peer's own counters, then renders it as
 * JSON, a log line or a bounded host summary. The constructor takes current values from the newer
 * sample, divides counter increases by the time between the samples, and adds the peer's counters
 * last, because the host branch reuses earlier results. Values that cannot be computed stay absent
 * instead of becoming 0. One field table serves encoding, decoding and equality. hostSummary()
 * copies the fields as they stand at the call, so later changes to the report do not reach a
 * summary already made.
 */
#include "RemoteShared/Stats/StreamStatsReport.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

// ---------------------------------------------------------------------------------------------
// Field table

namespace {

// "role" first, then every statistic in declaration order; only "role" is required.
const auto& reportTable() {
    using R = StreamStatsReport;
// The leading comma lets each expansion continue the argument list after "role". The field's own
// name becomes its JSON key, so renaming a field also changes the format.
#define MORLANE_STATS_TABLE_ENTRY(type, name) , wire::field<&R::name>(#name)
    static const auto table =
        wire::makeTable<R>(wire::field<&R::role>("role") MORLANE_STREAM_STATS_REPORT_FIELDS(MORLANE_STATS_TABLE_ENTRY));
#undef MORLANE_STATS_TABLE_ENTRY
    return table;
}

// ---------------------------------------------------------------------------------------------
// Value helpers

using Real = std::optional<double>;
using Int = std::optional<std::int64_t>;

// Keeps an absent value absent and also turns NaN or infinity into absent, so callers can pass the
// result of a calculation straight in.
Real rounded(Real x) {
    if (!x) return std::nullopt;
    return StreamStatsReport::roundedToTenth(*x);
}

// Used for shares, where a tenth would be too coarse: 0.8349 becomes 0.83 instead of 0.8.
Real roundedToHundredth(Real x) {
    if (!x || !std::isfinite(*x)) return std::nullopt;
    if (std::fabs(*x) >= 4.0e15) return x;  // already integral
    return std::round(*x * 100.0) / 100.0;
}

// The integer part of a finite value that fits a signed 64-bit integer.
Int integerPart(Real x) {
    // Cuts toward zero, so 1919.9 gives 1919 and -0.7 gives 0.
    if (!x || !std::isfinite(*x)) return std::nullopt;
    const double t = std::trunc(*x);
    // The bounds are -2^63 and 2^63. The lower one fits the type and is allowed; the upper one is
    // one past the largest value and is refused, since casting it would be undefined behaviour.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// Division by zero yields infinity or NaN in floating point, and both come back as absent.
Real quotient(double numerator, double denominator) {
    const double q = numerator / denominator;
    if (!std::isfinite(q)) return std::nullopt;
    return q;
}

// The increase of one numeric statistic between the same kind of entry in two samples; absent
// when either value is missing or the counter went down.
struct Delta {
    // Both pointers are borrowed from the samples, so a Delta must not outlive them. Null means
    // that sample had no such entry, and then each lookup is absent.
    const StreamStatsEntry* previous = nullptr;
    const StreamStatsEntry* current = nullptr;

    Real operator()(std::string_view key) const {
        if (previous == nullptr || current == nullptr) return std::nullopt;
        const auto before = previous->number(key);
        const auto now = current->number(key);
        // A counter that goes from 500 to 20 has restarted, so the result is absent, not -480.
        // Writing the test as a negated <= also rejects NaN, for which each comparison is false.
        if (!before || !now || !(*before <= *now)) return std::nullopt;
        return *now - *before;
    }
};

const StreamStatsEntry* entryOf(const std::optional<StreamStatsEntry>& entry) {
    return entry ? &*entry : nullptr;
}

// Increase per second over t seconds: 150 frames in 2.5 s give 60.0. A zero, negative or NaN
// duration gives an absent rate.
Real rate(Real delta, double t) {
    if (!delta || !(t > 0)) return std::nullopt;
    return rounded(quotient(*delta, t));
}

// Bytes to kilobits per second: 250,000 bytes are 2,000 kilobits, which over 2 s gives 1000.0.
Real bitRate(Real deltaBytes, double t) {
    if (!deltaBytes || !(t > 0)) return std::nullopt;
    return rounded(quotient(*deltaBytes * 8.0 / 1000.0, t));
}

// Average milliseconds per unit, from a total `a` in seconds and a count `b`: 0.3 s spent on 60
// frames gives 5.0. With no units in the interval there is no average, so the result is absent.
Real perUnitMs(Real a, Real b) {
    if (!a || !b || !(*b > 0)) return std::nullopt;
    const auto q = quotient(*a, *b);
    if (!q) return std::nullopt;
    return rounded(*q * 1000.0);
}

// Covers the tab and the Unicode space separators. Line feed and carriage return are not in the
// set, so trimming stops at them.
bool isSpaceSeparator(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8 assumed where multi-byte); sets `length`.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
        length = 1;
        return b;
    }
    // Each multi-byte case first checks that enough bytes remain, so cont() does not read past the
    // end of the view. A cut-off sequence falls through to the replacement character below.
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
        length = 2;
        return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
    }
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
        length = 3;
        return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
        length = 4;
        return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    // A byte that starts no complete sequence counts as one unit. The replacement character is not
    // a blank, so trimBlanks() stops there instead of removing damaged text.
    length = 1;
    return 0xFFFD;
}

// Only moves the ends of the view. The result shares the caller's storage and is valid no longer
// than that.
std::string_view trimBlanks(std::string_view piece) {
    // Leading.
    while (!piece.empty()) {
        std::size_t length = 0;
        if (!isSpaceSeparator(codePointAt(piece, 0, length))) break;
        piece.remove_prefix(length);
    }
    // Trailing: step back over continuation bytes to the start of the last code point.
    while (!piece.empty()) {
        std::size_t start = piece.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        const char32_t c = codePointAt(piece, start, length);
        // The decoded character must end exactly at the end of the piece. With "a" followed by a
        // stray byte 0x80, the step back reaches "a", whose length 1 does not cover both bytes, so
        // trimming stops.
        if (start + length != piece.size() || !isSpaceSeparator(c)) break;
        piece.remove_suffix(length);
    }
    return piece;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::optional<double> StreamStatsReport::roundedToTenth(double x) {
    // Non-finite input becomes absent. Otherwise 12.25 gives 12.3 and -0.25 gives -0.3.
    if (!std::isfinite(x)) return std::nullopt;
    if (std::fabs(x) >= 4.0e15) return x;  // already integral; x * 10 could overflow
    return std::round(x * 10.0) / 10.0;  // std::round takes halves away from zero
}

// Scans the semicolon-separated parameters and returns the first match: "packetization-mode=1;
// profile-level-id=42e01f" gives "42e01f". The key is compared case-sensitively. A key with
// nothing after it gives an empty text, which is different from absent.
std::optional<std::string> StreamStatsReport::profileLevel(std::string_view fmtpLine) {
    constexpr std::string_view kKey = "profile-level-id=";
    std::size_t start = 0;
    // Using <= is fine because substr() accepts a start equal to the size and yields an empty
    // piece. After the last piece, start becomes size + 1 and the loop ends, also for an empty
    // line.
    while (start <= fmtpLine.size()) {
        std::size_t end = fmtpLine.find(';', start);
        if (end == std::string_view::npos) end = fmtpLine.size();
        const auto piece = trimBlanks(fmtpLine.substr(start, end - start));
        if (piece.starts_with(kKey)) return std::string(piece.substr(kKey.size()));
        start = end + 1;
    }
    return std::nullopt;
}

std::string StreamStatsReport::truncated(std::string_view text, std::int64_t bytes) {
    // Must come before the cast below, which would turn a negative limit into a huge unsigned one.
    if (bytes <= 0) return {};
    return text::prefixBytes(text, static_cast<std::size_t>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Builder

StreamStatsReport::StreamStatsReport(std::string roleName, const std::optional<StreamStatsSample>& previous,
                                     const StreamStatsSample& current,
                                     const std::optional<StreamCounterSnapshot>& counters)
    : role(std::move(roleName)) {
    // 1. Identity.
    route = current.route;
    routeDetail = current.routeDetail;

    // 2. Codec.
    if (current.codec) {
        codec = current.codec->string("mimeType");
        if (const auto line = current.codec->string("sdpFmtpLine")) h264ProfileLevel = profileLevel(*line);
    }

    // 3. Values of the current sample.
    Real rtt;
    // The candidate pair's round trip is preferred, and the value from the remote inbound entry
    // stands in only when the pair has none. Both are in seconds: 0.0235 becomes 23.5 ms.
    if (current.pair) rtt = current.pair->number("currentRoundTripTime");
    if (!rtt && current.remoteInbound) rtt = current.remoteInbound->number("roundTripTime");
    if (rtt) rttMs = roundedToTenth(*rtt * 1000.0);
    if (current.pair) {
        if (const auto bits = current.pair->number("availableOutgoingBitrate")) {
            availableOutgoingKbps = roundedToTenth(*bits / 1000.0);
        }
    }
    if (const auto& out = current.outbound) {
        encoderImplementation = out->string("encoderImplementation");
        // Provisional on the host: encoder evidence among the counters replaces this value in step
        // 5.
        powerEfficientEncoder = out->boolean("powerEfficientEncoder");
        qualityLimitation = out->string("qualityLimitationReason");
        sentWidth = integerPart(out->number("frameWidth"));
        sentHeight = integerPart(out->number("frameHeight"));
        if (const auto target = out->number("targetBitrate")) targetKbps = roundedToTenth(*target / 1000.0);
    }
    if (const auto& in = current.inbound) {
        decoderImplementation = in->string("decoderImplementation");
        powerEfficientDecoder = in->boolean("powerEfficientDecoder");
        receivedWidth = integerPart(in->number("frameWidth"));
        receivedHeight = integerPart(in->number("frameHeight"));
    }
    if (const auto& remote = current.remoteInbound) {
        // The statistic is a fraction, so 0.013 is reported as 1.3 percent.
        if (const auto lost = remote->number("fractionLost")) remoteLossPercent = roundedToTenth(*lost * 100.0);
        if (const auto r = remote->number("roundTripTime")) rtcpRttMs = roundedToTenth(*r * 1000.0);
        rtcpRttMeasurements = remote->number("roundTripTimeMeasurements");
    }

    // 4. Interval values.
    Real sentBytes;
    // Differences need two samples in increasing time order. On the first sample, or when the time
    // did not advance, the values of this step stay absent, and so does sentBytes.
    if (previous && previous->timestamp < current.timestamp) {
        const double t = current.timestamp - previous->timestamp;
        const Delta source{entryOf(previous->mediaSource), entryOf(current.mediaSource)};
        const Delta out{entryOf(previous->outbound), entryOf(current.outbound)};
        const Delta in{entryOf(previous->inbound), entryOf(current.inbound)};
        Delta pairDelta;
        // Totals belong to one candidate pair. After a switch to another pair the difference would
        // mix two unrelated counters, so pairDelta keeps its null pointers and each of its results
        // is absent.
        if (previous->pair && current.pair && previous->pair->id == current.pair->id) {
            pairDelta = {entryOf(previous->pair), entryOf(current.pair)};
        }

        sourceFPS = rate(source("frames"), t);
        encodedFPS = rate(out("framesEncoded"), t);
        sentFPS = rate(out("framesSent"), t);
        receivedFPS = rate(in("framesReceived"), t);
        decodedFPS = rate(in("framesDecoded"), t);

        sentKbps = bitRate(out("bytesSent"), t);
        receivedKbps = bitRate(in("bytesReceived"), t);

        encodeMs = perUnitMs(out("totalEncodeTime"), out("framesEncoded"));
        pacerDelayMs = perUnitMs(out("totalPacketSendDelay"), out("packetsSent"));
        decodeMs = perUnitMs(in("totalDecodeTime"), in("framesDecoded"));
        // Both jitter buffer averages divide by the emitted count, because that is the number of
        // units the accumulated delays were added up over.
        jitterBufferMs = perUnitMs(in("jitterBufferDelay"), in("jitterBufferEmittedCount"));
        jitterBufferTargetMs = perUnitMs(in("jitterBufferTargetDelay"), in("jitterBufferEmittedCount"));
        processingMs = perUnitMs(in("totalProcessingDelay"), in("framesDecoded"));
        assemblyMs = perUnitMs(in("totalAssemblyTime"), in("framesAssembledFromMultiplePackets"));
        // This is the mean round trip over the interval, whereas rttMs above is the latest single
        // reading.
        rttSampleMs = perUnitMs(pairDelta("totalRoundTripTime"), pairDelta("responsesReceived"));

        // These six counts are increases since the previous sample, not totals since the start of
        // the stream.
        keyFrames = integerPart(out("keyFramesEncoded"));
        nackReceived = integerPart(out("nackCount"));
        pliReceived = integerPart(out("pliCount"));
        retransmittedPackets = integerPart(out("retransmittedPacketsSent"));
        framesDropped = integerPart(in("framesDropped"));
        freezes = integerPart(in("freezeCount"));

        const auto qp = out("qpSum");
        const auto frames = out("framesEncoded");
        // A quantizer sum that grew by 3,000 over 100 encoded frames averages 30.0.
        if (qp && frames && *frames > 0) qpAverage = rounded(quotient(*qp, *frames));

        const auto sourceFrames = source("frames");
        if (sourceFrames && frames) {
            const auto difference = integerPart(*sourceFrames - *frames);
            // With 150 source frames and 148 encoded ones the result is 2. The difference can be
            // negative when a frame counted by the source before the interval is encoded inside
            // it, and that is reported as 0.
            if (difference) droppedBeforeEncode = std::max<std::int64_t>(0, *difference);
        }

        const auto lost = in("packetsLost");
        const auto received = in("packetsReceived");
        // The sum must be positive, or an interval without packets would divide zero by zero. With
        // 3 lost and 297 received the loss is 1.0 percent. If the lost count went down between
        // samples, Delta gives no value and the percentage is absent.
        if (lost && received && *lost + *received > 0) {
            packetLossPercent = rounded(*lost / (*lost + *received) * 100.0);
        }

        // Carried out of this block for the host's backlog estimate in step 5.
        sentBytes = out("bytesSent");
    }

    // 5. The peer's own counters.
    if (!counters || !std::isfinite(counters->interval) || !(counters->interval > 0)) return;
    // From here on the counters exist and their interval is finite and positive. Otherwise the
    // constructor has already returned, and the fields of both branches, with the input buffer
    // sizes after them, keep their defaults.
    const auto& c = *counters;
    const double interval = c.interval;
    // Divides by the counters' own interval, which is measured separately from the time between
    // the samples: 120 frames in 2.0 s give 60.0.
    auto countRate = [&](std::int64_t count) { return rounded(quotient(static_cast<double>(count), interval)); };

    // The comparison is exact, so a role name other than "host" takes the receiving branch below.
    if (role == "host") {
        captureFPS = countRate(c.captureFrames);
        captureIdleFPS = countRate(c.captureIdleFrames);
        uniqueSourceFPS = countRate(c.uniqueSourceFrames);
        captureResendFPS = countRate(c.captureResends);
        pushedFPS = countRate(c.pushedFrames);
        pushSkipped = c.pushSkipped;
        captureLatencyMs = rounded(c.captureLatencyP50Ms);
        captureLatencyP90Ms = rounded(c.captureLatencyP90Ms);
        captureGapP90Ms = rounded(c.captureGapP90Ms);
        captureGapMaxMs = rounded(c.captureGapMaxMs);
        captureGapMedianMs = rounded(c.captureGapMedianMs);
        encodeLatencyMs = rounded(c.encodeLatencyP50Ms);
        encodeLatencyP90Ms = rounded(c.encodeLatencyP90Ms);
        encodeLatencyMaxMs = rounded(c.encodeLatencyMaxMs);
        encodeVTP90Ms = rounded(c.encodeVTP90Ms);
        encodeInFlightMax = c.encodeInFlightMax;
        encodeBytesP50 = c.encodeBytesP50;
        keyFrameBytesMax = c.keyFrameBytesMax;
        rateUpdates = c.rateUpdates;
        encoderSessionAgeS = rounded(c.encoderSessionAgeS);
        encoderDropped = c.encoderDropped;
        encoderDeliveryDrops = c.encoderDeliveryDrops;
        encoderSilentDrops = c.encoderSilentDrops;
        encoderSubmitted = c.encoderSubmitted;
        encoderSuperseded = c.encoderSuperseded;
        encoderRetired = c.encoderRetired;
        encoderOutputs = c.encoderOutputs;
        encoderEvidence = c.encoderEvidence;
        inputMainDelayP50Ms = rounded(c.inputMainDelayP50Ms);
        inputMainDelayP95Ms = rounded(c.inputMainDelayP95Ms);
        inputMainDelayMaxMs = rounded(c.inputMainDelayMaxMs);
        inputPostP95Ms = rounded(c.inputPostP95Ms);
        inputEvents = c.inputEvents;
        // Drops a delay outside its range instead of clamping it, so a bad clock estimate shows up
        // as absent and not as a believable limit value. The range is checked before rounding,
        // which means -0.04 is dropped and does not turn into zero.
        auto arrival = [](Real x, double high) -> Real {
            if (!x || !std::isfinite(*x) || *x < 0 || *x > high) return std::nullopt;
            return rounded(x);
        };
        phoneSendToArrivalP50Ms = arrival(c.phoneSendToArrivalP50Ms, 30'000);
        phoneSendToArrivalP95Ms = arrival(c.phoneSendToArrivalP95Ms, 30'000);
        phoneSendToArrivalMaxMs = arrival(c.phoneSendToArrivalMaxMs, 30'000);
        phoneSendToArrivalUncertaintyMs = arrival(c.phoneSendToArrivalUncertaintyMs, 1000);
        phoneSendToArrivalSamples = c.phoneSendToArrivalSamples;
        // Relies on step 4 having set the pacer delay; without a usable previous sample it is
        // absent here as well.
        senderQueueMs = pacerDelayMs;
        // Combines encoded bytes from the counters with sent bytes and available bitrate from the
        // samples. The last two may be absent, so both steps 3 and 4 have to run first.
        backlogDrainMs = rounded(SenderQueueEstimate::backlogDrainMs(static_cast<double>(c.encodedBytes),
                                                                     sentBytes, availableOutgoingKbps));
        // Must stay after step 3, since it overrides the value read from the outbound entry.
        // Without evidence the earlier value remains.
        if (c.encoderEvidence) powerEfficientEncoder = c.encoderEvidence->hardwareReported;
    } else {
        renderedFPS = countRate(c.renderedFrames);
        uniqueDecodedFPS = countRate(c.uniqueDecodedFrames);
        renderGapMedianMs = rounded(c.renderGapMedianMs);
        renderGapP90Ms = rounded(c.renderGapP90Ms);
        renderGapMaxMs = rounded(c.renderGapMaxMs);
        coalescedMoves = c.coalescedMoves;
        displayMaxFPS = c.displayMaxFPS;
        decodeVTP95Ms = rounded(c.decodeVTP95Ms);
        ownershipDelayP99Ms = rounded(c.ownershipDelayP99Ms);
        deliveryDelayP99Ms = rounded(c.deliveryDelayP99Ms);
        decodedToPresentedP95Ms = rounded(c.decodedToPresentedP95Ms);
        deliveryToPresentedP95Ms = rounded(c.deliveryToPresentedP95Ms);
        drawableAcquireP99Ms = rounded(c.drawableAcquireP99Ms);
        rendererFenceWaitP99Ms = rounded(c.rendererFenceWaitP99Ms);
        displayLinkIntervalP95Ms = rounded(c.displayLinkIntervalP95Ms);
        leadingMotionLatencyP95Ms = rounded(c.leadingMotionLatencyP95Ms);
        displayLinkIntervalP50Ms = rounded(c.displayLinkIntervalP50Ms);
        decodeVTSamples = c.decodeVTSamples;
        ownershipDelaySamples = c.ownershipDelaySamples;
        deliveryDelaySamples = c.deliveryDelaySamples;
        decodedToPresentedSamples = c.decodedToPresentedSamples;
        deliveryToPresentedSamples = c.deliveryToPresentedSamples;
        drawableAcquireSamples = c.drawableAcquireSamples;
        rendererFenceWaitSamples = c.rendererFenceWaitSamples;
        displayLinkIntervalSamples = c.displayLinkIntervalSamples;
        leadingMotionLatencySamples = c.leadingMotionLatencySamples;
        displayLinkAt120Share = c.displayLinkAt120Share;
        // One presented or superseded frame is enough to report this group. If frames were only
        // superseded, the presented rate is a real 0.0; if neither happened, the group stays
        // absent, so "nothing measured" can be told from "nothing shown".
        if (c.presentedFrames > 0 || c.supersededFrames >= 1) {
            presentedFPS = countRate(c.presentedFrames);
            supersededFrames = c.supersededFrames;
            // Left unrounded, so rare events keep their precision: one superseded frame in 4 s is
            // 0.25, which a tenth would turn into 0.3.
            supersededPerSecond = quotient(static_cast<double>(c.supersededFrames), interval);
            presentLatencyMs = rounded(c.presentLatencyP50Ms);
            presentLatencyP90Ms = rounded(c.presentLatencyP90Ms);
            presentGapP90Ms = rounded(c.presentGapP90Ms);
        }
        // Marker and glass values are reported only when marker frames were seen, so a stream
        // without markers does not show a distinct rate of zero.
        if (c.markerFrames >= 1) {
            markerFrames = c.markerFrames;
            markerDistinctFPS = countRate(c.markerDistinct);
            glassSamples = c.glassSamples;
            glassP50Ms = rounded(c.glassP50Ms);
            glassP95Ms = rounded(c.glassP95Ms);
            glassP99Ms = rounded(c.glassP99Ms);
            glassMaxMs = rounded(c.glassMaxMs);
        }
        // An offset without clock samples would carry no meaning, so offset, uncertainty and
        // sample count appear together or not at all.
        if (c.clockSamples >= 1) {
            clockOffsetMs = rounded(c.clockOffsetMs);
            clockUncertaintyMs = rounded(c.clockUncertaintyMs);
            clockSamples = c.clockSamples;
        }
        presentedIntervalP50Ms = rounded(c.presentedIntervalP50Ms);
        presentedIntervalP90Ms = rounded(c.presentedIntervalP90Ms);
        presentedIntervalMinMs = rounded(c.presentedIntervalMinMs);
        presentedAt120Share = roundedToHundredth(c.presentedAt120Share);
        if (c.inputToPhotonSamples >= 1) {
            inputToPhotonP50Ms = rounded(c.inputToPhotonP50Ms);
            inputToPhotonP95Ms = rounded(c.inputToPhotonP95Ms);
            inputToPhotonSamples = c.inputToPhotonSamples;
        }
        legibility = c.legibility;
    }
    // Shared by both roles, therefore outside the branches.
    inputBufferedBytes = c.inputBufferedBytes;
    inputBufferedPeakBytes = c.inputBufferedPeakBytes;
}

// ---------------------------------------------------------------------------------------------
// JSON, equality, log line

Json StreamStatsReport::toJson() const { return reportTable().encode(*this); }

StreamStatsReport StreamStatsReport::fromJson(const Json& json) { return reportTable().decode(json, "report"); }

// Uses the same table as the JSON, so a new field has to be in the field list to take part in
// either.
bool StreamStatsReport::operator==(const StreamStatsReport& other) const {
    return reportTable().equal(*this, other);
}

// Does not let a std::exception from encoding reach the caller: the line then carries an empty
// object, which is still valid JSON after the prefix. The prefix length is repeated as
// kPrefixLength in StreamDebug.cpp, and the two must change together.
std::string StreamStatsReport::logLine() const {
    static const std::string kPrefix = "QBSTATS ";
    try {
        return kPrefix + writeJson(toJson(), JsonForm::log);
    } catch (const std::exception&) {
        return kPrefix + "{}";
    }
}

// ---------------------------------------------------------------------------------------------
// Host summary

namespace {

// Limits only the upper side: with a limit of 100,000, a value of 250,000 becomes 100,000 while -5
// stays -5. An absent value stays absent.
template <class T>
std::optional<T> cap(const std::optional<T>& value, T limit) {
    if (value && *value > limit) return limit;  // NaN and values below pass unchanged
    return value;
}

// Out-of-range values are removed, not moved to the nearest bound. Both bounds are themselves
// allowed.
Real keepIfIn(Real value, double low, double high) {
    if (!value || !std::isfinite(*value) || *value < low || *value > high) return std::nullopt;
    return value;
}

Int keepIfIn(Int value, std::int64_t low, std::int64_t high) {
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

// Moves the value to the nearest bound: with 1 to 240, 300 becomes 240 and 0 becomes 1.
Int clampInt(Int value, std::int64_t low, std::int64_t high) {
    if (!value) return std::nullopt;
    return std::clamp(*value, low, high);
}

// The finite test comes first because clamping cannot give NaN a place in the range, and infinity
// would otherwise pass as the bound itself.
Real finiteClamp(Real value, double low, double high) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, low, high);
}

std::optional<std::string> truncatedText(const std::optional<std::string>& text, std::int64_t bytes) {
    if (!text) return std::nullopt;
    return StreamStatsReport::truncated(*text, bytes);
}

// Turns a record that fails its own validation into an absent one, so the rest of the summary
// survives. Only RemoteError is caught; another exception type would leave hostSummary().
template <class R>
std::optional<R> keepIfValid(const std::optional<R>& record) {
    if (!record) return std::nullopt;
    try {
        record->validate();
        return record;
    } catch (const RemoteError&) {
        return std::nullopt;
    }
}

// One cap serves values in several units, among them milliseconds, seconds and frame rates. As
// milliseconds it is about 2.8 hours.
constexpr double kRealCap = 10'000'000;
constexpr std::int64_t kCountCap = 100'000;
constexpr std::int64_t kBytesCap = 50'000'000;

}  // namespace

// Several inputs, such as targetFPS, thermalState, ladder and networkQueueMs, are not filled in by
// the constructor and must be set on the report before this call, or they are absent in the
// summary. The report itself is not changed; bounds apply only to the copy.
HostStreamSummary StreamStatsReport::hostSummary() const {
    HostStreamSummary s;
    s.captureFPS = captureFPS;
    s.captureLatencyMs = captureLatencyMs;
    // Capped like the largest gap: a long still screen makes both exceed the summary's bound.
    s.captureGapP90Ms = cap(captureGapP90Ms, kRealCap);
    s.captureGapMaxMs = cap(captureGapMaxMs, kRealCap);
    s.pushSkipped = pushSkipped;
    s.droppedBeforeEncode = droppedBeforeEncode;
    s.encodedFPS = encodedFPS;
    s.encodeMs = encodeMs;
    s.pacerDelayMs = pacerDelayMs;
    s.sentFPS = sentFPS;
    s.sentKbps = sentKbps;
    s.targetKbps = targetKbps;
    s.maxKbps = maxKbps;
    s.qpAverage = qpAverage;
    s.sentWidth = sentWidth;
    s.sentHeight = sentHeight;
    // Cut to the summary's byte bounds on a character boundary.
    s.encoder = truncatedText(encoderImplementation, 48);
    // When the counters carried encoder evidence, this is the evidence's value and not the one
    // from the WebRTC statistics.
    s.hardwareEncoder = powerEfficientEncoder;
    s.qualityLimitation = truncatedText(qualityLimitation, 24);
    s.encodeLatencyMs = cap(encodeLatencyMs, kRealCap);
    s.encodeLatencyP90Ms = cap(encodeLatencyP90Ms, kRealCap);
    s.encodeInFlightMax = cap(encodeInFlightMax, kCountCap);
    s.encodeBytesP50 = cap(encodeBytesP50, kBytesCap);
    s.keyFrameBytesMax = cap(keyFrameBytesMax, kBytesCap);
    s.rateUpdates = cap(rateUpdates, kCountCap);
    s.encoderSessionAgeS = cap(encoderSessionAgeS, kRealCap);
    s.encoderDropped = cap(encoderDropped, kCountCap);
    s.encoderDeliveryDrops = cap(encoderDeliveryDrops, kCountCap);
    s.encoderSilentDrops = cap(encoderSilentDrops, kCountCap);
    s.encoderEvidence = encoderEvidence;
    s.encoderSubmitted = cap(encoderSubmitted, kCountCap);
    s.encoderSuperseded = cap(encoderSuperseded, kCountCap);
    s.encoderRetired = cap(encoderRetired, kCountCap);
    s.encoderOutputs = cap(encoderOutputs, kCountCap);
    s.inputMainDelayP50Ms = cap(inputMainDelayP50Ms, kRealCap);
    s.inputMainDelayP95Ms = cap(inputMainDelayP95Ms, kRealCap);
    s.inputMainDelayMaxMs = cap(inputMainDelayMaxMs, kRealCap);
    s.inputPostP95Ms = cap(inputPostP95Ms, kRealCap);
    s.inputEvents = cap(inputEvents, kCountCap);
    // Repeats the constructor's range check, because the fields can also hold values that came in
    // through fromJson().
    s.phoneSendToArrivalP50Ms = keepIfIn(phoneSendToArrivalP50Ms, 0.0, 30'000.0);
    s.phoneSendToArrivalP95Ms = keepIfIn(phoneSendToArrivalP95Ms, 0.0, 30'000.0);
    s.phoneSendToArrivalMaxMs = keepIfIn(phoneSendToArrivalMaxMs, 0.0, 30'000.0);
    s.phoneSendToArrivalUncertaintyMs = keepIfIn(phoneSendToArrivalUncertaintyMs, 0.0, 1000.0);
    // A count of 0 or 2049 is dropped, not clamped, so the summary does not claim a sample count
    // that was never measured.
    s.phoneSendToArrivalSamples = keepIfIn(phoneSendToArrivalSamples, std::int64_t{1}, std::int64_t{2048});
    s.targetFPS = clampInt(targetFPS, 1, 240);
    s.displayRefreshHz = finiteClamp(displayRefreshHz, 0, 1000);
    s.captureDisplay = truncatedText(captureDisplay, 48);
    s.captureGapMedianMs = cap(captureGapMedianMs, kRealCap);
    s.thermalState = clampInt(thermalState, 0, 3);
    s.lowPowerMode = lowPowerMode;
    // The three records are checked independently, so an invalid one is left out without affecting
    // the other two.
    s.ladder = keepIfValid(ladder);
    s.busy = keepIfValid(busy);
    s.captureRegion = keepIfValid(captureRegion);
    s.sharpness = finiteClamp(sharpness, 0, 1000);
    s.uniqueSourceFPS = cap(uniqueSourceFPS, kRealCap);
    s.resendFPS = cap(captureResendFPS, kRealCap);
    s.transportPriorityRequested = truncatedText(transportPriorityRequested, 40);
    s.bweCeilingKbps = finiteClamp(bweCeilingKbps, 0, kRealCap);
    s.lanCeilingApplied = lanCeilingApplied;
    s.senderQueueMs = finiteClamp(senderQueueMs, 0, kRealCap);
    s.networkQueueMs = finiteClamp(networkQueueMs, 0, kRealCap);
    s.backlogDrainMs = finiteClamp(backlogDrainMs, 0, kRealCap);
    s.senderQueueGovernor = truncatedText(senderQueueGovernor, 40);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Frame-timing merges

void StreamStatsReport::applyHostFrameTiming(const HostFrameTimingLog::Drain& drain) {
    // Overwrites what was there, so a drain without a value clears the field. These results do not
    // pass through hostSummary(); applyFrameTiming() puts them into a summary.
    frameHostP50Ms = rounded(drain.p50Ms);
    frameHostP95Ms = rounded(drain.p95Ms);
    frameHostMaxMs = rounded(drain.maxMs);
}

// Percentiles are rounded to a tenth like the other times, while the timed count and the lock
// state are taken over unchanged.
void StreamStatsReport::applyPhoneFrameTiming(const FrameTimingReceiverDrain& drain) {
    frameToPhoneP50Ms = rounded(drain.p50Ms);
    frameToPhoneP95Ms = rounded(drain.p95Ms);
    frameToPhoneMaxMs = rounded(drain.maxMs);
    frameTimedCount = drain.timed;
    frameJoinLocked = drain.joinLocked;
}

void StreamStatsReport::applyExactVideoTiming(const ExactVideoTimingDrain& drain) {
    exactDecoded = drain.decoded;
    exactPresented = drain.presented;
    exactUniqueSources = drain.uniqueSources;
    exactResends = drain.resends;
    exactTimed = drain.timed;
    exactMissingClock = drain.missingClock;
    // The drain's capture-to-decode and capture-to-present times are stored under "source" names
    // here; both pairs describe the same spans.
    exactSourceToDecodeP50Ms = rounded(drain.captureToDecodeP50Ms);
    exactSourceToDecodeP95Ms = rounded(drain.captureToDecodeP95Ms);
    exactSourceToPresentP50Ms = rounded(drain.captureToPresentP50Ms);
    exactSourceToPresentP95Ms = rounded(drain.captureToPresentP95Ms);
    // The drain supplies the largest clock uncertainty, so this is an upper figure for the
    // interval, not an average.
    exactClockUncertaintyMs = rounded(drain.maximumClockUncertaintyMs);
}

// Works on a finished summary because hostSummary() does not copy the frame timing fields; call it
// after the summary has been made. Besides the rounded times it stores the record count, which the
// report's own merge leaves out.
void applyFrameTiming(HostStreamSummary& summary, const HostFrameTimingLog::Drain& drain) {
    summary.frameHostP50Ms = rounded(drain.p50Ms);
    summary.frameHostP95Ms = rounded(drain.p95Ms);
    summary.frameHostMaxMs = rounded(drain.maxMs);
    summary.frameRecords = drain.records;
}

}  // namespace morlane
