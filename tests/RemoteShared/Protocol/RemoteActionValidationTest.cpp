/*
 * Checks which decoded actions the validation rules accept and which they refuse. Small builders
 * put together JSON text, test::actionFrom decodes it with omitted required fields filled in, and
 * test::accepts turns the verdict into a bool. Decoding and validating are separate steps: a table
 * row has to decode without an error even when it is then refused. NaN and infinity, which JSON
 * cannot carry, are written into the action after decoding. The last test calls the extension
 * validators directly, because their return value says more than accepted or refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::accepts;
using test::actionFrom;

// One row of the table. json is a std::string because many rows are joined from pieces at run time
// and the row has to own the result; name can stay a pointer because the labels are literals.
struct Case {
    const char* name;
    std::string json;
    // False means that validation refuses the message, not that the JSON is malformed; a row that
    // does not decode fails the test whatever is set here.
    bool valid;
};

// Counts copies of the unit, not bytes, so a unit may be a character of several bytes: 32 copies
// of a two-byte character come to 64 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

// Puts text between the quotes without escaping, so a quote or backslash in it would break the
// JSON. The rows built with it show that the limit of 1024 counts UTF-16 units: 1024 three-byte
// characters pass although they take 3072 bytes, 512 astral characters make 1024 units and pass,
// and 600 make 1200 and fail.
std::string textAction(const std::string& text) {
    return R"({"action":"text","text":")" + text + R"("})";
}

// These fragments are a key with its value and no outer braces, so a row can splice them into any
// action. They are plain pointers, and two pointers cannot be joined with +, which is why the rows
// start from a std::string.
const char* const kPointer = R"("pointerSync":{"version":1,"x":10,"y":20,"visible":true,"videoCursor":false,"sample":1,"shape":"arrow"})";
// The $UUID and $ID marks are replaced when the row goes through actionFrom. The payload is
// accepted on a wakeRequest with epoch 7, but refused with epoch 0, on a heartbeat, or next to
// extra text or a pointer probe.
const char* const kWakeRequest = R"("wakeRequest":{"targetID":"$UUID","requestID":"$ID"})";
// Uses the same target and request marks as the fragment above, so the row carrying both payloads
// is not refused over identifiers that differ.
const char* const kWakeReply = R"("wakeReply":{"targetID":"$UUID","requestID":"$ID","status":"sent"})";
// Shows that the payload is tied to its action: a click carrying it is refused, and so is a
// clipboard action without it.
const char* const kClipboard = R"("clipboard":{"version":1,"op":"pull","transfer":"$ID"})";

// Builds a capture that repeats one word, so the limit on the list and the rules for a word can be
// tested apart. 32 equal words pass, which also shows that repeats are allowed, and 33 fail. With
// a count of 1 the word alone decides: 33 bytes or an underscore is refused.
std::string features(int count, const std::string& word = "feature.1") {
    std::string list;
    // The comma goes in front of each word but the first, so there is none left over at the end
    // and a count of zero gives an empty list.
    for (int i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + word + "\"";
    return R"({"action":"capture","features":[)" + list + "]}";
}

// Takes the time as text so that the number reaches the parser just as the row writes it. The
// other alert fields stay fixed, so raisedAt decides the verdict: 4102444800, the start of 2100 in
// UTC seconds, is the last accepted value, while 4102444801 and -1 are refused.
std::string alertAt(const char* raisedAt) {
    return std::string(R"({"action":"capture","agentAlert":{"version":1,"id":"a-1","kind":"codex","event":"needs_user","raisedAt":)") +
           raisedAt + "}}";
}

// Builds the message around an identifier and a kind. The identifier may be a literal or contain
// the $ID mark, which is replaced later: $ID0 becomes the 32 characters plus a 0, one too many.
// accepted is fixed at false, so the row that passes shows that a receipt for a refused input is
// itself valid.
std::string receipt(const std::string& requestID, const char* kind) {
    return R"({"action":"inputApplied","inputAppliedReceipt":{"requestID":")" + requestID + R"(","kind":")" + kind +
           R"(","accepted":false}})";
}

// Inserts probe as a bare JSON object, without quotes around it. The rows built with it show that
// the host stamps come as a pair and in order: 5 and 5 pass, received 6 with sent 5 fails, and
// either stamp alone fails.
std::string clock(const char* probe) {
    return std::string(R"({"action":"heartbeat","clock":)") + probe + "}";
}

// Many refused rows differ in one detail from an accepted row, which ties the refusal to that
// detail. For example, viewOnly passes with both liveViewOnly and liveViewOnlyRequestID and fails
// with either one alone, while capture takes the state without an identifier. New rows should keep
// this pairing, since the test sees only the verdict and not its cause.
TEST(RemoteActionValidation, Table) {
    // The length and the digits are right for an identifier, so the capital letters are what gets
    // it refused. It serves the view-only, receipt, input request and text focus rows.
    const std::string upper = "0123456789ABCDEF0123456789abcdef";
    // Limits are tried on both sides: 20000 and 20000.5 for a move, 32 and 33 bytes for a key,
    // 16384 and 16385 for screen pixels. Negative zero counts as zero, so an inputApplied with x
    // at -0.0 passes and one with x at 1 fails. The same field can have different rules per
    // action: a text focus probe on a key needs both the geometry flag and an interaction, while a
    // click passes without the flag. Likewise liftedLocally is a valid curtain state on a capture
    // but not as a curtain request.
    const Case cases[] = {
        // Field placement.
        {"heartbeat with audio request", R"({"action":"heartbeat","macAudioRequested":true})", true},
        {"click with audio request", R"({"action":"click","macAudioRequested":true})", false},
        {"viewOnly without request id", R"({"action":"viewOnly","liveViewOnly":true})", false},
        {"viewOnly with id, no state", R"({"action":"viewOnly","liveViewOnlyRequestID":"$ID"})", false},
        {"viewOnly with both", R"({"action":"viewOnly","liveViewOnly":true,"liveViewOnlyRequestID":"$ID"})", true},
        {"capture with state only", R"({"action":"capture","liveViewOnly":true})", true},
        {"viewOnly uppercase id", R"({"action":"viewOnly","liveViewOnly":true,"liveViewOnlyRequestID":")" + upper + "\"}", false},
        {"viewOnly 31-char id", R"({"action":"viewOnly","liveViewOnly":true,"liveViewOnlyRequestID":"0123456789abcdef0123456789abcde"})", false},
        {"viewOnly 33-char id", R"({"action":"viewOnly","liveViewOnly":true,"liveViewOnlyRequestID":"$ID0"})", false},
        // Receipts.
        {"inputApplied with receipt", receipt("$ID", "click"), true},
        {"inputApplied x -0", R"({"action":"inputApplied","x":-0.0,"inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})", true},
        {"inputApplied x 1", R"({"action":"inputApplied","x":1,"inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})", false},
        {"inputApplied with request id", R"({"action":"inputApplied","inputRequestID":"$ID","inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})", false},
        {"inputApplied without receipt", R"({"action":"inputApplied"})", false},
        {"receipt on capture", R"({"action":"capture","inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})", false},
        {"receipt uppercase id", receipt(upper, "click"), false},
        {"receipt 31 chars", receipt("0123456789abcdef0123456789abcde", "click"), false},
        {"receipt 33 chars", receipt("$ID0", "click"), false},
        {"receipt with g", receipt("g123456789abcdef0123456789abcdef", "click"), false},
        {"receipt with space", receipt(" 123456789abcdef0123456789abcdef", "click"), false},
        {"receipt 32 two-byte chars", receipt(repeat("\u00e9", 32), "click"), false},
        {"receipt kind dragDown", receipt("$ID", "dragDown"), false},
        {"receipt kind move", receipt("$ID", "move"), false},
        {"receipt kind scroll", receipt("$ID", "scroll"), false},
        {"click with request id", R"({"action":"click","inputRequestID":"$ID"})", true},
        {"move with request id", R"({"action":"move","inputRequestID":"$ID"})", false},
        {"key with uppercase request id", R"({"action":"key","key":"a","inputRequestID":")" + upper + "\"}", false},
        // General bounds.
        {"move at the limits", R"({"action":"move","x":20000,"y":-20000})", true},
        {"move beyond the limit", R"({"action":"move","x":20000.5})", false},
        {"text of 1024 units", textAction(repeat("a", 1024)), true},
        {"text of 1025 units", textAction(repeat("a", 1025)), false},
        {"text of 600 astral characters", textAction(repeat("\U0001F600", 600)), false},
        {"text of 1024 three-byte characters", textAction(repeat("\u20ac", 1024)), true},
        {"text of 512 astral characters", textAction(repeat("\U0001F600", 512)), true},
        {"modifiers repeated", R"({"action":"key","key":"a","modifiers":["command","command"]})", true},
        {"modifier cmd", R"({"action":"key","key":"a","modifiers":["cmd"]})", false},
        {"five modifiers", R"({"action":"key","key":"a","modifiers":["command","shift","option","control","shift"]})", false},
        {"key of 32 bytes", R"({"action":"key","key":")" + repeat("k", 32) + "\"}", true},
        {"key of 33 bytes", R"({"action":"key","key":")" + repeat("k", 33) + "\"}", false},
        {"moveTo at origin", R"({"action":"moveTo","x":0,"y":0})", true},
        {"moveTo negative", R"({"action":"moveTo","x":-1,"y":5})", false},
        {"auxClick Back", R"({"action":"auxClick","key":"Back"})", false},
        {"auxClick forward", R"({"action":"auxClick","key":"forward"})", true},
        {"auxClick double click count", R"({"action":"auxClick","key":"back","interaction":{"version":1,"clickCount":2}})", false},
        {"middle without click count", R"({"action":"middle","interaction":{"version":1}})", false},
        {"middle without interaction", R"({"action":"middle"})", true},
        {"middle single click", R"({"action":"middle","interaction":{"version":1,"clickCount":1}})", true},
        {"unknown word", R"({"action":"hover"})", false},
        {"textResult", R"({"action":"textResult","key":"$ID","x":1})", true},
        // Text focus.
        {"editable without probe", R"({"action":"heartbeat","textFocusEditable":true})", false},
        {"key probe with geometry", R"({"action":"key","key":"a","textFocusProbe":"$ID","textFocusGeometry":true,"interaction":{"version":1}})", true},
        {"key probe without interaction", R"({"action":"key","key":"a","textFocusProbe":"$ID","textFocusGeometry":true})", false},
        {"key probe without geometry", R"({"action":"key","key":"a","textFocusProbe":"$ID","interaction":{"version":1}})", false},
        {"click probe without geometry", R"({"action":"click","textFocusProbe":"$ID","interaction":{"version":1}})", true},
        {"click uppercase probe", R"({"action":"click","textFocusProbe":")" + upper + R"(","interaction":{"version":1}})", false},
        {"scroll with geometry request", R"({"action":"scroll","textFocusProbe":"$ID","textFocusGeometry":true,"interaction":{"version":1}})", false},
        {"secure answer", R"({"action":"heartbeat","textFocusProbe":"$ID","textFocusEditable":true,"textFocusSecure":false})", true},
        {"secure without editable", R"({"action":"heartbeat","textFocusProbe":"$ID","textFocusSecure":true})", false},
        {"rect answer", R"({"action":"heartbeat","textFocusProbe":"$ID","textFocusEditable":true,"textFocusRect":{"displayWidth":1440,"displayHeight":900,"x":100,"y":50,"width":200,"height":20}})", true},
        {"rect while not editable", R"({"action":"heartbeat","textFocusProbe":"$ID","textFocusEditable":false,"textFocusRect":{"displayWidth":1440,"displayHeight":900,"x":100,"y":50,"width":200,"height":20}})", false},
        // Heartbeat payloads.
        {"probe with phoneMs 0", clock(R"({"phoneMs":0})"), true},
        {"probe at 1e13", clock(R"({"phoneMs":10000000000000})"), true},
        {"probe beyond 1e13", clock(R"({"phoneMs":10000000000001})"), false},
        {"probe negative", clock(R"({"phoneMs":-1})"), false},
        {"probe stamps equal", clock(R"({"phoneMs":1,"hostReceivedMs":5,"hostSentMs":5})"), true},
        {"probe stamps reversed", clock(R"({"phoneMs":1,"hostReceivedMs":6,"hostSentMs":5})"), false},
        {"probe sent only", clock(R"({"phoneMs":1,"hostSentMs":5})"), false},
        {"probe received only", clock(R"({"phoneMs":1,"hostReceivedMs":5})"), false},
        {"probe negative zero stamps", clock(R"({"phoneMs":-0.0,"hostReceivedMs":-0.0,"hostSentMs":0})"), true},
        {"clock on key", R"({"action":"key","key":"a","clock":{"phoneMs":1}})", false},
        {"screen pixels at limit", R"({"action":"heartbeat","screenPixels":{"width":16384,"height":1}})", true},
        {"screen pixels zero", R"({"action":"heartbeat","screenPixels":{"width":0,"height":10}})", false},
        {"screen pixels too tall", R"({"action":"heartbeat","screenPixels":{"width":10,"height":16385}})", false},
        {"screen pixels on capture", R"({"action":"capture","screenPixels":{"width":10,"height":10}})", false},
        {"feedback refresh", R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"refresh","generation":"$ID","nonce":"$ID","scopeEpoch":1}})", true},
        {"feedback refresh with token", R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"refresh","generation":"$ID","nonce":"$ID","token":4,"scopeEpoch":1}})", false},
        {"feedback ack without token", R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"ltrAck","generation":"$ID","nonce":"$ID","scopeEpoch":1}})", false},
        {"feedback on capture", R"({"action":"capture","videoFeedback":{"version":1,"operation":"refresh","generation":"$ID","nonce":"$ID","scopeEpoch":1}})", false},
        {"phone load empty", R"({"action":"heartbeat","phoneLoad":{}})", true},
        {"phone load thermal 4", R"({"action":"heartbeat","phoneLoad":{"thermalState":4}})", false},
        {"pointer probe", R"({"action":"heartbeat","pointerProbe":"p1"})", true},
        {"pointer probe empty", R"({"action":"heartbeat","pointerProbe":""})", false},
        {"pointer probe 65 bytes", R"({"action":"heartbeat","pointerProbe":")" + repeat("p", 65) + "\"}", false},
        {"pointer location answer", R"({"action":"heartbeat","pointerProbe":"p1","pointerLocation":{"x":1,"y":2}})", true},
        {"pointer location unasked", R"({"action":"heartbeat","pointerLocation":{"x":1,"y":2}})", false},
        {"stream quality on heartbeat", R"({"action":"heartbeat","streamQuality":"balanced"})", true},
        {"stream quality on click", R"({"action":"click","streamQuality":"balanced"})", false},
        // Capture payloads.
        {"host stream on capture", R"({"action":"capture","hostStream":{"captureFPS":30}})", true},
        {"host stream on heartbeat", R"({"action":"heartbeat","hostStream":{}})", false},
        {"host stream out of range", R"({"action":"capture","hostStream":{"targetFPS":0}})", false},
        {"busy on capture", R"({"action":"capture","busy":{"level":"busy","fps":240,"longEdge":16384,"reason":"thermal"}})", true},
        {"ladder on heartbeat", R"({"action":"heartbeat","ladder":{"rung":0,"fps":30,"sizeFraction":1}})", false},
        {"locator on capture", R"({"action":"capture","pointerLocatorSupported":true})", true},
        {"locator on heartbeat", R"({"action":"heartbeat","pointerLocatorSupported":true})", false},
        // Session extension.
        {"32 features", features(32), true},
        {"33 features", features(33), false},
        {"33-byte feature", features(1, repeat("f", 33)), false},
        {"feature with underscore", features(1, "a_b"), false},
        {"features on heartbeat", R"({"action":"heartbeat","features":["a"]})", false},
        {"host state on capture", R"({"action":"capture","hostState":"Sharing"})", true},
        {"host state with hyphen", R"({"action":"capture","hostState":"not-sharing"})", false},
        {"host state with digit", R"({"action":"capture","hostState":"state2"})", false},
        {"host state on heartbeat", R"({"action":"heartbeat","hostState":"Sharing"})", false},
        {"away armed", R"({"action":"capture","away":"armed"})", true},
        {"away unknown", R"({"action":"capture","away":"asleep"})", false},
        {"curtain lifted on capture", R"({"action":"capture","curtain":"liftedLocally"})", true},
        {"curtain up", R"({"action":"curtain","curtain":"up"})", true},
        {"curtain lifted request", R"({"action":"curtain","curtain":"liftedLocally"})", false},
        {"curtain request without word", R"({"action":"curtain"})", false},
        {"pause with curtain", R"({"action":"pause","curtain":"up"})", false},
        {"pause", R"({"action":"pause"})", true},
        {"pause with x", R"({"action":"pause","x":0.5})", false},
        {"pause with text", R"({"action":"pause","text":"a"})", false},
        {"pause with pointer sync", std::string(R"({"action":"pause",)") + kPointer + "}", false},
        {"pause with view state", R"({"action":"pause","liveViewOnly":true})", false},
        {"sessionEnd epoch 0", R"({"action":"sessionEnd","epoch":0})", false},
        {"sessionEnd epoch 3", R"({"action":"sessionEnd","epoch":3})", true},
        {"sessionEnd with host state", R"({"action":"sessionEnd","epoch":3,"hostState":"Idle"})", false},
        {"sessionEnd with feedback", R"({"action":"sessionEnd","epoch":3,"clock":{"phoneMs":1}})", false},
        {"click with clipboard", std::string(R"({"action":"click",)") + kClipboard + "}", false},
        {"clipboard without frame", R"({"action":"clipboard"})", false},
        {"alert at 2100", alertAt("4102444800"), true},
        {"alert after 2100", alertAt("4102444801"), false},
        {"alert before 1970", alertAt("-1"), false},
        // Wake messages.
        {"wake request epoch 0", std::string(R"({"action":"wakeRequest","epoch":0,)") + kWakeRequest + "}", false},
        {"wake request epoch 7", std::string(R"({"action":"wakeRequest","epoch":7,)") + kWakeRequest + "}", true},
        {"wake request with probe", std::string(R"({"action":"wakeRequest","epoch":7,"pointerProbe":"p",)") + kWakeRequest + "}", false},
        {"wake reply with both", std::string(R"({"action":"wakeReply","epoch":7,)") + kWakeRequest + "," + kWakeReply + "}", false},
        {"wake reply", std::string(R"({"action":"wakeReply","epoch":7,)") + kWakeReply + "}", true},
        {"wake request missing payload", R"({"action":"wakeRequest","epoch":7})", false},
        {"wake payload on heartbeat", std::string(R"({"action":"heartbeat",)") + kWakeRequest + "}", false},
        {"wake request with text", std::string(R"({"action":"wakeRequest","epoch":7,"text":"x",)") + kWakeRequest + "}", false},
        // Pointer, mode and display actions.
        {"pointer without sync", R"({"action":"pointer"})", false},
        {"pointer", std::string(R"({"action":"pointer",)") + kPointer + "}", true},
        {"pointer with x", std::string(R"({"action":"pointer","x":1,)") + kPointer + "}", false},
        {"mode couch", R"({"action":"mode","mode":"couch","y":-0.0})", true},
        {"mode with key", R"({"action":"mode","mode":"couch","key":"a"})", false},
        {"mode reason on click", R"({"action":"click","modeReason":"notLocal"})", false},
        {"display", R"({"action":"display","display":2})", true},
        {"display without id", R"({"action":"display"})", false},
        {"display with x", R"({"action":"display","display":2,"x":1})", false},
        {"display zero", R"({"action":"display","display":0})", false},
        {"display on pointer", std::string(R"({"action":"pointer","display":2,)") + kPointer + "}", false},
        {"display scale at zero", R"({"action":"displayScale","display":2,"looksLikeWidth":0,"scaleRequestID":"$ID"})", true},
        {"display scale half", R"({"action":"displayScale","display":2,"looksLikeWidth":0.5})", false},
        {"looks-like width on display", R"({"action":"display","display":2,"looksLikeWidth":1280})", false},
        {"scale error on displays", R"({"action":"displays","scaleError":"unsupported"})", true},
        {"scale error empty", R"({"action":"displays","scaleError":""})", false},
        {"scale error on capture", R"({"action":"capture","scaleError":"x"})", false},
    };
    for (const auto& c : cases) {
        // The rows share the same two checks, so without the label a failure would not tell which
        // row it came from.
        SCOPED_TRACE(c.name);
        // Declared ahead of the macro, which puts its statement in a block of its own; a variable
        // declared in there would be gone before the verdict is checked.
        RemoteAction action;
        // A throw here ends the whole test, and later rows are not run. A wrong verdict on the
        // next line is only recorded, and the loop goes on.
        ASSERT_NO_THROW(action = actionFrom(c.json));
        EXPECT_EQ(accepts(action), c.valid);
    }
}

// Each message is decoded first and then gets one bad number in memory. Comparisons with NaN are
// false, so a check that only asks whether a value is above or below a limit would let it through.
TEST(RemoteActionValidation, NonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    RemoteAction receipt = actionFrom(R"({"action":"inputApplied","inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})");
    // A receipt message has to keep x at zero, and NaN must not slip past that rule.
    receipt.x = nan;
    EXPECT_FALSE(accepts(receipt));

    RemoteAction move = actionFrom(R"({"action":"move"})");
    move.x = inf;
    EXPECT_FALSE(accepts(move));
    // Puts x back to zero so that the next refusal can come only from y.
    move.x = 0;
    move.y = nan;
    EXPECT_FALSE(accepts(move));

    RemoteAction probe = actionFrom(R"({"action":"heartbeat","clock":{"phoneMs":1}})");
    // Each pass overwrites the value of the one before, so the probe needs no reset between them.
    // Infinity is also above the 1e13 limit from the table, whereas NaN is not above any limit.
    for (double bad : {nan, inf}) {
        probe.clock->phoneMs = bad;
        EXPECT_FALSE(accepts(probe));
    }

    // The table accepts a mode message with y at -0.0, because negative zero equals zero. NaN
    // equals nothing, so it has to be refused.
    RemoteAction mode = actionFrom(R"({"action":"mode","mode":"picture"})");
    mode.x = nan;
    EXPECT_FALSE(accepts(mode));
}

TEST(RemoteActionValidation, ValidationChangesNothing) {
    // With every field set, the message carries payloads that belong to different actions, so it
    // is bound to be refused. That makes this a check of the failing path.
    const RemoteAction action = RemoteAction::fromJson(test::everyFieldJson());
    const RemoteAction copy = action;
    EXPECT_FALSE(accepts(action));
    // Equality takes in every field, as the coding tests show, so a validator that adjusted or
    // cleared any of them before refusing would be noticed here.
    EXPECT_EQ(action, copy);
}

// The validators have three outcomes: true, false, and a RemoteError for a refusal. False is
// therefore not a failure; a plain click gives false from all three.
TEST(RemoteActionValidation, ExtensionResults) {
    EXPECT_FALSE(actionFrom(R"({"action":"click"})").validateSessionExtension());
    EXPECT_TRUE(actionFrom(R"({"action":"resume"})").validateSessionExtension());
    // The table accepts this same capture. Carrying valid session fields does not make the result
    // true, whereas resume, an action of the extension itself, does.
    EXPECT_FALSE(actionFrom(features(32)).validateSessionExtension());
    EXPECT_FALSE(actionFrom(R"({"action":"click"})").validateWakeExtension());
    EXPECT_FALSE(actionFrom(R"({"action":"click"})").validatePointerSync());
    // A pointer action without its sync record is an error, so it throws instead of returning
    // false as the click above does.
    EXPECT_THROW(actionFrom(R"({"action":"pointer"})").validatePointerSync(), RemoteError);
}

}  // namespace
}  // namespace morlane
