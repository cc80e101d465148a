#pragma once

// JSON coding of wire records from one field table.
//
// A record lists its fields once, as a tuple of `field("key", &Record::member)` in wire
// order; encodeFields/decodeFields drive both directions from that list, and the record's
// defaulted operator== compares the same members. A member of type std::optional<T> is an
// optional key: omitted when absent, absent when missing or null on decoding. Every other
// member is a required key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/EnumWords.hpp"

namespace morlane::records {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept JsonRecord = requires(const T& record, const Json& json) {
    { record.toJson() } -> std::same_as<Json>;
    { T::fromJson(json) } -> std::same_as<T>;
};

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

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
    } else if constexpr (std::is_same_v<T, std::map<std::string, double>>) {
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
        const auto text = decodeJsonValue<std::string>(json, path);
        const auto uuid = Uuid::parse(text);
        if (!uuid) throw JsonDecodeError("not a UUID at " + std::string(path));
        return *uuid;
    } else if constexpr (IsVector<T>::value) {
        if (!json.is_array()) throw JsonDecodeError("expected an array at " + std::string(path));
        T out;
        out.reserve(json.size());
        std::size_t index = 0;
        for (const auto& element : json) {
            out.push_back(decodeValue<typename T::value_type>(
                element, std::string(path) + "[" + std::to_string(index++) + "]"));
        }
        return out;
    } else if constexpr (std::is_same_v<T, std::map<std::string, double>>) {
        if (!json.is_object()) throw JsonDecodeError("expected an object at " + std::string(path));
        T out;
        for (auto it = json.begin(); it != json.end(); ++it) {
            out[it.key()] = decodeJsonValue<double>(it.value(), std::string(path) + "." + it.key());
        }
        return out;
    } else {
        return decodeJsonValue<T>(json, path);
    }
}

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member};
}

template <class Owner, class Member>
void encodeField(Json& out, const Owner& record, const Field<Owner, Member>& f) {
    const Member& value = record.*(f.member);
    if constexpr (IsOptional<Member>::value) {
        if (value) out[std::string(f.key)] = encodeValue(*value);
    } else {
        out[std::string(f.key)] = encodeValue(value);
    }
}

template <class Owner, class Member>
void decodeField(const JsonObject& object, Owner& record, const Field<Owner, Member>& f) {
    const std::string path = object.path() + "." + std::string(f.key);
    if constexpr (IsOptional<Member>::value) {
        const auto json = object.optional<Json>(f.key);
        if (json) {
            record.*(f.member) = decodeValue<typename Member::value_type>(*json, path);
        } else {
            record.*(f.member) = std::nullopt;
        }
    } else {
        record.*(f.member) = decodeValue<Member>(object.get<Json>(f.key), path);
    }
}

// The record's fields as a JSON object, in table order.
template <class Owner, class... Members>
Json encodeFields(const Owner& record, const std::tuple<Field<Owner, Members>...>& fields) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { (encodeField(out, record, f), ...); }, fields);
    return out;
}

// A record from a JSON object: required keys must be present with the right type, optional
// keys may be missing or null, unknown keys are ignored. Throws JsonDecodeError.
template <class Owner, class... Members>
Owner decodeFields(const Json& json, const std::tuple<Field<Owner, Members>...>& fields,
                   std::string path = {}) {
    const JsonObject object(json, std::move(path));
    Owner record{};
    std::apply([&](const auto&... f) { (decodeField(object, record, f), ...); }, fields);
    return record;
}

}  // namespace morlane::records
