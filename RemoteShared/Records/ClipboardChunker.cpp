/*
 * Splits a clipboard text into numbered frames that ClipboardAssembler can join again. Each frame
 * repeats the kind, count, total size and digest, so the receiver can check every chunk against
 * the first. The operation and transfer words are copied in unchecked.
 */
#include "RemoteShared/Records/ClipboardChunker.hpp"

#include <algorithm>

#include "Platform/Crypto/Crypto.hpp"

namespace morlane {

std::string ClipboardChunker::digest(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

std::vector<ClipboardFrame> ClipboardChunker::frames(const ClipboardPayload& payload,
                                                     std::string_view operation,
                                                     std::string_view transfer) {
    const ByteView bytes = asBytes(payload.text);
    if (bytes.empty()) throw ClipboardRefusal(ClipboardRefusal::Kind::empty);
    if (bytes.size() > static_cast<std::size_t>(ClipboardFrame::maxTextBytes)) {
        throw ClipboardRefusal(ClipboardRefusal::Kind::tooLarge);
    }
    const std::string textDigest = digest(bytes);
    const auto total = static_cast<std::int64_t>(bytes.size());
    // Division rounding up: 4097 bytes give (4097 + 4095) / 4096 = 2 frames, and the maximum of
    // 262144 gives 64.
    const std::int64_t count = (total + ClipboardFrame::chunkBytes - 1) / ClipboardFrame::chunkBytes;
    std::vector<ClipboardFrame> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        ClipboardFrame frame;
        frame.version = 1;
        frame.op = std::string(operation);
        frame.transfer = std::string(transfer);
        frame.kind = std::string(rawValue(payload.kind));
        frame.index = i;
        frame.count = count;
        frame.bytes = total;
        frame.digest = textDigest;
        const auto start = static_cast<std::size_t>(ClipboardFrame::chunkBytes * i);
        // The last chunk stops at the end of the text: for 4097 bytes, frame 1 covers 4096 to
        // 4097, a single byte. Cuts may fall inside a UTF-8 character, so only the joined text can
        // be checked as UTF-8.
        const auto end = std::min(static_cast<std::size_t>(ClipboardFrame::chunkBytes * (i + 1)), bytes.size());
        frame.data = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(std::move(frame));
    }
    return out;
}

}  // namespace morlane
