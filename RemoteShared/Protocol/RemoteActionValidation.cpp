// The validation of one RemoteAction: which payloads an action word may carry, which it needs,
// and the bounds of the always-present fields.

#include <array>
#include <cmath>
#include <string_view>

#include "Foundation/Text.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Protocol/RemoteActionFields.hpp"
#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Records/DisplaySelection.hpp"
#include "RemoteShared/Records/SessionMode.hpp"

namespace morlane {

namespace {

using wire::isIdentifier;
using wire::require;

template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
    for (auto w : words) {
        if (w == word) return true;
    }
    return false;
}

// The action words that the general rules accept; every other valid word is accepted by an
// extension check before the general rules run.
constexpr std::array<std::string_view, 20> pointerAndKeyboardActions{
    "move",    "moveTo",   "click",     "right",      "middle",    "double",   "dragDown",
    "dragUp",  "scroll",   "text",      "key",        "release",   "heartbeat", "viewing",
    "geometry", "capture", "textResult", "holdRenew", "auxClick",  "inputApplied"};

constexpr std::array<std::string_view, 4> modifierWords{"command", "shift", "option", "control"};
constexpr std::array<std::string_view, 2> auxiliaryButtons{"back", "forward"};
constexpr std::array<std::string_view, 3> awayWords{"off", "armed", "covered"};
// Both payload keys are listed because the two wake words share this list; validateWakeExtension
// rules out the wrong payload before using it.
constexpr std::array<std::string_view, 9> wakeKeys{"action", "epoch", "x",           "y",        "text",
                                                   "key",    "modifiers", "wakeRequest", "wakeReply"};
// These are exactly the always-present fields, so passing onlyKeys with this list means that no
// optional field is set.
constexpr std::array<std::string_view, 7> sessionEndKeys{"action", "epoch", "x", "y", "text", "key", "modifiers"};

constexpr double coordinateLimit = 20000;
constexpr std::size_t maxTextBytes = 4096;
constexpr std::size_t maxTextUtf16Units = 1024;
constexpr std::size_t maxKeyBytes = 32;
constexpr std::size_t maxModifiers = 4;

// x and y exactly zero (either sign; a NaN fails), text, key and modifiers empty.
bool neutralInputFields(const RemoteAction& a) {
    return a.x == 0 && a.y == 0 && a.text.empty() && a.key.empty() && a.modifiers.empty();
}

// Every present field's key is one of `allowed`. Absent optionals are never written, so this
// is the key set of the message's JSON form.
template <std::size_t N>
bool onlyKeys(const RemoteAction& a, const std::array<std::string_view, N>& allowed) {
    for (const auto& f : remoteActionTable().fields()) {
        if (f.present(a) && !isOneOf(f.key, allowed)) return false;
    }
    return true;
}

// Accepts 1 to 32 ASCII letters, digits, hyphens and dots: "a-1.2" passes, "a_b" and the empty
// word do not.
bool isFeatureWord(std::string_view word) {
    if (word.empty() || word.size() > 32) return false;
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    return true;
}

// Both ends are inclusive, and the length counts bytes, not characters.
bool byteLengthIn(const std::string& text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}

}  // namespace

// None of these words is in pointerAndKeyboardActions, so a message with one of them passes only
// if an extension check claims it before the general rules run.
const std::set<std::string, std::less<>>& RemoteAction::sessionExtensionActions() {
    static const std::set<std::string, std::less<>> words{"clipboard", "pause", "resume", "wake",      "curtain",
                                                          "file",      "viewOnly", "lockMac", "sessionEnd"};
    return words;
}

// Works in three stages: checks that tie payloads to action words, the extension checks, then the
// general rules. A failure throws, so an early return means acceptance: an extension check has
// claimed the message, and the word list and the coordinate, text, key and modifier limits at the
// end are not applied to it.
void RemoteAction::validate() const {
    auto requireAction = [this](std::string_view word) { require(action == word); };

    if (macAudioRequested) requireAction("heartbeat");
    if (pencil) pencil->validate(action, interaction);
    // A wake message can stop here because its key list has already excluded every payload that
    // the checks below look at.
    if (validateWakeExtension()) return;
    if (liveViewOnly) require(action == "viewOnly" || action == "capture");
    if (liveViewOnlyRequestID) {
        // A request ID needs the liveViewOnly flag beside it. With the branch below, "viewOnly"
        // must carry both, while "capture" may carry the flag alone.
        require(liveViewOnly.has_value() && (action == "viewOnly" || action == "capture") &&
                isIdentifier(*liveViewOnlyRequestID));
    } else {
        require(action != "viewOnly");
    }
    if (captureScope) {
        captureScope->validate();
        requireAction("capture");
    }
    if (inputRequestID) require(isIdentifier(*inputRequestID) && InputAppliedReceipt::isReceiptAction(action));
    if (inputAppliedReceipt) {
        require(action == "inputApplied" && !inputRequestID && !interaction && neutralInputFields(*this) &&
                !features && !liveViewOnly && !captureScope);
        inputAppliedReceipt->validate();
    } else {
        // Together with the branch above this works both ways: a receipt needs the word
        // "inputApplied", and that word needs a receipt.
        require(action != "inputApplied");
    }
    if (hostStream) {
        hostStream->validate();
        requireAction("capture");
    }
    if (videoFeedback) {
        videoFeedback->validate();
        requireAction("heartbeat");
    }
    if (clock) {
        clock->validate();
        requireAction("heartbeat");
    }
    if (screenPixels) {
        screenPixels->validate();
        requireAction("heartbeat");
    }
    if (viewport) {
        viewport->validate();
        requireAction("heartbeat");
    }
    if (phoneLoad) {
        phoneLoad->validate();
        requireAction("heartbeat");
    }
    if (captureRegion) captureRegion->validate();
    if (ladder) ladder->validate();
    if (busy) busy->validate();
    if (macVitals) macVitals->validate();
    if (captureRegion || ladder || busy || macVitals) requireAction("capture");
    // The secure flag needs both the probe and the editable answer; a heartbeat with the probe and
    // this flag alone is rejected.
    if (textFocusSecure) require(action == "heartbeat" && textFocusProbe && textFocusEditable);
    if (file) requireAction("file");
    validateFocusGeometry();
    if (looksLikeWidth) requireAction("displayScale");
    if (scaleError) require(action == "displays" && byteLengthIn(*scaleError, 1, 64));
    if (scaleRequestID) require((action == "displayScale" || action == "displays") && isIdentifier(*scaleRequestID));

    // The order matters, since the first check to return true ends validation and the later ones
    // do not run. A false result can still follow real work: the last two also check fields that
    // ride on other actions.
    if (validateSessionMode() || validateDisplaySelection() || validateSessionExtension() || validatePointerSync()) {
        return;
    }

    if (interaction) interaction->validate();
    if (pointerLocation) pointerLocation->validate();
    if (textFocusProbe) {
        require((action == "click" || action == "double" || action == "heartbeat" || action == "text" ||
                 action == "key") &&
                isIdentifier(*textFocusProbe));
        // On "click", "double", "text" and "key" the probe needs an interaction and must not carry
        // an editable answer. A heartbeat may carry the probe alone.
        if (action != "heartbeat") require(interaction && !textFocusEditable);
    }
    if (textFocusEditable) require(action == "heartbeat" && textFocusProbe);
    if (streamQuality) require(action == "heartbeat" || action == "capture");
    if (pointerProbe) require(action == "heartbeat" && byteLengthIn(*pointerProbe, 1, 64));
    // The line above has already limited pointerProbe to heartbeats and to 1 to 64 bytes; a
    // location is accepted only beside such a probe.
    if (pointerLocation) require(action == "heartbeat" && pointerProbe);
    if (pointerLocatorSupported) requireAction("capture");
    // A word that no extension check claimed must be in this list, so unknown words are rejected
    // here.
    require(isOneOf(action, pointerAndKeyboardActions));

    // The limit applies to both signs: -20000 passes and 20000.5 fails. NaN and infinities fail
    // the finite test.
    require(std::isfinite(x) && std::fabs(x) <= coordinateLimit);
    require(std::isfinite(y) && std::fabs(y) <= coordinateLimit);
    // The byte limit comes first and bounds the work of counting UTF-16 units. For example, 1500
    // bytes of two-byte characters are 750 units and pass, while 1500 ASCII bytes are 1500 units
    // and fail.
    require(text.size() <= maxTextBytes);
    // A UTF-16 unit never takes less than one UTF-8 byte, so short texts need no count.
    require(text.size() <= maxTextUtf16Units || text::utf16Length(text) <= maxTextUtf16Units);
    require(key.size() <= maxKeyBytes);
    require(modifiers.size() <= maxModifiers);
    // An empty list passes, and the order of the words makes no difference.
    for (const auto& modifier : modifiers) require(isOneOf(modifier, modifierWords));

    // Absolute positions narrow the range to 0 through 20000; "move" keeps negative values because
    // they are motion.
    if (action == "moveTo") require(x >= 0 && y >= 0);
    if (action == "middle" && interaction) require(interaction->clickCount == 1);
    if (action == "auxClick") {
        // For this action the key field names the button, so an empty key is rejected.
        require(isOneOf(key, auxiliaryButtons));
        if (interaction) require(interaction->clickCount == 1);
    }
}

bool RemoteAction::validateWakeExtension() const {
    const bool requestAction = action == "wakeRequest";
    const bool replyAction = action == "wakeReply";
    // Either a wake word or a wake payload makes the message a wake message, so a payload under
    // another word reaches the throw below instead of passing as unrelated.
    if (!wakeRequest && !wakeReply && !requestAction && !replyAction) return false;
    if (requestAction) {
        require(wakeRequest && !wakeReply);
    } else if (replyAction) {
        require(wakeReply && !wakeRequest);
    } else {
        throw RemoteError::invalidMessage();
    }
    require(neutralInputFields(*this) && epoch != 0);
    // The list covers the JSON form, so any other optional field, even one set to false, makes the
    // message invalid.
    require(onlyKeys(*this, wakeKeys));
    if (wakeRequest) wakeRequest->validate();
    if (wakeReply) wakeReply->validate();
    return true;
}

bool RemoteAction::validateSessionMode() const {
    SessionModeFields fields;
    fields.action = action;
    // The pointers refer to strings inside this action and are null when the field is absent; they
    // are valid only while the action is alive and unchanged.
    fields.mode = mode ? &*mode : nullptr;
    fields.modeReason = modeReason ? &*modeReason : nullptr;
    fields.x = x;
    fields.y = y;
    fields.textEmpty = text.empty();
    fields.keyEmpty = key.empty();
    fields.modifiersEmpty = modifiers.empty();
    fields.otherPayloadAbsent = !interaction && !pointerLocatorSupported && !pointerProbe && !pointerLocation &&
                                !pointerSync && !streamQuality && !textFocusProbe && !textFocusEditable &&
                                !clipboard && !features && !hostState && !hostStream && !curtain && !hostEvent &&
                                !displays && !display && !agentAlert && !clock && !screenPixels && !viewport &&
                                !phoneLoad && !captureRegion && !ladder && !busy;
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    return morlane::validateSessionMode(fields);
}

bool RemoteAction::validateDisplaySelection() const {
    DisplaySelectionFields fields;
    fields.action = action;
    fields.displays = displays ? &*displays : nullptr;
    fields.display = display;
    fields.looksLikeWidth = looksLikeWidth;
    // Displays, display and looksLikeWidth are handed over separately. Payloads such as clock,
    // viewport and ladder are not counted here; validate() has by then tied each of them to
    // "heartbeat" or "capture".
    fields.otherPayloadAbsent = !interaction && !pointerLocatorSupported && !pointerProbe && !pointerLocation &&
                                !pointerSync && !streamQuality && !textFocusProbe && !textFocusEditable &&
                                !clipboard && !features && !hostState && !hostStream && !curtain && !hostEvent &&
                                !agentAlert;
    fields.x = x;
    fields.y = y;
    fields.textEmpty = text.empty();
    fields.keyEmpty = key.empty();
    fields.modifiersEmpty = modifiers.empty();
    return morlane::validateDisplaySelection(fields);
}

bool RemoteAction::validateSessionExtension() const {
    // These field checks run before the action word is looked at, so they also cover a "capture"
    // message that this function then reports as not its own.
    if (features) {
        require(action == "capture" && features->size() <= 32);
        for (const auto& word : *features) require(isFeatureWord(word));
    }
    if (hostState) require(action == "capture" && ClipboardFrame::isWellFormedStatus(*hostState));
    if (hostEvent) require(action == "capture" && ClipboardFrame::isWellFormedStatus(*hostEvent));
    if (away) require(action == "capture" && isOneOf(*away, awayWords));
    if (curtain) require((action == "capture" || action == "curtain") && ClipboardFrame::isWellFormedStatus(*curtain));
    if (agentAlert) {
        require(action == "capture");
        agentAlert->validate();
    }
    if (sessionExtensionActions().count(action) == 0) {
        // Clipboard and file payloads belong to their own action words, so neither may ride on a
        // message that is left to later checks.
        require(!clipboard && !file);
        return false;
    }
    require(!interaction && !pointerLocatorSupported && !pointerProbe && !pointerLocation && !pointerSync &&
            !streamQuality && !textFocusProbe && !textFocusEditable);
    require(neutralInputFields(*this));
    // This compares both directions at once: "viewOnly" must have the flag, and the other session
    // words must not.
    require(liveViewOnly.has_value() == (action == "viewOnly"));
    if (action == "sessionEnd") require(epoch != 0 && onlyKeys(*this, sessionEndKeys));
    if (action == "clipboard") {
        require(clipboard.has_value());
        clipboard->validate();
    } else {
        require(!clipboard);
    }
    if (action == "file") {
        require(file.has_value());
        file->validate();
    } else {
        require(!file);
    }
    if (action == "curtain") {
        // The status form checked earlier is enough for "capture", but as a command the curtain
        // takes just these two words.
        require(curtain && (*curtain == "up" || *curtain == "down"));
    } else {
        require(!curtain);
    }
    return true;
}

bool RemoteAction::validatePointerSync() const {
    if (action != "pointer") {
        if (!pointerSync) return false;
        pointerSync->validate(action);
        // A sync payload on another action is checked against that word, but the result stays
        // false so that the general rules still examine the message.
        return false;
    }
    // This must come before the next line, which dereferences the optional.
    require(pointerSync.has_value());
    pointerSync->validate(action);
    require(neutralInputFields(*this));
    require(!interaction && !pointerLocatorSupported && !pointerProbe && !pointerLocation && !streamQuality &&
            !textFocusProbe && !textFocusEditable);
    return true;
}

void RemoteAction::validateFocusGeometry() const {
    // textFocusSecure is not passed on; validate() checks it just before calling this.
    FocusGeometry::validateActionFields(action, textFocusProbe, textFocusEditable, textFocusGeometry, textFocusRect);
}

}  // namespace morlane
