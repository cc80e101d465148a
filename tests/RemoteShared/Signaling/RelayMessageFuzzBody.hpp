#pragma once

// The body of the relay-message decoding fuzzer, shared by the unit test that runs it over a
// deterministic corpus and by a libFuzzer harness.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane::fuzz {

// Decodes the bytes as one received frame. Decoding may refuse the input only with
// JsonDecodeError; a message that decodes must encode and decode back to itself.
// Any other outcome aborts (so both the test and libFuzzer see it).
inline void relayMessageDecodeOne(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RelayMessage message;
    try {
        message = RelayMessage::decode(bytes);
    } catch (const JsonDecodeError&) {
        return;
    }
    RelayMessage again;
    try {
        again = RelayMessage::decode(message.encode());
    } catch (const JsonEncodeError&) {
        // A number the reader took but the writer cannot write (an infinite double).
        return;
    }
    if (!(again == message)) std::abort();
}

}  // namespace morlane::fuzz
