#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

enum class ClipboardKind { text, url };
template <>
struct EnumWords<ClipboardKind> {
    static constexpr std::array<std::string_view, 2> words{"text", "url"};
};

// The host's clipboard status words.
enum class ClipboardStatus {
    stored, concealed, empty, unsupported, tooLarge, denied, notAllowed, busy, unchanged, invalid,
};
template <>
struct EnumWords<ClipboardStatus> {
    static constexpr std::array<std::string_view, 10> words{
        "stored", "concealed", "empty", "unsupported", "tooLarge",
        "denied", "notAllowed", "busy", "unchanged", "invalid"};
};

// One clipboard-sync record (control field "clipboard" of a "clipboard" action).
struct ClipboardFrame {
    std::int64_t version = 1;
    std::string op;
    std::string transfer;
    std::optional<std::string> kind;
    std::optional<std::int64_t> index;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> digest;
    std::optional<Bytes> data;
    std::optional<std::string> status;
    std::optional<bool> afterCopy;
    std::optional<bool> automatic;

    static constexpr std::array<std::string_view, 4> operations{"push", "pull", "data", "result"};
    static constexpr std::int64_t maxTextBytes = 262144;
    static constexpr std::int64_t chunkBytes = 4096;

    // Throws RemoteError::invalidMessage() on the first broken rule.
    void validate() const;

    // 1 to 24 UTF-8 bytes, ASCII letters only. Also the status-word rule of other records.
    static bool isWellFormedStatus(std::string_view word);

    // "version", "op", "transfer" always; the others only when present; data as Base64.
    Json toJson() const;
    static ClipboardFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const ClipboardFrame&) const = default;
};

struct ClipboardTransferID {
    // 8 to 32 UTF-8 bytes, ASCII letters and digits only.
    static bool isValid(std::string_view id);
};

struct ClipboardDigest {
    // Every character one of "0123456789abcdef" (the length is checked by validate()).
    static bool isWellFormed(std::string_view digest);
};

// The content of one clipboard transfer.
struct ClipboardPayload {
    ClipboardKind kind = ClipboardKind::text;
    std::string text;

    // url for a lone http or https link with a host (surrounding white space allowed, at most
    // 2048 bytes once trimmed); text otherwise.
    static ClipboardKind classify(std::string_view text);

    bool operator==(const ClipboardPayload&) const = default;
};

}  // namespace morlane
