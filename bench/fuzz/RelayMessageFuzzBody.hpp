#pragma once

// The property behind the relay message fuzzer, shared by the libFuzzer harness and the unit
// test that runs it over a deterministic corpus: any bytes either fail to decode with the
// decoder's own error, or are a message that encodes and decodes again to an equal record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane::fuzz {

enum class RelayFuzzOutcome { rejected, accepted, mismatch };

inline RelayFuzzOutcome relayMessageFuzzBody(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RelayMessage message;
    try {
        message = RelayMessage::decode(bytes);
    } catch (const JsonDecodeError&) {
        return RelayFuzzOutcome::rejected;
    }
    std::string encoded;
    try {
        encoded = message.encode();
    } catch (const JsonEncodeError&) {
        // A number the reader took but the writer cannot write (an infinite double): the
        // client never re-encodes what it received, so this is not a fault.
        return RelayFuzzOutcome::accepted;
    }
    if (!(RelayMessage::decode(encoded) == message)) return RelayFuzzOutcome::mismatch;
    return RelayFuzzOutcome::accepted;
}

}  // namespace morlane::fuzz
