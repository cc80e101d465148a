#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The outcome and refusal words of file transfers; also the error the byte sources and sinks
// throw (see FileTransferError).
enum class FileTransferStatus {
    stored, cancelled, tooLarge, notAllowed, disabled, busy, diskFull, denied, invalid, timedOut,
    empty, unsupported, unreadable, offered, copied, connectionLost, backgrounded,
};
template <>
struct EnumWords<FileTransferStatus> {
    static constexpr std::array<std::string_view, 17> words{
        "stored", "cancelled", "tooLarge", "notAllowed", "disabled", "busy",
        "diskFull", "denied", "invalid", "timedOut", "empty", "unsupported",
        "unreadable", "offered", "copied", "connectionLost", "backgrounded"};
};

// A FileTransferStatus thrown as an error.
struct FileTransferError : std::exception {
    explicit FileTransferError(FileTransferStatus s) : status(s) {}
    const char* what() const noexcept override { return rawValue(status).data(); }
    FileTransferStatus status;
};

// A file-transfer control frame (control field "file" of a "file" action).
struct FileFrame {
    std::int64_t version = 1;
    std::string op;
    std::string transfer;
    std::optional<std::string> name;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> type;
    std::optional<std::string> digest;
    std::optional<std::string> status;
    std::optional<std::string> url;
    std::optional<std::string> reason;

    static constexpr std::array<std::string_view, 8> operations{
        "offer", "accept", "progress", "complete", "result", "cancel", "request", "link"};
    static constexpr std::int64_t maxFileBytes = 1073741824;

    // Throws RemoteError::invalidMessage() on the first broken rule.
    void validate() const;

    static bool isWellFormedName(std::string_view name);      // 1-255 bytes, no NUL
    static bool isWellFormedType(std::string_view type);      // 1-128 bytes of [A-Za-z0-9.-]
    static bool isWellFormedLink(std::string_view url);       // an http(s) link with a host
    static bool isWellFormedReason(std::string_view reason);  // 1-32 ASCII letters

    // "version", "op", "transfer" always; the others only when present.
    Json toJson() const;
    static FileFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const FileFrame&) const = default;
};

// Transfer identifiers: 32 lowercase hexadecimal characters for 16 bytes.
struct FileTransferID {
    static std::string string(ByteView bytes);
    static std::optional<Bytes> bytes(std::string_view id);
    static bool isValid(std::string_view id);
};

}  // namespace morlane
