/*
 * Sends one input through one check picked by its first byte and sorts the result into three
 * outcomes. Selectors 0 to 4 work on raw bytes and return before any JSON is read; the others
 * share a single parsed document, and all but the last pass it to decodeAndCheck with a callback
 * holding the record's own rules. The callback refuses a record by throwing, so a refusal there
 * ends as rejected, while a broken promise is returned as mismatch. Exceptions outside the caught
 * types leave recordsFuzzBody and reach its caller. No state is kept between calls.
 */
#pragma once

// The property behind the wire-record fuzzer, shared by the libFuzzer harness and the unit test
// that runs it over a fixed corpus. The first byte picks a decoder; the rest is its input (JSON
// text for the records, raw bytes for file chunks, names and links). Any input must either be
// refused with the records' own errors or be accepted; an accepted record must encode and
// decode again to an equal record, and the derived values must keep their promises.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/AgentAlertFrame.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/ClipboardAssembler.hpp"
#include "RemoteShared/Records/ClipboardFrame.hpp"
#include "RemoteShared/Records/DisplayDescriptor.hpp"
#include "RemoteShared/Records/DisplaySelection.hpp"
#include "RemoteShared/Records/FileChunk.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Records/FileNameSanitizer.hpp"
#include "RemoteShared/Records/FocusGeometry.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"
#include "RemoteShared/Records/HostDisplayCatalog.hpp"
#include "RemoteShared/Records/InputCausalEnvelope.hpp"
#include "RemoteShared/Records/LegibilitySummary.hpp"
#include "RemoteShared/Records/MacVitals.hpp"
#include "RemoteShared/Records/NativeInteraction.hpp"
#include "RemoteShared/Records/PencilFrame.hpp"
#include "RemoteShared/Records/PointerLocation.hpp"
#include "RemoteShared/Records/PointerSync.hpp"
#include "RemoteShared/Records/ScaleStep.hpp"
#include "RemoteShared/Records/SessionMode.hpp"
#include "RemoteShared/Records/ViewportCapturePolicy.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"
#include "RemoteShared/Records/WakeReply.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane::fuzz {

// Selectors 3 and 4 return accepted merely because their calls came back, so accepted does not
// mean there that the input was well formed.
enum class RecordsFuzzOutcome { rejected, accepted, mismatch };

namespace detail {

// Decodes and checks one record type; an accepted record must round-trip.
template <class T>
RecordsFuzzOutcome decodeAndCheck(const Json& json, const std::function<void(const T&)>& check) {
    // Declared outside the try because the encoding step below still needs it, so T must be
    // default-constructible as well as assignable and comparable with ==.
    T record;
    try {
        record = T::fromJson(json);
        // Runs inside the same try as the decoding, so a callback refuses a record by throwing one
        // of the three caught errors. Another exception type is not turned into a rejection.
        check(record);
    } catch (const JsonDecodeError&) {
        return RecordsFuzzOutcome::rejected;
    } catch (const RemoteError&) {
        return RecordsFuzzOutcome::rejected;
    } catch (const GuestValidationError&) {
        return RecordsFuzzOutcome::rejected;
    }
    std::string text;
    try {
        text = writeJson(record.toJson());
    } catch (const JsonEncodeError&) {
        // Only records without bounds may hold a number JSON cannot write (an overflowing
        // literal read as infinity); validated records never do.
        return RecordsFuzzOutcome::rejected;
    }
    // Outside any try: if a reader refuses what its own writer produced, the exception leaves the
    // function instead of being counted as an ordinary rejection.
    const T again = T::fromJson(parseJson(text));
    if (!(again == record)) return RecordsFuzzOutcome::mismatch;
    return RecordsFuzzOutcome::accepted;
}

// The length is counted in bytes, not characters, so a name of two-byte characters reaches the
// limit at half as many characters. The NUL search uses the char overload and so finds a zero byte
// anywhere in the string.
inline bool nameIsSafe(const std::string& name) {
    return !name.empty() && name.size() <= FileNameSanitizer::maxNameBytes && text::isValidUtf8(name) &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace detail

// Selectors 0 to 4 are raw, 5 to 28 are JSON records and 29 falls to the last default. A new case
// needs a higher count, which also remaps stored inputs: first byte 35 means selector 5 with 30,
// but would mean 4 with 31.
inline constexpr std::uint8_t kRecordsFuzzSelectors = 30;

inline RecordsFuzzOutcome recordsFuzzBody(const std::uint8_t* data, std::size_t size) {
    using detail::decodeAndCheck;
    using O = RecordsFuzzOutcome;
    // The extra 1 is the selector byte, leaving at most 65536 bytes of input. The zero test has to
    // come before data[0] is read and keeps size - 1 from wrapping; a size of 1 is allowed and
    // gives an empty input.
    if (size == 0 || size > 65536 + 1) return O::rejected;
    const std::uint8_t selector = data[0] % kRecordsFuzzSelectors;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const ByteView bytes(data + 1, size - 1);

    // Raw-byte decoders first.
    switch (selector) {
        case 0: {
            const auto chunk = FileChunk::decode(bytes);
            if (!chunk) return O::rejected;
            const auto encoded = FileChunk::encode(chunk->transfer, chunk->offset, chunk->payload);
            // The four-iterator form also compares lengths, so a chunk that decodes while ignoring
            // trailing bytes is a mismatch. The accepted bytes must be exactly what the encoder
            // writes.
            if (!encoded || !std::equal(encoded->begin(), encoded->end(), bytes.begin(), bytes.end())) {
                return O::mismatch;
            }
            return O::accepted;
        }
        case 1:
            // There is no rejected outcome here: whatever the bytes, even none, the sanitizer has
            // to return a usable name.
            return detail::nameIsSafe(FileNameSanitizer::sanitize(input)) ? O::accepted : O::mismatch;
        case 2: {
            // Only the name varies with the input. The fixed id and size must stay valid for a
            // descriptor, or every input would report a mismatch.
            DisplayDescriptor d;
            d.id = 7;
            d.name = HostDisplayCatalog::cleanName(input, 7);
            d.width = d.height = 100;
            try {
                d.validate();
            } catch (const RemoteError&) {
                return O::mismatch;
            }
            return O::accepted;
        }
        case 3:
            (void)WebLink::parse(input);
            (void)FileFrame::isWellFormedLink(input);
            (void)GuestValidation::origin(input);
            return O::accepted;
        case 4:
            (void)SessionModeRequest::modeFromAcceptedAckBody(Bytes(bytes.begin(), bytes.end()));
            return O::accepted;
        // Selectors 5 to 29 leave the switch here and go on to the JSON stage.
        default:
            break;
    }

    Json json;
    try {
        json = parseJson(input);
    } catch (const JsonDecodeError&) {
        return O::rejected;
    }

    const auto none = [](const auto&) {};
    // Used by selector 11 only. It stands before the switch because later case labels may not jump
    // past an initialised local in the same scope.
    NativeInteraction stroke;
    stroke.hold = "0123456789abcdef0123456789abcdef";
    stroke.clickCount = 1;

    switch (selector) {
        case 5:
            return decodeAndCheck<ViewportRegion>(json, [](const auto& r) {
                // Crops around any decoded viewport answer a rectangle or nothing.
                const Rect area(r.x, r.y, r.width, r.height);
                const DisplayGeometry display{{1440, 900}, 2};
                (void)ViewportCapturePolicy::crop(area, display, r.zoom);
                (void)ViewportCapturePolicy::cropExpanded(area, display, r.zoom);
                // Comes last so that the crops above also run on regions that validation refuses;
                // a throw here first would skip them.
                r.validate();
            });
        case 6:
            return decodeAndCheck<CaptureRegion>(json, [](const auto& r) {
                const ViewportRegion viewport{1, 0, 0, 100, 100, 100, 100, 2};
                (void)ViewportCapturePolicy::deliveredSharpness(r, viewport, DisplayGeometry{{r.width, r.height}, 1});
                r.validate();
            });
        case 7:
            return decodeAndCheck<CaptureScopeFrame>(json, [](const auto& r) { r.validate(); });
        case 8:
            return decodeAndCheck<ScaleStep>(json, none);
        case 9:
            return decodeAndCheck<DisplayDescriptor>(json, [](const auto& r) {
                r.validate();
                // A list of one cannot show conflicts between entries; selector 29 covers longer
                // lists.
                validateDisplayList({r});
            });
        case 10:
            return decodeAndCheck<NativeInteraction>(json, [](const auto& r) { r.validate(); });
        case 11:
            return decodeAndCheck<PencilFrame>(json, [&](const auto& r) {
                // Valid for at least one action word, with or without a stroke interaction.
                bool any = false;
                // Tries all six pairs of three actions and two interactions without stopping at
                // the first success, so each pair is exercised on every decoded frame.
                for (const char* action : {"moveTo", "dragDown", "dragUp"}) {
                    for (const auto& interaction : {std::optional<NativeInteraction>{}, std::optional(stroke)}) {
                        try {
                            r.validate(action, interaction);
                            any = true;
                        } catch (const RemoteError&) {
                        }
                    }
                }
                // decodeAndCheck catches this and reports the frame as rejected.
                if (!any) throw RemoteError::invalidMessage();
            });
        case 12:
            return decodeAndCheck<PointerSync>(json, [](const auto& r) {
                bool any = false;
                for (const char* action : {"heartbeat", "move", "moveTo", "capture", "pointer"}) {
                    try {
                        r.validate(action);
                        any = true;
                    } catch (const RemoteError&) {
                    }
                }
                if (!any) throw RemoteError::invalidMessage();
            });
        case 13:
            return decodeAndCheck<PointerLocation>(json, [](const auto& r) { r.validate(); });
        case 14:
            return decodeAndCheck<FocusGeometry>(json, [](const auto& r) { r.validate(); });
        case 15:
            return decodeAndCheck<ClipboardFrame>(json, [](const auto& r) {
                (void)ClipboardAssembler{}.accept(r, 0);
                (void)ClipboardPayload::classify(toString(r.data.value_or(Bytes{})));
                // The assembler and the classifier run first, so they also see frames this would
                // refuse. A frame without data is classified as empty text.
                r.validate();
            });
        case 16:
            return decodeAndCheck<FileFrame>(json, [](const auto& r) { r.validate(); });
        case 17: {
            // Every decodable record clamps to a valid one.
            try {
                // A decoding error can be ignored here because decodeAndCheck below decodes the
                // same document again and reports the rejection. An out-of-range record that
                // clamps properly is then rejected by the plain validate.
                const auto clamped = MacVitals::fromJson(json).clamped();
                clamped.validate();
            } catch (const JsonDecodeError&) {
            } catch (const RemoteError&) {
                return O::mismatch;
            }
            return decodeAndCheck<MacVitals>(json, [](const auto& r) { r.validate(); });
        }
        case 18:
            return decodeAndCheck<WakeRequest>(json, [](const auto& r) { r.validate(); });
        case 19:
            return decodeAndCheck<WakeReply>(json, [](const auto& r) { r.validate(); });
        case 20:
            return decodeAndCheck<SessionModeRequest>(json, none);
        case 21:
            return decodeAndCheck<LegibilitySummary>(json, none);
        case 22:
            return decodeAndCheck<AgentAlertFrame>(json, [](const auto& r) { r.validate(); });
        case 23:
            // Passing the grant's own issuedAt means no clock is read here, so a stored input does
            // not change its outcome as time passes.
            return decodeAndCheck<GuestGrant>(json, [](const auto& r) { r.validate(r.issuedAt); });
        case 24:
            return decodeAndCheck<GuestSignalEnvelope>(json, [](const auto& r) {
                // The guest form is tried only when the host form is refused; a second refusal
                // escapes to decodeAndCheck and rejects the envelope.
                try {
                    r.validateFormat("host");
                } catch (const GuestValidationError&) {
                    r.validateFormat("guest");
                }
            });
        case 25:
            return decodeAndCheck<GuestRelayFrame>(json, [](const auto& r) {
                GuestServiceResetGate gate;
                (void)gate.accept(r, r.code);
                if (r.servers) (void)GuestRelayFrame::serversWellFormed(*r.servers);
            });
        case 26: {
            const auto outcome = decodeAndCheck<GuestInviteLink>(
                json, [](const auto& r) { (void)r.url("https://guest.example.com"); });
            // The callback returns nothing and so cannot report a mismatch, which is why the link
            // is decoded a second time to inspect its text.
            if (outcome != O::accepted) return outcome;
            // The fragment is Base64url without padding.
            const std::string url = GuestInviteLink::fromJson(json).url("https://guest.example.com");
            // The search starts at '#' because the origin before it contains slashes of its own. A
            // fragment ending in '=' would be a mismatch.
            return url.find_first_of("+/=", url.find('#')) == std::string::npos ? O::accepted : O::mismatch;
        }
        case 27:
            return decodeAndCheck<InputCausalEnvelope>(json, [](const auto& r) {
                r.validate();
                for (std::uint64_t applied : {std::uint64_t{0}, r.applied}) {
                    try {
                        (void)InputAppliedLedger{applied}.missing(r);
                    } catch (const RemoteError& error) {
                        // A stale answer is allowed from either starting ledger. Any other kind is
                        // rethrown unchanged and rejects the envelope.
                        if (error.kind() != RemoteError::Kind::stale) throw;
                    }
                }
            });
        case 28:
            return decodeAndCheck<InputMotionSegment>(json, [](const auto& r) { r.action.validate(); });
        default: {
            // A display list as the host sends it.
            try {
                std::vector<DisplayDescriptor> list;
                // An empty array passes this test, so validateDisplayList decides about an empty
                // list. One element that fails to decode refuses the whole list, and no round trip
                // is made here.
                if (!json.is_array()) return O::rejected;
                for (const auto& element : json) list.push_back(DisplayDescriptor::fromJson(element));
                validateDisplayList(list);
            } catch (const JsonDecodeError&) {
                return O::rejected;
            } catch (const RemoteError&) {
                return O::rejected;
            }
            return O::accepted;
        }
    }
}

}  // namespace morlane::fuzz
