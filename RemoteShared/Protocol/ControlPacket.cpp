/*
 * Converts control packets between the struct and JSON text and holds the rules of the envelope.
 * Decoding parses the text and hands it to fromJson, and encoding writes what toJson builds. The
 * rule on action and input is left to validate(), and the size limit matters here only when a
 * packet is encoded for sending.
 */
#include "RemoteShared/Protocol/ControlPacket.hpp"

#include <array>

#include "RemoteShared/Wire/WireChecks.hpp"

namespace morlane {

Json ControlPacket::toJson() const {
    Json json = Json::object();
    json.emplace("version", version);
    json.emplace("session", session);
    json.emplace("sequence", sequence);
    json.emplace("action", action.toJson());
    // An absent option leaves its key out, which is what the has() tests in fromJson rely on.
    if (input) json.emplace("input", input->toJson());
    if (inputTiming) json.emplace("inputTiming", inputTiming->toJson());
    return json;
}

ControlPacket ControlPacket::fromJson(const Json& json) {
    JsonObject object(json, "packet");
    ControlPacket packet;
    packet.version = object.get<std::int64_t>("version");
    packet.session = object.get<std::string>("session");
    packet.sequence = object.get<std::uint64_t>("sequence");
    packet.action = RemoteAction::fromJson(object.get<Json>("action"));
    if (object.has("input")) packet.input = InputCausalEnvelope::fromJson(object.get<Json>("input"));
    // If decoding throws, the assignment never happens and inputTiming stays empty. The input
    // envelope above has no such catch, so a malformed one fails the whole packet.
    if (object.has("inputTiming")) {
        try {
            packet.inputTiming = InputSendTiming::fromJson(object.get<Json>("inputTiming"));
        } catch (const JsonDecodeError&) {
            // A malformed timing never fails a packet; it proceeds without timing.
        }
    }
    return packet;
}

std::string ControlPacket::encode() const { return writeJson(toJson(), JsonForm::plain); }

ControlPacket ControlPacket::decode(std::string_view text) { return fromJson(parseJson(text)); }

void ControlPacket::validate() const {
    action.validate();
    wire::require(!(input && action.action == "sessionEnd"));
}

// The match is exact. The list holds all eight receipt actions of InputAppliedReceipt plus
// dragDown, holdRenew, scroll, release, move and moveTo, so a new receipt action probably belongs
// here as well.
bool ControlPacket::isCausalInputAction(std::string_view action) {
    static constexpr std::array<std::string_view, 14> words{"click", "double", "right",    "middle",  "auxClick",
                                                            "dragDown", "dragUp", "holdRenew", "scroll", "text",
                                                            "key",   "release", "move",     "moveTo"};
    for (auto word : words) {
        if (word == action) return true;
    }
    return false;
}

std::string encodeControlPacketForSending(const ControlPacket& packet) {
    std::string bytes = packet.encode();
    // Timing is what can be given up, because fromJson accepts a packet without it. A text of
    // exactly 16384 bytes keeps its timing. The stripping is done on a copy, so the caller's
    // packet is unchanged.
    if (bytes.size() > ControlPacket::maxBytes && packet.inputTiming) {
        ControlPacket stripped = packet;
        stripped.inputTiming.reset();
        bytes = stripped.encode();
    }
    return bytes;
}

}  // namespace morlane
