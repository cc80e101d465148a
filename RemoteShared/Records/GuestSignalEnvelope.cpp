/*
 * Checks the form of a sealed signalling message and converts it to and from JSON.
 * validateFormat() parses the sequence and decodes the payload just to test them, and
 * GuestCrypto::open() does both again, relying on this check having passed.
 */
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"

#include <charconv>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = GuestSignalEnvelope;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::direction>("direction"),
        wire::field<&R::sequence>("sequence"),
        wire::field<&R::payload>("payload"));
    return table;
}

}  // namespace

void GuestSignalEnvelope::validateFormat(std::string_view expectedDirection) const {
    const auto require = [](bool condition) {
        if (!condition) throw GuestValidationError(GuestValidation::Failure::invalidMessage);
    };
    require(direction == expectedDirection);
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(sequence.data(), sequence.data() + sequence.size(), value);
    // The sequence text itself goes into the additional data, so two spellings of one number, such
    // as "1" and "01", would authenticate differently. One spelling is accepted.
    require(!sequence.empty() && error == std::errc() && end == sequence.data() + sequence.size() &&
            std::to_string(value) == sequence);
    const auto bytes = base64Decode(payload);
    // The smallest payload is a bare tag over an empty message; the largest is 131072 bytes of
    // ciphertext plus the tag.
    require(bytes && bytes->size() >= minPayloadBytes && bytes->size() <= maxPayloadBytes &&
            base64Encode(*bytes) == payload);
    require(direction == "host" || direction == "guest");
    require(value >= 1 && value <= maxSequence);
}

Json GuestSignalEnvelope::toJson() const { return fields().encode(*this); }

GuestSignalEnvelope GuestSignalEnvelope::fromJson(const Json& json) {
    return fields().decode(json, "envelope");
}

}  // namespace morlane
