#pragma once

// The property behind the control packet fuzzer, shared by the libFuzzer harness and the unit
// test that runs it over a fixed corpus: any bytes either fail to decode or validate with the
// protocol's own errors, or are a packet that re-encodes and decodes to an equal record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"

namespace morlane::fuzz {

enum class ControlFuzzOutcome { rejected, accepted, mismatch };

inline ControlFuzzOutcome controlPacketFuzzBody(const std::uint8_t* data, std::size_t size) {
    if (size > ControlPacket::maxBytes) return ControlFuzzOutcome::rejected;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ControlPacket packet;
    try {
        packet = ControlPacket::decode(text);
        packet.validate();
    } catch (const JsonDecodeError&) {
        return ControlFuzzOutcome::rejected;
    } catch (const RemoteError&) {
        return ControlFuzzOutcome::rejected;
    }
    // An accepted packet must encode and decode again without error, to an equal record.
    const std::string encoded = packet.encode();
    const ControlPacket again = ControlPacket::decode(encoded);
    if (!(again == packet)) return ControlFuzzOutcome::mismatch;
    again.validate();
    return ControlFuzzOutcome::accepted;
}

}  // namespace morlane::fuzz
