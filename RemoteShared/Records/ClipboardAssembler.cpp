/*
 * Collects the chunks of one transfer in strict order and yields the payload once size, digest,
 * UTF-8 and kind all hold. Chunk 0 records the transfer's description, and later chunks must
 * repeat it exactly. Any mismatch drops the whole transfer.
 */
#include "RemoteShared/Records/ClipboardAssembler.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"

namespace morlane {

void ClipboardAssembler::reset() { *this = ClipboardAssembler{}; }

ClipboardAssembler::Outcome ClipboardAssembler::fail(const std::string& frameTransfer) {
    // Names the running transfer if there is one, else the frame's, and must be read before
    // reset() clears it.
    Failed failed{transfer ? *transfer : frameTransfer};
    reset();
    return failed;
}

ClipboardAssembler::Outcome ClipboardAssembler::accept(const ClipboardFrame& frame, double now) {
    if (frame.op != "push" && frame.op != "data") return fail(frame.transfer);
    try {
        // Has to come first: it guarantees that the optionals dereferenced below are present and
        // that bytes is small enough to reserve.
        frame.validate();
    } catch (const RemoteError&) {
        return fail(frame.transfer);
    }
    // Chunk 0 replaces a running transfer without reporting it as failed.
    if (*frame.index == 0) {
        reset();
        transfer = frame.transfer;
        kind = *frame.kind;
        automatic = frame.automatic;
        count = *frame.count;
        bytes = *frame.bytes;
        digest = *frame.digest;
        buffer.reserve(static_cast<std::size_t>(bytes));
    } else if (!transfer || frame.transfer != *transfer || *frame.index != nextIndex ||
               *frame.kind != kind || *frame.count != count || *frame.bytes != bytes ||
               *frame.digest != digest || frame.automatic != automatic) {
        return fail(frame.transfer);
    }
    buffer.insert(buffer.end(), frame.data->begin(), frame.data->end());
    nextIndex = *frame.index + 1;
    lastActivity = now;
    if (nextIndex < count) return Progress{};

    const std::string id = *transfer;
    const bool whole = static_cast<std::int64_t>(buffer.size()) == bytes &&
                       ClipboardChunker::digest(buffer) == digest;
    std::string text = toString(buffer);
    const auto payloadKind = fromRaw<ClipboardKind>(kind);
    const bool ok = whole && text::isValidUtf8(text) && payloadKind.has_value();
    reset();
    if (!ok) return Failed{id};
    return Complete{id, ClipboardPayload{*payloadKind, std::move(text)}};
}

std::optional<std::string> ClipboardAssembler::expire(double now) {
    // Exactly 5.0 idle seconds does not expire; each accepted chunk restarts the count.
    if (!transfer || !(now - lastActivity > idleLimitSeconds)) return std::nullopt;
    std::string id = *transfer;
    reset();
    return id;
}

}  // namespace morlane
