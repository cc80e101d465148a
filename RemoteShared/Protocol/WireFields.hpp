#pragma once

// One table of fields drives a wire record's JSON encoding, its decoding and its equality,
// so the three cannot drift apart. A record lists its fields once:
//
//   static const auto& table() {
//       static const auto fields = wire::makeTable<Record>(
//           wire::field<&Record::action>("action"),
//           wire::field<&Record::liveViewOnly>("liveViewOnly"), ...);
//       return fields;
//   }
//
// A field whose member is a std::optional is optional on the wire (left out when absent, a
// missing key or null reads as absent); every other field is always written and required.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/EnumWords.hpp"

namespace morlane::wire {

template <class T>
concept JsonRecord = requires(const T& value, const Json& json) {
    { value.toJson() } -> std::convertible_to<Json>;
    { T::fromJson(json) } -> std::same_as<T>;
};

// Enumerations that travel as their word (EnumWords).
template <class T>
concept RawEnum = std::is_enum_v<T> && requires { EnumWords<T>::words; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Value = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
    using Element = T;
};

template <class T>
concept RecordVector = IsVector<T>::value &&
                       (JsonRecord<typename T::value_type> || RawEnum<typename T::value_type>);

template <class T>
Json encodeValue(const T& value) {
    if constexpr (JsonRecord<T>) {
        return value.toJson();
    } else if constexpr (RawEnum<T>) {
        return Json(std::string(rawValue(value)));
    } else if constexpr (IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value) array.push_back(encodeValue(element));
        return array;
    } else {
        return Json(value);
    }
}

template <class T>
T decodeValue(const Json& json, std::string_view path) {
    if constexpr (JsonRecord<T>) {
        return T::fromJson(json);
    } else if constexpr (RawEnum<T>) {
        if (!json.is_string()) throw JsonDecodeError(std::string(path) + ": expected a string");
        auto parsed = fromRaw<T>(json.template get_ref<const std::string&>());
        if (!parsed) throw JsonDecodeError(std::string(path) + ": unknown value");
        return *parsed;
    } else if constexpr (RecordVector<T>) {
        if (!json.is_array()) throw JsonDecodeError(std::string(path) + ": expected an array");
        T result;
        result.reserve(json.size());
        for (const auto& element : json) {
            result.push_back(decodeValue<typename T::value_type>(element, path));
        }
        return result;
    } else {
        return decodeJsonValue<T>(json, path);
    }
}

// Equality of one field's values: doubles by IEEE comparison (a NaN equals nothing), the rest
// by their own operator==.
template <class T>
bool equalValues(const T& a, const T& b) {
    return a == b;
}

template <class Record>
struct Field {
    std::string_view key;
    bool always;
    bool (*present)(const Record&);
    void (*encode)(const Record&, Json& object);
    void (*decode)(Record&, const Json& value, std::string_view path);
    bool (*equal)(const Record&, const Record&);
};

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

template <auto Member>
constexpr Field<typename MemberOf<Member>::Record> field(std::string_view key) {
    using Record = typename MemberOf<Member>::Record;
    using Type = typename MemberOf<Member>::Type;
    Field<Record> f{};
    f.key = key;
    if constexpr (IsOptional<Type>::value) {
        using Value = typename IsOptional<Type>::Value;
        f.always = false;
        f.present = [](const Record& r) { return (r.*Member).has_value(); };
        f.encode = [](const Record& r, Json& object) {
            // The key is set by the table walker; here only the value is produced.
            object = encodeValue<Value>(*(r.*Member));
        };
        f.decode = [](Record& r, const Json& value, std::string_view path) {
            r.*Member = decodeValue<Value>(value, path);
        };
    } else {
        f.always = true;
        f.present = [](const Record&) { return true; };
        f.encode = [](const Record& r, Json& object) { object = encodeValue<Type>(r.*Member); };
        f.decode = [](Record& r, const Json& value, std::string_view path) {
            r.*Member = decodeValue<Type>(value, path);
        };
    }
    f.equal = [](const Record& a, const Record& b) { return equalValues(a.*Member, b.*Member); };
    return f;
}

// The fields of one record, in encoding order, with a key index for decoding.
template <class Record, std::size_t N>
class Table {
public:
    static_assert(N <= 128, "a wire record has at most 128 fields");

    explicit Table(std::array<Field<Record>, N> fields) : fields_(fields) {
        index_.reserve(N);
        for (std::size_t i = 0; i < N; ++i) index_.emplace(fields_[i].key, i);
    }

    const std::array<Field<Record>, N>& fields() const { return fields_; }
    static constexpr std::size_t size() { return N; }

    // Index of the field with this key, or N.
    std::size_t find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? N : it->second;
    }

    Json encode(const Record& record) const {
        Json object = Json::object();
        for (const auto& f : fields_) {
            if (!f.present(record)) continue;
            Json value;
            f.encode(record, value);
            object.emplace(std::string(f.key), std::move(value));
        }
        return object;
    }

    // Strict decoding: required keys must be present and not null, every present value must
    // decode, unknown keys are ignored.
    Record decode(const Json& json, std::string_view what) const {
        if (!json.is_object()) throw JsonDecodeError(std::string(what) + ": expected an object");
        Record record{};
        std::bitset<N> seen;
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (it.value().is_null()) continue;
            std::size_t i = find(it.key());
            if (i == N) continue;
            fields_[i].decode(record, it.value(), fields_[i].key);
            seen.set(i);
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields_[i].always && !seen.test(i)) {
                throw JsonDecodeError(std::string(what) + ": missing \"" + std::string(fields_[i].key) + "\"");
            }
        }
        return record;
    }

    bool equal(const Record& a, const Record& b) const {
        for (const auto& f : fields_) {
            if (!f.equal(a, b)) return false;
        }
        return true;
    }

private:
    std::array<Field<Record>, N> fields_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

template <class Record, class... Fields>
Table<Record, sizeof...(Fields)> makeTable(Fields... fields) {
    return Table<Record, sizeof...(Fields)>(std::array<Field<Record>, sizeof...(Fields)>{fields...});
}

}  // namespace morlane::wire
