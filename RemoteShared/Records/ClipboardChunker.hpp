#pragma once

#include <exception>
#include <string_view>
#include <vector>

#include "RemoteShared/Records/ClipboardFrame.hpp"

namespace morlane {

// Why a text cannot be sent.
struct ClipboardRefusal : std::exception {
    enum class Kind { empty, tooLarge };
    explicit ClipboardRefusal(Kind k) : kind(k) {}
    const char* what() const noexcept override { return kind == Kind::empty ? "empty" : "tooLarge"; }
    Kind kind;
};

struct ClipboardChunker {
    // The frames of one outgoing transfer ("push" or "data"): chunks of at most 4096 bytes,
    // each with the whole text's size and SHA-256 digest. Throws ClipboardRefusal.
    static std::vector<ClipboardFrame> frames(const ClipboardPayload& payload, std::string_view operation,
                                              std::string_view transfer);

    // SHA-256 of the bytes as 64 lowercase hexadecimal characters.
    static std::string digest(ByteView bytes);
};

}  // namespace morlane
