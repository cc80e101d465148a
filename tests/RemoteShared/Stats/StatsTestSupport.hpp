/*
 * Short builders for statistics entries, so a test can write one as an id, a type and key-value
 * pairs. The helpers text and num construct the string or double explicitly, leaving no conversion
 * of a bare literal to Value.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane::testing {

inline StreamStatsEntry entry(std::string id, std::string type,
                              std::initializer_list<std::pair<const char*, StreamStatsEntry::Value>> values,
                              double timestamp = 0) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.timestamp = timestamp;
    for (const auto& [key, value] : values) e.values.emplace(key, value);
    return e;
}

inline StreamStatsEntry::Value text(const char* s) { return StreamStatsEntry::Value(std::string(s)); }
inline StreamStatsEntry::Value num(double d) { return StreamStatsEntry::Value(d); }

}  // namespace morlane::testing
