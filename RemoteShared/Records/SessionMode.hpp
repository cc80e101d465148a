#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

enum class SessionMode { picture, couch };
template <>
struct EnumWords<SessionMode> {
    static constexpr std::array<std::string_view, 2> words{"picture", "couch"};
};

enum class SessionModeRefusal { notLocal, controlOff, screenRecording, displayUnavailable };
template <>
struct EnumWords<SessionModeRefusal> {
    static constexpr std::array<std::string_view, 4> words{"notLocal", "controlOff",
                                                           "screenRecording", "displayUnavailable"};
};

// The mode request in the phone's acceptance acknowledgement body.
struct SessionModeRequest {
    std::string mode;
    std::optional<std::string> name;

    static constexpr std::size_t maxBodyBytes = 256;

    // couch only for a body of at most 256 bytes that decodes with "mode" exactly "couch";
    // picture otherwise. Never fails.
    static SessionMode modeFromAcceptedAckBody(const std::optional<Bytes>& body);

    Json toJson() const;
    static SessionModeRequest fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const SessionModeRequest&) const = default;
};

// The session-mode fields of a control action, as the session-mode check reads them.
struct SessionModeFields {
    std::string_view action;
    const std::string* mode = nullptr;        // null when absent
    const std::string* modeReason = nullptr;  // null when absent
    double x = 0;
    double y = 0;
    bool textEmpty = true;
    bool keyEmpty = true;
    bool modifiersEmpty = true;
    // True when none of the optional payload fields that a "mode" request must not carry is
    // present: interaction, pointerLocatorSupported, pointerProbe, pointerLocation, pointerSync,
    // streamQuality, textFocusProbe, textFocusEditable, clipboard, features, hostState,
    // hostStream, curtain, hostEvent, displays, display, agentAlert, clock, screenPixels,
    // viewport, phoneLoad, captureRegion, ladder, busy.
    bool otherPayloadAbsent = true;
};

// True for a well-formed "mode" request (validation complete); false when the action is no
// mode request and its mode fields are fine. Throws RemoteError::invalidMessage().
bool validateSessionMode(const SessionModeFields& fields);

}  // namespace morlane
