#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Foundation/Defaults.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane::StreamDebug {

// The opt-in switch in the defaults domain (off when absent), read at every report.
inline constexpr std::string_view kSwitchKey = "QuillboxStreamStats";
inline constexpr std::string_view kFileName = "QuillboxStreamStats.jsonl";
// A file larger than this is emptied before the next line is appended.
inline constexpr std::uint64_t kFileLimit = 33'554'432;

// The one serial queue "Quillbox.stream-stats-log" that every peer's file writes go through.
SerialQueue& fileQueue();
// The JSON-lines file in the caches folder; absent when there is no caches folder.
std::optional<std::filesystem::path> logFileURL();

// With the switch on: writes the report's log line to the "stream-stats" log and queues the
// append of its JSON form to the statistics file. With the switch off: nothing.
void record(const StreamStatsReport& report, const Defaults& defaults);

// The file task: appends `line` without its "QBSTATS " prefix, plus a line feed, to `file`;
// creates the file (whole, atomically) when it cannot be opened, and empties it first when it
// is over kFileLimit. Every error is swallowed.
void appendToFile(const std::filesystem::path& file, std::string_view line);

}  // namespace morlane::StreamDebug
