/*
 * Turns short JSON texts into the actions and packets that the protocol tests work on. A text
 * first has its tokens replaced by expand, then actionFrom adds the missing fields and decodes it,
 * and accepts tells whether the result passes validation. Decoding and validation are kept as
 * separate steps, so a test can hold an action that decodes but breaks a rule. The functions share
 * no state and can be called in any order.
 */
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::test {

std::string expand(std::string_view text) {
    std::string out(text);
    // The order of the two tokens does not matter, because neither is contained in the other. The
    // first pair is typed in full so that the compiler can deduce the list's element type.
    for (auto [token, value] : {std::pair<std::string_view, std::string_view>{"$UUID", kUUID}, {"$ID", kID}}) {
        // Continues after the inserted value and not at its start, so replaced text is not
        // searched again and the loop ends even if a value were to contain its own token. Text
        // without tokens comes back unchanged, which makes a second expansion harmless.
        for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size())) {
            out.replace(at, token.size(), value);
        }
    }
    return out;
}

// The text must be a JSON object and should name its action, for which there is no default.
RemoteAction actionFrom(std::string_view json) {
    Json object = parseJson(expand(json));
    const Json defaults = parseJson(R"({"x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":1})");
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // Tests for the key and not for its value, so a member set to null on purpose stays null
        // and reaches the decoder.
        if (!object.contains(it.key())) object[it.key()] = it.value();
    }
    // Nothing is validated here. A heartbeat with phoneMs -5, for example, can be built and then
    // handed to the code under test.
    return RemoteAction::fromJson(object);
}

bool accepts(const RemoteAction& action) {
    try {
        action.validate();
        return true;
    } catch (const RemoteError& e) {
        // A RemoteError of another kind also returns false, but it marks the running test as
        // failed, so a wrong kind cannot pass for an ordinary refusal. Exceptions of other types
        // are not caught and reach the test.
        EXPECT_EQ(e.kind(), RemoteError::Kind::invalidMessage);
        return false;
    }
}

// Meant for decoding and encoding, not as a sensible message: a capture that also carries a wake
// request, a clipboard and an input receipt. Several numbers sit at the edge of their type, such
// as epoch 18446744073709551615, display 4294967295 and token -9223372036854775808, so a narrower
// type or a detour through double would show. A field added to RemoteAction needs an entry here
// too, or the tests that rely on full coverage will miss it.
Json everyFieldJson() {
    return parseJson(expand(R"({
        "action": "capture",
        "macAudioRequested": true,
        "liveViewOnly": false,
        "liveViewOnlyRequestID": "$ID",
        "x": 12.5, "y": -3, "text": "h\u00e9llo \ud83d\ude00 / x", "key": "a",
        "modifiers": ["command", "shift"],
        "epoch": 18446744073709551615,
        "interaction": {"version": 1, "token": "T", "hold": "h", "clickCount": 2, "phase": "began",
                        "stream": "s", "doubleClickInterval": 0.5},
        "pencil": {"version": 1, "stream": "$ID", "phase": "moved", "pressure": 0.25, "tiltX": 0.1, "tiltY": -0.2},
        "pointerLocatorSupported": true,
        "pointerProbe": "probe-1",
        "pointerLocation": {"x": 10, "y": 20.25},
        "pointerSync": {"version": 1, "x": 1, "y": 2, "visible": true, "videoCursor": false, "sample": 9,
                        "shape": "arrow", "applied": 3},
        "streamQuality": "sharp",
        "textFocusProbe": "$ID",
        "textFocusEditable": true,
        "textFocusSecure": false,
        "textFocusGeometry": true,
        "textFocusRect": {"displayWidth": 1440, "displayHeight": 900, "x": 100, "y": 50, "width": 200,
                          "height": 20, "anchorX": 110, "anchorY": 60},
        "clipboard": {"version": 1, "op": "push", "transfer": "$ID", "kind": "text", "count": 1, "bytes": 5},
        "file": {"version": 1, "op": "offer", "transfer": "$ID", "name": "a.txt", "bytes": 10},
        "features": ["ladder.1", "file.1"],
        "hostState": "Idle",
        "hostStream": {"captureFPS": 30, "targetFPS": 60, "encoder": "x264", "macLink": "wired",
                       "busy": {"level": "strained", "fps": 30, "longEdge": 1920, "reason": "cpu"},
                       "ladder": {"rung": 1, "fps": 30, "sizeFraction": 0.75, "reason": "cpu"},
                       "encoderEvidence": {"path": "compatibility", "lowLatencyRequested": false,
                                           "hardwareRequired": false},
                       "frameRecords": {"baseMs": 1000.5, "rtp": [1, 2], "bytes": [10, 20], "encoded": [0, 5],
                                        "display": [-1, 3], "push": [1, 2]}},
        "curtain": "up",
        "hostEvent": "Started",
        "away": "armed",
        "displays": [{"id": 4294967295, "name": "Main", "width": 1440, "height": 900, "main": true}],
        "display": 4294967295,
        "agentAlert": {"version": 1, "id": "a-1", "kind": "codex", "event": "needs_user", "raisedAt": 4102444800},
        "clock": {"phoneMs": 1, "hostReceivedMs": 2, "hostSentMs": 3},
        "videoFeedback": {"version": 1, "operation": "ltrAck", "generation": "$ID", "nonce": "$ID",
                          "token": -9223372036854775808, "scopeEpoch": 18446744073709551615},
        "screenPixels": {"width": 1170, "height": 2532},
        "viewport": {"epoch": 2, "x": 0, "y": 0, "width": 720, "height": 450, "pixelWidth": 1440,
                     "pixelHeight": 900, "zoom": 2},
        "phoneLoad": {"supersededPerSecond": 1, "decodeMs": 2.5, "presentedFPS": 60, "thermalState": 1,
                      "lowPowerMode": false},
        "captureRegion": {"epoch": 2, "x": 0, "y": 0, "width": 720, "height": 450, "outputWidth": 1440,
                          "outputHeight": 900},
        "ladder": {"rung": 0, "fps": 60, "sizeFraction": 1},
        "busy": {"level": "ok", "fps": 60, "longEdge": 2880, "reason": ""},
        "macVitals": {"power": "battery", "batteryPercent": 50},
        "mode": "picture",
        "modeReason": "notLocal",
        "captureScope": {"version": 1, "epoch": 3, "kind": "window", "label": "Notes", "viewOnly": true},
        "looksLikeWidth": 1280,
        "scaleError": "unsupported",
        "scaleRequestID": "$ID",
        "wakeRequest": {"targetID": "$UUID", "requestID": "$ID"},
        "wakeReply": {"targetID": "$UUID", "requestID": "$ID", "status": "sent"},
        "inputRequestID": "$ID",
        "inputAppliedReceipt": {"requestID": "$ID", "kind": "click", "accepted": true}
    })"));
}

}  // namespace morlane::test
