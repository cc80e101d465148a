/*
 * Carries file-transfer control messages between JSON and a record with optional slots, and
 * decides which slots each operation may fill. fromJson() applies only the field table, so the
 * operation rules take effect when validate() is called. The transfer identifiers are checked and
 * converted here as well, and validate() uses the same identifier check.
 */
#include "RemoteShared/Records/FileFrame.hpp"

#include <algorithm>
#include <cctype>

#include "Foundation/Text.hpp"
#include "RemoteShared/Records/ClipboardFrame.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = FileFrame;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::op>("op"),
        wire::field<&R::transfer>("transfer"),
        wire::field<&R::name>("name"),
        wire::field<&R::bytes>("bytes"),
        wire::field<&R::type>("type"),
        wire::field<&R::digest>("digest"),
        wire::field<&R::status>("status"),
        wire::field<&R::url>("url"),
        wire::field<&R::reason>("reason"));
    return table;
}

bool isTypeCharacter(char c) {
    return records::isAsciiLetter(c) || records::isAsciiDigit(c) || c == '-' || c == '.';
}

bool anyWhitespaceOrControl(std::string_view utf8) {
    for (char32_t c : records::scalars(utf8)) {
        if (text::isWhitespaceOrNewline(c) || text::isControl(c) || text::isFormat(c)) return true;
    }
    return false;
}

}  // namespace

bool FileFrame::isWellFormedName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name.find('\0') == std::string_view::npos;
}

bool FileFrame::isWellFormedType(std::string_view type) {
    return records::bytesAre(type, 1, 128, isTypeCharacter);
}

bool FileFrame::isWellFormedReason(std::string_view reason) {
    return records::bytesAre(reason, 1, 32, records::isAsciiLetter);
}

bool FileFrame::isWellFormedLink(std::string_view url) {
    if (url.empty() || url.size() > 2048) return false;
    // Validity is tested first because the scan after it reads the text as scalars. Both run
    // before parsing, so the parser gets no white space, control or format characters.
    if (!text::isValidUtf8(url) || anyWhitespaceOrControl(url)) return false;
    const auto link = WebLink::parse(url);
    if (!link) return false;
    // Lower-casing first lets "HTTPS" pass like "https".
    const std::string scheme = text::asciiLowercased(link->scheme);
    if (scheme != "http" && scheme != "https") return false;
    return link->host && !link->host->empty();
}

void FileFrame::validate() const {
    using records::require;
    require(version == 1);
    require(std::find(operations.begin(), operations.end(), op) != operations.end());
    require(FileTransferID::isValid(transfer));

    // Which optional fields the operation requires (R), allows (O) or refuses (absent).
    const bool offer = op == "offer";
    const bool progress = op == "progress";
    const bool complete = op == "complete";
    const bool result = op == "result";
    const bool link = op == "link";

    // The conditionals from here on share one shape: the operation that owns a field checks its
    // value, and the others must leave it out. A stray field therefore fails the frame even when
    // its value is well formed.
    require(offer ? name && isWellFormedName(*name) : !name);
    if (offer) {
        require(bytes && *bytes >= 1 && *bytes <= maxFileBytes);
    } else if (progress) {
        // Progress may report 0 bytes, while an offer has to announce at least 1.
        require(bytes && *bytes >= 0 && *bytes <= maxFileBytes);
    } else {
        require(!bytes);
    }
    // The type is optional even in an offer: absent passes, but a present empty string fails the
    // 1-byte minimum.
    require(offer ? !type || isWellFormedType(*type) : !type);
    require(complete ? digest && records::isLowerHex(*digest, 64) : !digest);
    require(result ? status && ClipboardFrame::isWellFormedStatus(*status) : !status);
    require(link ? url && isWellFormedLink(*url) : !url);
    require(result ? !reason || isWellFormedReason(*reason) : !reason);
}

Json FileFrame::toJson() const { return fields().encode(*this); }

FileFrame FileFrame::fromJson(const Json& json) {
    return fields().decode(json, "file");
}

std::string FileTransferID::string(ByteView bytes) { return hexEncode(bytes); }

// Upper-case digits are refused, so 16 given bytes have just one accepted spelling and identifiers
// can be compared as text.
bool FileTransferID::isValid(std::string_view id) { return records::isLowerHex(id, 32); }

std::optional<Bytes> FileTransferID::bytes(std::string_view id) {
    // The check fixes length and alphabet before decoding, so the result is 16 bytes.
    if (!isValid(id)) return std::nullopt;
    return hexDecode(id);
}

}  // namespace morlane
