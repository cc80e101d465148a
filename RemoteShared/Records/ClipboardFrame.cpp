/*
 * Defines which fields each clipboard operation may carry, and decides whether a text counts as a
 * link. One table maps the record to JSON, and validate() then checks the common fields before
 * branching on op. The chunk arithmetic there mirrors ClipboardChunker, so both must change
 * together.
 */
#include "RemoteShared/Records/ClipboardFrame.hpp"

#include <algorithm>
#include <cctype>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = ClipboardFrame;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::op>("op"),
        wire::field<&R::transfer>("transfer"),
        wire::field<&R::kind>("kind"),
        wire::field<&R::index>("index"),
        wire::field<&R::count>("count"),
        wire::field<&R::bytes>("bytes"),
        wire::field<&R::digest>("digest"),
        wire::field<&R::data>("data"),
        wire::field<&R::status>("status"),
        wire::field<&R::afterCopy>("afterCopy"),
        wire::field<&R::automatic>("automatic"));
    return table;
}

bool isLetterOrDigit(char c) { return records::isAsciiLetter(c) || records::isAsciiDigit(c); }

}  // namespace

bool ClipboardFrame::isWellFormedStatus(std::string_view word) {
    return records::bytesAre(word, 1, 24, records::isAsciiLetter);
}

bool ClipboardTransferID::isValid(std::string_view id) {
    return records::bytesAre(id, 8, 32, isLetterOrDigit);
}

bool ClipboardDigest::isWellFormed(std::string_view digest) {
    // An empty string passes, which is why validate() tests for 64 characters first.
    return std::all_of(digest.begin(), digest.end(), records::isLowerHexDigit);
}

void ClipboardFrame::validate() const {
    using records::require;
    require(version == 1);
    require(std::find(operations.begin(), operations.end(), op) != operations.end());
    require(ClipboardTransferID::isValid(transfer));
    // The flag is either absent or true, and only on "data"; an explicit false is rejected.
    require(!automatic || (op == "data" && *automatic));

    if (op == "push" || op == "data") {
        require(kind && fromRaw<ClipboardKind>(*kind).has_value());
        require(index && count && bytes);
        require(digest && digest->size() == 64 && ClipboardDigest::isWellFormed(*digest));
        require(data.has_value());
        require(!status && !afterCopy);
        // Bounding bytes before the arithmetic keeps the sums below from overflowing.
        require(*bytes >= 1 && *bytes <= maxTextBytes);
        require(*count == (*bytes + chunkBytes - 1) / chunkBytes);
        require(*index >= 0 && *index < *count);
        // Every chunk but the last must be full. With 10000 bytes, count is 3 and index 2 leaves
        // 10000 - 8192 = 1808 bytes. The index check above keeps rest at 1 or more.
        const std::int64_t rest = *bytes - chunkBytes * *index;
        const std::int64_t expected = rest >= chunkBytes ? chunkBytes : rest;
        require(static_cast<std::int64_t>(data->size()) == expected);
    } else if (op == "pull") {
        // afterCopy is missing from this list because a pull may carry it.
        require(!kind && !index && !count && !bytes && !digest && !data && !status);
    } else {  // "result"
        require(!kind && !index && !count && !bytes && !digest && !data && !afterCopy);
        require(status && isWellFormedStatus(*status));
    }
}

Json ClipboardFrame::toJson() const { return fields().encode(*this); }

ClipboardFrame ClipboardFrame::fromJson(const Json& json) {
    return fields().decode(json, "clipboard");
}

ClipboardKind ClipboardPayload::classify(std::string_view text) {
    const std::string trimmed = text::trimmingWhitespace(text);
    if (trimmed.empty() || trimmed.size() > 2048) return ClipboardKind::text;
    for (char32_t c : records::scalars(trimmed)) {
        // White space left after trimming means the text is more than a lone link.
        if (text::isWhitespaceOrNewline(c)) return ClipboardKind::text;
    }
    const auto link = WebLink::parse(trimmed);
    if (!link) return ClipboardKind::text;
    std::string scheme = link->scheme;
    // std::tolower needs an unsigned char value, since a negative char would be undefined.
    // Lowering lets "HTTPS" match.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return ClipboardKind::text;
    return link->host && !link->host->empty() ? ClipboardKind::url : ClipboardKind::text;
}

}  // namespace morlane
