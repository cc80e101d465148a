#pragma once

// One table of fields drives a wire record's JSON encoding, its decoding and its equality,
// so the three cannot drift apart. A record lists its fields once, in wire order:
//
//   const auto& fields() {
//       static const auto table = wire::makeTable<Record>(
//           wire::field<&Record::action>("action"),
//           wire::field<&Record::liveViewOnly>("liveViewOnly"), ...);
//       return table;
//   }
//   Json Record::toJson() const { return fields().encode(*this); }
//   Record Record::fromJson(const Json& json) { return fields().decode(json, "record"); }
//
// A field whose member is a std::optional is optional on the wire (left out when absent, a
// missing key or null reads as absent); every other field is always written and required.
//
// Values: nested records (toJson/fromJson), enumerations with EnumWords (their word), Bytes
// (Base64 text), Uuid (uppercase text), std::vector of any of these, std::map<std::string,
// double> (an object of numbers) and every type decodeJsonValue reads.

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane::wire {

template <class T>
concept JsonRecord = requires(const T& value, const Json& json) {
    { value.toJson() } -> std::convertible_to<Json>;
    { T::fromJson(json) } -> std::same_as<T>;
};

// Enumerations that travel as their word (EnumWords).
template <class T>
concept WordEnum = std::is_enum_v<T> && requires { EnumWords<T>::words; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Value = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

using NumberMap = std::map<std::string, double>;

template <class T>
Json encodeValue(const T& value) {
    if constexpr (JsonRecord<T>) {
        return value.toJson();
    } else if constexpr (WordEnum<T>) {
        return Json(std::string(rawValue(value)));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return jsonData(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return Json(value.uppercaseString());
    } else if constexpr (IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value) array.push_back(encodeValue(element));
        return array;
    } else if constexpr (std::is_same_v<T, NumberMap>) {
        Json object = Json::object();
        for (const auto& [key, number] : value) object[key] = number;
        return object;
    } else {
        return Json(value);
    }
}

template <class T>
T decodeValue(const Json& json, std::string_view path) {
    if constexpr (JsonRecord<T>) {
        return T::fromJson(json);
    } else if constexpr (WordEnum<T>) {
        const auto word = decodeJsonValue<std::string>(json, path);
        const auto value = fromRaw<T>(word);
        if (!value) throw JsonDecodeError("unknown word at " + std::string(path));
        return *value;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return decodeJsonValue<Bytes>(json, path);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        const auto uuid = Uuid::parse(decodeJsonValue<std::string>(json, path));
        if (!uuid) throw JsonDecodeError("not a UUID at " + std::string(path));
        return *uuid;
    } else if constexpr (IsVector<T>::value) {
        if (!json.is_array()) throw JsonDecodeError("expected an array at " + std::string(path));
        T result;
        result.reserve(json.size());
        std::size_t index = 0;
        for (const auto& element : json) {
            result.push_back(decodeValue<typename T::value_type>(
                element, std::string(path) + "[" + std::to_string(index++) + "]"));
        }
        return result;
    } else if constexpr (std::is_same_v<T, NumberMap>) {
        if (!json.is_object()) throw JsonDecodeError("expected an object at " + std::string(path));
        T result;
        for (auto it = json.begin(); it != json.end(); ++it) {
            result[it.key()] = decodeJsonValue<double>(it.value(), std::string(path) + "." + it.key());
        }
        return result;
    } else {
        return decodeJsonValue<T>(json, path);
    }
}

// One field of a record: its key and how to test, write, read and compare its member.
template <class Record>
struct Field {
    std::string_view key;
    bool always;
    bool (*present)(const Record&);
    Json (*encode)(const Record&);
    void (*decode)(Record&, const Json& value, std::string_view path);
    // Doubles compare by IEEE rules (a NaN equals nothing), the rest by their own operator==.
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
        f.encode = [](const Record& r) { return encodeValue<Value>(*(r.*Member)); };
        f.decode = [](Record& r, const Json& value, std::string_view path) {
            r.*Member = decodeValue<Value>(value, path);
        };
    } else {
        f.always = true;
        f.present = [](const Record&) { return true; };
        f.encode = [](const Record& r) { return encodeValue<Type>(r.*Member); };
        f.decode = [](Record& r, const Json& value, std::string_view path) {
            r.*Member = decodeValue<Type>(value, path);
        };
    }
    f.equal = [](const Record& a, const Record& b) { return a.*Member == b.*Member; };
    return f;
}

// The fields of one record, in encoding order, with a key index for decoding.
template <class Record, std::size_t N>
class Table {
public:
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

    // The record as a JSON object, in table order; absent optional fields are left out.
    Json encode(const Record& record) const {
        Json object = Json::object();
        for (const auto& f : fields_) {
            if (f.present(record)) object.emplace(std::string(f.key), f.encode(record));
        }
        return object;
    }

    // Strict decoding: required keys must be present and not null, every present value must
    // decode, a null reads as absent, unknown keys are ignored. Throws JsonDecodeError whose
    // message names `what` and the key.
    Record decode(const Json& json, std::string_view what) const {
        if (!json.is_object()) throw JsonDecodeError(std::string(what) + ": expected an object");
        Record record{};
        std::bitset<N> seen;
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (it.value().is_null()) continue;
            std::size_t i = find(it.key());
            if (i == N) continue;
            fields_[i].decode(record, it.value(), std::string(what) + "." + it.key());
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
