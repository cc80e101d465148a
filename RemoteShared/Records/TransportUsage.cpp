/*
 * Converts one transport sample to and from JSON key by key. Absent totals and rates are left out
 * when writing and read back as optional. The per-entry maps are not written, so a sample that
 * holds them does not compare equal after a round trip.
 */
#include "RemoteShared/Records/TransportUsage.hpp"

namespace morlane {

Json TransportUsage::toJson() const {
    Json json = Json::object();
    json["generation"] = generation.uppercaseString();
    json["sampledAt"] = sampledAt;
    if (bytesSent) json["bytesSent"] = *bytesSent;
    if (bytesReceived) json["bytesReceived"] = *bytesReceived;
    if (sentKbps) json["sentKbps"] = *sentKbps;
    if (receivedKbps) json["receivedKbps"] = *receivedKbps;
    // Coverage has one value, so its word is written directly; adding another means changing both
    // directions.
    json["coverage"] = "selectedTransport";
    return json;
}

TransportUsage TransportUsage::fromJson(const Json& json) {
    JsonObject object(json, "transportUsage");
    TransportUsage usage;
    auto generation = Uuid::parse(object.get<std::string>("generation"));
    if (!generation) throw JsonDecodeError("transportUsage.generation: not a UUID");
    usage.generation = *generation;
    usage.sampledAt = object.get<double>("sampledAt");
    usage.bytesSent = object.optional<std::uint64_t>("bytesSent");
    usage.bytesReceived = object.optional<std::uint64_t>("bytesReceived");
    usage.sentKbps = object.optional<double>("sentKbps");
    usage.receivedKbps = object.optional<double>("receivedKbps");
    // Rejecting other words lets usage keep its default coverage without an assignment.
    if (object.get<std::string>("coverage") != "selectedTransport") {
        throw JsonDecodeError("transportUsage.coverage: unknown value");
    }
    return usage;
}

}  // namespace morlane
