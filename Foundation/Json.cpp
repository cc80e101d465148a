#include "Foundation/Json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <unicode/utf8.h>

namespace morlane {
namespace {

static_assert(std::is_same_v<int, std::int32_t>, "int is expected to be 32 bits wide");

// ---- Writing ---------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

class Writer {
public:
    explicit Writer(JsonForm form) : sorted_(form != JsonForm::plain), escapeSlash_(form != JsonForm::log) {}

    void value(const Json& v) {
        switch (v.type()) {
        case Json::value_t::null:
            out.append("null");
            break;
        case Json::value_t::boolean:
            out.append(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
            break;
        case Json::value_t::number_integer:
            integer(v.get_ref<const Json::number_integer_t&>());
            break;
        case Json::value_t::number_unsigned:
            integer(v.get_ref<const Json::number_unsigned_t&>());
            break;
        case Json::value_t::number_float:
            real(v.get_ref<const Json::number_float_t&>());
            break;
        case Json::value_t::string:
            string(v.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::array:
            array(v.get_ref<const Json::array_t&>());
            break;
        case Json::value_t::object:
            object(v.get_ref<const Json::object_t&>());
            break;
        case Json::value_t::binary:
            throw JsonEncodeError("a binary value has no JSON form");
        case Json::value_t::discarded:
            throw JsonEncodeError("a discarded value has no JSON form");
        }
    }

    std::string out;

private:
    template <class I>
    void integer(I i) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
        out.append(buf, end);
    }

    void real(double d) {
        if (!std::isfinite(d)) throw JsonEncodeError("a NaN or infinite number has no JSON form");
        // Shortest text that reads back as the same double; a whole value gets no fraction.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, end);
    }

    void string(std::string_view s) {
        out.push_back('"');
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const std::size_t n = s.size();
        std::size_t runStart = 0;
        std::size_t i = 0;
        auto flush = [&](std::size_t to) { out.append(s.data() + runStart, to - runStart); };
        while (i < n) {
            const std::uint8_t b = p[i];
            if (b >= 0x80) {
                const std::size_t start = i;
                UChar32 c;
                U8_NEXT(p, i, n, c);
                if (c < 0) {
                    flush(start);
                    out.append("\xEF\xBF\xBD");
                    i = start + 1;  // one replacement per bad byte
                    runStart = i;
                }
                continue;
            }
            const char* escape = nullptr;
            switch (b) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '/': escape = escapeSlash_ ? "\\/" : nullptr; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default: break;
            }
            if (escape != nullptr) {
                flush(i);
                out.append(escape);
                runStart = ++i;
            } else if (b < 0x20) {
                flush(i);
                const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
                out.append(u, sizeof u);
                runStart = ++i;
            } else {
                ++i;
            }
        }
        flush(n);
        out.push_back('"');
    }

    void array(const Json::array_t& a) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            if (!first) out.push_back(',');
            first = false;
            value(e);
        }
        out.push_back(']');
    }

    void object(const Json::object_t& o) {
        out.push_back('{');
        if (!sorted_) {
            bool first = true;
            for (const auto& [k, v] : o) {
                if (!first) out.push_back(',');
                first = false;
                member(k, v);
            }
        } else {
            // std::string compares as unsigned bytes, which is code point order for UTF-8.
            std::vector<const Json::object_t::value_type*> entries;
            entries.reserve(o.size());
            for (const auto& e : o) entries.push_back(&e);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* e : entries) {
                if (!first) out.push_back(',');
                first = false;
                member(e->first, e->second);
            }
        }
        out.push_back('}');
    }

    void member(const std::string& key, const Json& v) {
        string(key);
        out.push_back(':');
        value(v);
    }

    bool sorted_;
    bool escapeSlash_;
};

// ---- Reading ---------------------------------------------------------------------------

// Rejects texts nested deeper than kJsonMaxDepth, and objects with more than
// kJsonMaxObjectKeys keys, before the recursive structures are built. Objects keep their keys
// in insertion order and look keys up one by one, so a hostile object with tens of thousands
// of keys would otherwise cost quadratic time.
void checkShape(std::string_view text) {
    std::vector<int> keyCounts;  // per open container: keys so far, or -1 for an array
    keyCounts.reserve(16);
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (static_cast<int>(keyCounts.size()) >= kJsonMaxDepth) throw JsonDecodeError("JSON nested too deeply");
            keyCounts.push_back(c == '{' ? 0 : -1);
        } else if (c == ']' || c == '}') {
            if (!keyCounts.empty()) keyCounts.pop_back();
        } else if (c == ':' && !keyCounts.empty() && keyCounts.back() >= 0) {
            if (++keyCounts.back() > kJsonMaxObjectKeys) throw JsonDecodeError("JSON object has too many keys");
        }
    }
}

[[noreturn]] void fail(std::string_view path, std::string_view what) {
    std::string message(path.empty() ? std::string_view("value") : path);
    message += ": ";
    message += what;
    throw JsonDecodeError(message);
}

[[noreturn]] void wrongType(std::string_view path, std::string_view expected, const Json& v) {
    fail(path, std::string("expected ") + std::string(expected) + ", found " + v.type_name());
}

template <class I>
I decodeInteger(const Json& v, std::string_view path) {
    constexpr const char* kOutOfRange = "number out of range";
    if (v.is_number_unsigned()) {
        const auto u = v.get_ref<const Json::number_unsigned_t&>();
        if (!std::in_range<I>(u)) fail(path, kOutOfRange);
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.get_ref<const Json::number_integer_t&>();
        if (!std::in_range<I>(s)) fail(path, kOutOfRange);
        return static_cast<I>(s);
    }
    if (v.is_number_float()) {
        const double d = v.get_ref<const Json::number_float_t&>();
        if (!std::isfinite(d) || std::trunc(d) != d) fail(path, "expected a whole number");
        // Integer literals beyond the 64-bit range are read as doubles and round to
        // +-2^63 or 2^64; the open bounds keep those out.
        constexpr double kTwo63 = 9223372036854775808.0;
        constexpr double kTwo64 = 18446744073709551616.0;
        if constexpr (std::is_signed_v<I>) {
            if (sizeof(I) == 8) {
                if (!(d > -kTwo63 && d < kTwo63)) fail(path, kOutOfRange);
            } else if (d < static_cast<double>(std::numeric_limits<I>::min()) ||
                       d > static_cast<double>(std::numeric_limits<I>::max())) {
                fail(path, kOutOfRange);
            }
        } else {
            if (sizeof(I) == 8) {
                if (!(d >= 0 && d < kTwo64)) fail(path, kOutOfRange);
            } else if (d < 0 || d > static_cast<double>(std::numeric_limits<I>::max())) {
                fail(path, kOutOfRange);
            }
        }
        return static_cast<I>(d);
    }
    wrongType(path, "a number", v);
}

template <class T>
struct Decoder;

template <>
struct Decoder<bool> {
    static bool decode(const Json& v, std::string_view path) {
        if (!v.is_boolean()) wrongType(path, "a boolean", v);
        return v.get_ref<const Json::boolean_t&>();
    }
};

template <>
struct Decoder<std::string> {
    static std::string decode(const Json& v, std::string_view path) {
        if (!v.is_string()) wrongType(path, "a string", v);
        return v.get_ref<const Json::string_t&>();
    }
};

template <>
struct Decoder<double> {
    static double decode(const Json& v, std::string_view path) {
        if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
        if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
        if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
        wrongType(path, "a number", v);
    }
};

template <>
struct Decoder<Bytes> {
    static Bytes decode(const Json& v, std::string_view path) {
        if (!v.is_string()) wrongType(path, "Base64 data", v);
        auto bytes = base64Decode(v.get_ref<const Json::string_t&>());
        if (!bytes) fail(path, "expected Base64 data");
        return std::move(*bytes);
    }
};

template <>
struct Decoder<Json> {
    static Json decode(const Json& v, std::string_view) { return v; }
};

template <class T>
struct Decoder {
    static_assert(std::is_integral_v<T>);
    static T decode(const Json& v, std::string_view path) { return decodeInteger<T>(v, path); }
};

template <class T>
struct Decoder<std::vector<T>> {
    static std::vector<T> decode(const Json& v, std::string_view path) {
        if (!v.is_array()) wrongType(path, "an array", v);
        const auto& array = v.get_ref<const Json::array_t&>();
        std::vector<T> out;
        out.reserve(array.size());
        std::string elementPath;
        for (std::size_t i = 0; i < array.size(); ++i) {
            elementPath.assign(path);
            elementPath += '[';
            elementPath += std::to_string(i);
            elementPath += ']';
            out.push_back(Decoder<T>::decode(array[i], elementPath));
        }
        return out;
    }
};

}  // namespace

std::string writeJson(const Json& value, JsonForm form) {
    Writer writer(form);
    writer.value(value);
    return std::move(writer.out);
}

Json parseJson(std::string_view text) {
    checkShape(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonDecodeError(e.what());
    }
}

template <class T>
T decodeJsonValue(const Json& value, std::string_view path) {
    return Decoder<T>::decode(value, path);
}

#define MORLANE_JSON_INSTANTIATE_DECODE(T)                                               \
    template T decodeJsonValue<T>(const Json&, std::string_view);                        \
    template std::vector<T> decodeJsonValue<std::vector<T>>(const Json&, std::string_view);
MORLANE_JSON_DECODE_TYPES(MORLANE_JSON_INSTANTIATE_DECODE)
template std::uint8_t decodeJsonValue<std::uint8_t>(const Json&, std::string_view);
#undef MORLANE_JSON_INSTANTIATE_DECODE

// ---- JsonObject ------------------------------------------------------------------------

JsonObject::JsonObject(const Json& value, std::string path) : value_(&value), path_(std::move(path)) {
    if (!value.is_object()) wrongType(path_, "an object", value);
}

const Json* JsonObject::find(std::string_view key) const {
    for (const auto& [k, v] : value_->get_ref<const Json::object_t&>()) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool JsonObject::has(std::string_view key) const {
    const Json* v = find(key);
    return v != nullptr && !v->is_null();
}

const Json& JsonObject::require(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) fail(childPath(key), "required key is missing");
    if (v->is_null()) fail(childPath(key), "required value is null");
    return *v;
}

std::string JsonObject::childPath(std::string_view key) const {
    if (path_.empty()) return std::string(key);
    std::string p = path_;
    p += '.';
    p += key;
    return p;
}

JsonObject JsonObject::object(std::string_view key) const { return JsonObject(require(key), childPath(key)); }

std::optional<JsonObject> JsonObject::optionalObject(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return JsonObject(*v, childPath(key));
}

}  // namespace morlane
