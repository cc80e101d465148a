/*
 * Feeds JSON packets to the input gate and sorts the answers into admitted, stale and invalid. A
 * gate is begun for a session and revision, told which frame tokens were shown and when, and then
 * given packets one after another. It keeps its sequence and frame state between packets, so the
 * order of steps within a test matters and a later packet needs a fresh sequence number. Times are
 * passed in as plain numbers, so no clock runs and frame ages are chosen by the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Foundation/Json.hpp"
#include "RemoteHost/Browser/BrowserInputGate.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The number goes in low byte first, so 500 = 0x01F4 gives F4 01. Different numbers up to 65535
// give different tokens.
BrowserFrameToken tokenOf(int n) {
    BrowserFrameToken token;
    token.bytes[0] = static_cast<std::uint8_t>(n);
    token.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    token.bytes[15] = 0xAB;
    return token;
}

// The defaults make a packet that passes once the gate has begun with session s1 and revision 1
// and has recorded token 1. A test changes just the fields it is about, so a refusal can be traced
// to them.
struct Packet {
    std::string type = "input";
    std::string session = "s1";
    std::string sequence = "1";
    std::string revision = "1";
    std::string frameToken = tokenOf(1).text();
    std::string action = "move";
    std::uint64_t epoch = 1;

    std::string text() const {
        RemoteAction remote;
        remote.action = action;
        remote.epoch = epoch;
        remote.x = 0.5;
        remote.y = 0.5;
        // A text action carries a key as well as its text, so it falls under both conditions.
        if (action == "key" || action == "text") remote.key = "a";
        if (action == "text") remote.text = "a";
        Json json = Json::object();
        json["type"] = type;
        json["session"] = session;
        json["sequence"] = sequence;
        json["revision"] = revision;
        json["frameToken"] = frameToken;
        json["action"] = remote.toJson();
        return writeJson(json);
    }
};

enum class Outcome { admitted, stale, invalid };

// Turns the gate's exceptions into a value that a table can hold. A normal return means admitted;
// any error other than a stale one counts as invalid, including those that are not a RemoteError.
Outcome run(BrowserInputGate& gate, const std::string& packet, double at, bool healthy = true, bool control = true) {
    try {
        gate.accept(packet, at, healthy, control);
        return Outcome::admitted;
    } catch (const RemoteError& error) {
        if (error.kind() == RemoteError::Kind::stale) return Outcome::stale;
        return Outcome::invalid;
    } catch (const std::exception&) {
        return Outcome::invalid;
    }
}

// Each case: the frames recorded after begin("s1", 1) (token number, time), then packets in order
// with what each must give.
struct Step {
    // Applied to a fresh default packet, so edits do not carry over from one step to the next;
    // what carries over is the gate's own state.
    std::function<void(Packet&)> edit;
    double at;
    Outcome expected;
    bool healthy = true;
    bool control = true;
};
struct Case {
    const char* name;
    std::vector<std::pair<int, double>> frames;
    std::vector<Step> steps;
};

TEST(BrowserInputGate, Table) {
    // A sign, a leading zero or a number from 2^53 = 9007199254740992 upwards makes a sequence
    // stale, not invalid. Text that is no proper number uses nothing up: +9 fails and 9 still
    // passes. A well-formed sequence is spent even if its packet is refused, so 8 sent without
    // control cannot be repeated with it. A release skips the frame, health and control checks but
    // not the sequence check. One frame may serve several packets, but once frame 6 has been used,
    // a packet naming frame 5 is stale.
    const Case cases[] = {
        {"frame 0.6 s old is admitted", {{1, 100.0}}, {{[](Packet&) {}, 100.6, Outcome::admitted}}},
        {"frame 0.61 s old is refused", {{1, 100.0}}, {{[](Packet&) {}, 100.61, Outcome::stale}}},
        {"frame from the future is refused", {{1, 100.0}}, {{[](Packet&) {}, 99.9, Outcome::stale}}},
        {"same sequence twice",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "5"; }, 100.1, Outcome::admitted},
          {[](Packet& p) { p.sequence = "5"; }, 100.1, Outcome::stale}}},
        {"leading zero and plus sign",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "08"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "+9"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "-1"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = ""; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "9"; }, 100.1, Outcome::admitted}}},
        {"2^53 refused, 2^53 - 1 passes",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "9007199254740992"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "18446744073709551616"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "9007199254740991"; }, 100.1, Outcome::admitted}}},
        {"a refused sequence is used up",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "8"; p.action = "click"; }, 100.1, Outcome::stale, true, false},
          {[](Packet& p) { p.sequence = "8"; p.action = "click"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "9"; p.action = "click"; }, 100.1, Outcome::admitted}}},
        {"release without frame, health or control",
         {},
         {{[](Packet& p) { p.action = "release"; p.sequence = "3"; p.frameToken = "none"; }, 100.0, Outcome::admitted, false, false},
          {[](Packet& p) { p.action = "release"; p.sequence = "3"; }, 100.0, Outcome::stale, false, false}}},
        {"ordinals only move forward",
         {{1, 100.0}, {2, 100.0}, {3, 100.0}, {4, 100.0}, {5, 100.0}, {6, 100.0}},
         {{[](Packet& p) { p.sequence = "1"; p.frameToken = tokenOf(6).text(); }, 100.1, Outcome::admitted},
          {[](Packet& p) { p.sequence = "2"; p.action = "key"; p.frameToken = tokenOf(5).text(); }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "3"; p.action = "key"; p.frameToken = tokenOf(6).text(); }, 100.1, Outcome::admitted}}},
        {"revision and epoch must match",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "1"; p.revision = "0"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "2"; p.epoch = 2; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "3"; }, 100.1, Outcome::admitted}}},
        {"type, session, action and token",
         {{1, 100.0}},
         {{[](Packet& p) { p.sequence = "1"; p.type = "output"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "2"; p.session = "s2"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "3"; p.action = "heartbeat"; }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "4"; p.frameToken = tokenOf(2).text(); }, 100.1, Outcome::stale},
          {[](Packet& p) { p.sequence = "5"; }, 100.1, Outcome::stale, false, true},
          {[](Packet& p) { p.sequence = "6"; p.action = "text"; }, 100.1, Outcome::admitted}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gate for each case, because used sequences and recorded frames would otherwise
        // leak into the next one.
        BrowserInputGate gate;
        gate.begin("s1", 1);
        for (const auto& frame : c.frames) gate.record(tokenOf(frame.first), frame.second);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            Packet packet;
            c.steps[i].edit(packet);
            EXPECT_EQ(run(gate, packet.text(), c.steps[i].at, c.steps[i].healthy, c.steps[i].control), c.steps[i].expected)
                << "step " << i;
        }
    }
}

TEST(BrowserInputGate, MalformedPacketsAreInvalid) {
    BrowserInputGate gate;
    gate.begin("s1", 1);
    gate.record(tokenOf(1), 100.0);
    Packet good;
    std::string big = good.text();
    // The padding goes in before the closing brace, so the packet is still well-formed JSON and
    // its length is what gets it refused.
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(BrowserInputGate::maximumPacket, 'x') + "\"");
    Json missing = parseJson(good.text());
    missing.erase("frameToken");
    Json wrongType = parseJson(good.text());
    // Packets carry the sequence as a JSON string, so a number in its place is malformed and not
    // merely stale.
    wrongType["sequence"] = 1;
    for (const std::string& packet : {big, std::string("not json"), std::string("[]"), writeJson(missing), writeJson(wrongType)}) {
        EXPECT_EQ(run(gate, packet, 100.1), Outcome::invalid) << packet.substr(0, 80);
    }
    // None of them used up a sequence number.
    EXPECT_EQ(run(gate, good.text(), 100.1), Outcome::admitted);
}

TEST(BrowserInputGate, BeginForgetsFramesAndClosing) {
    BrowserInputGate gate;
    gate.begin("s1", 1);
    gate.record(tokenOf(1), 100.0);
    gate.begin("s1", 2);
    Packet packet;
    packet.revision = "2";
    packet.epoch = 2;
    EXPECT_EQ(run(gate, packet.text(), 100.1), Outcome::stale);  // token from the earlier revision
    gate.record(tokenOf(1), 100.2);
    packet.sequence = "2";
    EXPECT_EQ(run(gate, packet.text(), 100.3), Outcome::admitted);

    // The packets still name s1, which is no longer the gate's session. Even a release is refused
    // then, although it needs no frame, health or control.
    gate.begin("", 2);
    gate.record(tokenOf(3), 100.4);
    packet.sequence = "3";
    packet.frameToken = tokenOf(3).text();
    EXPECT_EQ(run(gate, packet.text(), 100.5), Outcome::stale);
    packet.action = "release";
    EXPECT_EQ(run(gate, packet.text(), 100.5), Outcome::stale);

    // Emptying the frames keeps the session and counters.
    gate.begin("s1", 2);
    gate.record(tokenOf(4), 100.0);
    gate.clearFrames();
    Packet late;
    late.revision = "2";
    late.epoch = 2;
    late.frameToken = tokenOf(4).text();
    EXPECT_EQ(run(gate, late.text(), 100.1), Outcome::stale);
    late.sequence = "1";
    EXPECT_EQ(run(gate, late.text(), 100.1), Outcome::stale);  // sequence 1 already used
}

TEST(BrowserInputGate, The129thFramePushesOutTheFirst) {
    BrowserInputGate gate;
    gate.begin("s1", 1);
    // The gate keeps 128 frames, so token 129 drops token 1 and leaves token 2 as the oldest. All
    // of them share one time, which rules out age as the reason for the refusal below.
    for (int i = 1; i <= 129; ++i) gate.record(tokenOf(i), 100.0);
    Packet first;
    first.frameToken = tokenOf(1).text();
    EXPECT_EQ(run(gate, first.text(), 100.1), Outcome::stale);
    Packet second;
    second.sequence = "2";
    second.frameToken = tokenOf(2).text();
    EXPECT_EQ(run(gate, second.text(), 100.1), Outcome::admitted);
    // Frame 2 was used last, so the newest frame is a step forward and passes the order check.
    Packet newest;
    newest.sequence = "3";
    newest.frameToken = tokenOf(129).text();
    EXPECT_EQ(run(gate, newest.text(), 100.1), Outcome::admitted);
    // Ignored records: bad text, time not finite.
    gate.record(std::string_view("XYZ"), 100.0);
    gate.record(tokenOf(500), std::numeric_limits<double>::infinity());
    Packet ignored;
    ignored.sequence = "4";
    ignored.frameToken = tokenOf(500).text();
    EXPECT_EQ(run(gate, ignored.text(), 100.1), Outcome::stale);
}

}  // namespace
}  // namespace morlane
