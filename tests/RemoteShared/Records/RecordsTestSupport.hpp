#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::testing {

// Encodes, writes, parses and decodes a record: the result must equal the original.
template <class T>
T roundTrip(const T& record) {
    return T::fromJson(parseJson(writeJson(record.toJson())));
}

template <class T>
void expectRoundTrip(const T& record) {
    EXPECT_EQ(roundTrip(record), record) << writeJson(record.toJson());
}

inline bool throwsInvalidMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const RemoteError& error) {
        return error.kind() == RemoteError::Kind::invalidMessage;
    }
    return false;
}

inline std::string keysOf(const Json& object) {
    std::string keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!keys.empty()) keys += ",";
        keys += it.key();
    }
    return keys;
}

// One row of a validation table: a name, a change to a valid record, and the verdict.
template <class T>
struct Case {
    std::string name;
    std::function<void(T&)> change;
    bool valid;
};

}  // namespace morlane::testing
