#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/Bytes.hpp"

namespace morlane {

// The JSON document model. Objects keep insertion order so that a record can be written
// in its fixed field order; the canonical and log forms sort keys when writing.
using Json = nlohmann::ordered_json;

enum class JsonForm {
    plain,      // insertion order, no whitespace, "/" written "\/"
    canonical,  // keys sorted by their UTF-8 bytes at every depth, no whitespace, "/" written "\/"
    log,        // keys sorted, no whitespace, "/" unescaped
};

// Writes a document. Integers keep their exact 64-bit signed or unsigned value; doubles print
// their shortest round-trip digits, in plain decimal notation for magnitudes from 1e-6 up to
// below 1e16 (integral ones without a fraction) and in exponent form outside it. A NaN or
// infinite double throws JsonEncodeError, as does a binary or discarded value.
// Strings escape '"', '\\', the short forms \b \f \n \r \t, every other control character
// below U+0020 as \u00xx (lowercase hex) and, except in the log form, "/" as "\/"; everything
// else is written as UTF-8. Bytes of a string that are not valid UTF-8 are written as U+FFFD.
std::string writeJson(const Json& value, JsonForm form = JsonForm::plain);
// The same text appended to `out`, for a caller that keeps one buffer from document to document.
// A failed write leaves `out` holding part of the text.
void writeJson(const Json& value, JsonForm form, std::string& out);

struct JsonDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct JsonEncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses one JSON text (UTF-8; a leading byte order mark is skipped). Throws JsonDecodeError
// on malformed input, anything after the value (a NUL byte included), invalid UTF-8, unpaired
// surrogate escapes, a number too large for a double, arrays and objects nested deeper than
// kJsonMaxDepth, or an object with more than kJsonMaxObjectKeys members. A repeated key keeps
// its first position and its last value. Integers without a fraction or exponent are kept
// exactly when they fit 64 bits (non-negative ones unsigned, negative ones signed); other
// numbers are read as the nearest double.
inline constexpr int kJsonMaxDepth = 512;
// No wire record comes near this many keys in one object.
inline constexpr int kJsonMaxObjectKeys = 2048;
Json parseJson(std::string_view text);

// Byte strings travel as standard, padded Base64 text.
inline Json jsonData(ByteView bytes) { return Json(base64Encode(bytes)); }

// Strict decoding of one value, following the platform decoder's rules:
//  - bool, std::string: exactly that JSON type;
//  - integer types: a JSON integer in range (also a number with a fraction or exponent whose
//    value is integral and in range); 64-bit values never pass through a double;
//  - double: any JSON number;
//  - Bytes: Base64 text;
//  - std::vector<T>: an array whose every element decodes as T;
//  - Json: any value.
// Anything else throws JsonDecodeError naming `path`.
//
// Defined for: bool, std::string, std::int8_t ... std::int64_t, std::uint8_t ... std::uint64_t
// (int is std::int32_t here), double, Bytes, Json, and std::vector of each of those except
// std::uint8_t (std::vector<std::uint8_t> is Bytes, read as Base64).
template <class T>
T decodeJsonValue(const Json& value, std::string_view path);

#define MORLANE_JSON_DECODE_TYPES(X)                                                        \
    X(bool)                                                                                 \
    X(std::string)                                                                          \
    X(std::int8_t)                                                                          \
    X(std::int16_t)                                                                         \
    X(std::int32_t)                                                                         \
    X(std::int64_t)                                                                         \
    X(std::uint16_t)                                                                        \
    X(std::uint32_t)                                                                        \
    X(std::uint64_t)                                                                        \
    X(double)                                                                               \
    X(Bytes)                                                                                \
    X(Json)

#define MORLANE_JSON_EXTERN_DECODE(T)                                                       \
    extern template T decodeJsonValue<T>(const Json&, std::string_view);                    \
    extern template std::vector<T> decodeJsonValue<std::vector<T>>(const Json&, std::string_view);
MORLANE_JSON_DECODE_TYPES(MORLANE_JSON_EXTERN_DECODE)
extern template std::uint8_t decodeJsonValue<std::uint8_t>(const Json&, std::string_view);
#undef MORLANE_JSON_EXTERN_DECODE

// A strict view of one JSON object. Unknown keys are ignored; a null value counts as absent.
// The view keeps a pointer to `value`, which must outlive it (never pass a temporary).
// Error messages name the key path, e.g. "invitation.key" or "features[2]".
class JsonObject {
public:
    // Throws JsonDecodeError when `value` is not an object.
    explicit JsonObject(const Json& value, std::string path = {});
    // The view keeps a pointer to the document, so it cannot be made from a temporary.
    JsonObject(Json&&, std::string = {}) = delete;

    // True when the key is present with a non-null value.
    bool has(std::string_view key) const;

    // A required value: absent, null or of the wrong type throws JsonDecodeError.
    template <class T>
    T get(std::string_view key) const {
        return decodeJsonValue<T>(require(key), childPath(key));
    }

    // An optional value: absent or null gives nullopt; present with the wrong type throws.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return decodeJsonValue<T>(*v, childPath(key));
    }

    JsonObject object(std::string_view key) const;
    std::optional<JsonObject> optionalObject(std::string_view key) const;

    const Json& json() const { return *value_; }
    const std::string& path() const { return path_; }

private:
    const Json* find(std::string_view key) const;
    const Json& require(std::string_view key) const;
    std::string childPath(std::string_view key) const;

    const Json* value_;
    std::string path_;
};

}  // namespace morlane
