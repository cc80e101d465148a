/*
 * Checks wake targets, converts them to and from JSON and keeps the list as one value in the
 * defaults store. Adding and removing both read the whole list, change it in memory and write it
 * all back. Because reading throws on a stored value it cannot use, such a value stops the change
 * before the write and stays as it was. Decoding only checks types and byte ranges; the rules on
 * IDs, address and interface name are applied by validation, which reading runs on each decoded
 * target.
 */
#include "RemoteHost/Wake/HostWakeTarget.hpp"

#include <algorithm>
#include <set>

namespace morlane {
namespace {

[[noreturn]] void invalid() { throw WakeConfigurationError(WakeConfigurationError::Kind::invalid); }
[[noreturn]] void unavailable() { throw WakeConfigurationError(WakeConfigurationError::Kind::storageUnavailable); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes one pair per turn, so "1B" gives 1 * 16 + 11 = 27. Empty text, a doubled colon and a
// trailing colon each leave an empty part, which the size test refuses.
WakeHardwareAddress WakeHardwareAddress::parse(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (true) {
        auto end = text.find(':', at);
        auto part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part.size() != 2) invalid();
        int high = hexDigit(part[0]), low = hexDigit(part[1]);
        if (high < 0 || low < 0) invalid();
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        // Stops at the seventh pair, so overlong text cannot grow the vector further. Too few
        // pairs are caught by the validation after the loop.
        if (bytes.size() > 6) invalid();
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    WakeHardwareAddress address(std::move(bytes));
    address.validate();
    return address;
}

bool WakeHardwareAddress::valid() const {
    // The size test comes first because it guards the access to bytes[0]. The lowest bit of the
    // first byte marks a group address: 01 is refused, 02 passes, and the broadcast address
    // FF:FF:FF:FF:FF:FF fails here too.
    return bytes.size() == 6 && (bytes[0] & 1) == 0 &&
           std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

void WakeHardwareAddress::validate() const {
    if (!valid()) invalid();
}

// Does not validate: the packet has 102 bytes only when the address has six, so callers need a
// valid address first.
std::vector<std::uint8_t> WakeHardwareAddress::magicPacket() const {
    std::vector<std::uint8_t> packet(6, 0xFF);
    packet.reserve(6 + 16 * bytes.size());
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), bytes.begin(), bytes.end());
    return packet;
}

bool HostWakeTarget::isHostID(std::string_view id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool HostWakeTarget::isInterfaceName(std::string_view name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

void HostWakeTarget::validate() const {
    hardwareAddress.validate();
    if (!isHostID(targetHostID) || !isHostID(helperHostID) || !isHostID(ownerPairID)) invalid();
    if (targetHostID == helperHostID) invalid();
    if (!isInterfaceName(interfaceName)) invalid();
}

Json HostWakeTarget::toJson() const {
    Json bytesArray = Json::array();
    for (auto b : hardwareAddress.bytes) bytesArray.push_back(static_cast<int>(b));
    Json json = Json::object();
    json["id"] = id.uppercaseString();
    json["targetHostID"] = targetHostID;
    json["helperHostID"] = helperHostID;
    json["ownerPairID"] = ownerPairID;
    json["hardwareAddress"] = Json{{"bytes", bytesArray}};
    json["interfaceName"] = interfaceName;
    return json;
}

HostWakeTarget HostWakeTarget::fromJson(const Json& json) {
    JsonObject object(json, "target");
    HostWakeTarget target;
    auto id = Uuid::parse(object.get<std::string>("id"));
    if (!id) throw JsonDecodeError("target.id: not a UUID");
    target.id = *id;
    target.targetHostID = object.get<std::string>("targetHostID");
    target.helperHostID = object.get<std::string>("helperHostID");
    target.ownerPairID = object.get<std::string>("ownerPairID");
    // Read as 32-bit integers so that a value out of range is reported instead of wrapping; 256
    // would otherwise become 0. The number of bytes is left to validation.
    for (auto b : object.object("hardwareAddress").get<std::vector<std::int32_t>>("bytes")) {
        if (b < 0 || b > 255) throw JsonDecodeError("target.hardwareAddress.bytes: not a byte");
        target.hardwareAddress.bytes.push_back(static_cast<std::uint8_t>(b));
    }
    target.interfaceName = object.get<std::string>("interfaceName");
    return target;
}

std::vector<HostWakeTarget> HostWakeTargetStore::read() const {
    auto stored = defaults_.value(key);
    // Nothing stored means no targets yet, which lets the first registration start from an empty
    // list.
    if (!stored) return {};
    // A value of another type is an error, not an empty list; otherwise the next registration
    // would replace it.
    const auto* data = std::get_if<Bytes>(&*stored);
    if (!data) unavailable();
    std::vector<HostWakeTarget> targets;
    std::int64_t version = 0;
    try {
        Json json = parseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        JsonObject envelope(json, "envelope");
        version = envelope.get<std::int64_t>("version");
        const Json& list = json.at("targets");
        if (!list.is_array()) unavailable();
        for (const auto& item : list) targets.push_back(HostWakeTarget::fromJson(item));
    } catch (const WakeConfigurationError&) {
        // Passes on the error raised above for a "targets" value that is not an array; other
        // exceptions from parsing or decoding are turned into storageUnavailable.
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
    if (version != 1 || targets.size() > maximumTargets) unavailable();
    std::set<Uuid> ids;
    for (const auto& t : targets)
        if (!ids.insert(t.id).second) unavailable();
    // A stored target that decodes but breaks a rule surfaces as invalid, not storageUnavailable.
    for (const auto& t : targets) t.validate();
    return targets;
}

void HostWakeTargetStore::registerTarget(const HostWakeTarget& target, std::string_view helperHostID,
                                         std::string_view ownerPairID) {
    target.validate();
    if (target.helperHostID != helperHostID || target.ownerPairID != ownerPairID) invalid();
    auto targets = read();
    // Tested before adding: with 15 stored the new one fits, with 16 it is refused. A list of 17
    // would be rejected by every later read.
    if (targets.size() >= maximumTargets) invalid();
    // An existing id is refused, not replaced, so changing a target means removing it first.
    if (std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.id == target.id; })) invalid();
    targets.push_back(target);
    write(targets);
}

void HostWakeTargetStore::remove(const Uuid& id) {
    auto targets = read();
    // An unknown id leaves the list as it is, and the list is still written back.
    std::erase_if(targets, [&](const auto& t) { return t.id == id; });
    write(targets);
}

// Replaces the whole stored value and checks nothing, so callers must pass a list that already
// keeps the limit, the unique ids and the target rules.
void HostWakeTargetStore::write(const std::vector<HostWakeTarget>& targets) {
    Json list = Json::array();
    for (const auto& t : targets) list.push_back(t.toJson());
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["targets"] = std::move(list);
    defaults_.set(key, toBytes(writeJson(envelope)));
}

}  // namespace morlane
