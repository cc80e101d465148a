#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "Foundation/Defaults.hpp"

namespace morlane {

// The user-defaults domain kept in one JSON object file, written whole (temporary file, then
// rename; folder 0700, file 0600) on every change. Values keep their JSON types: bool, integer,
// number with a fraction ("2.0" stays a double), string; data is written as {"$data": Base64} and
// a JSON value that could be mistaken for a stored type (a scalar, null, or an object of the lone
// key "$data" or "$json") as {"$json": value}; other objects and arrays are written as they are.
// Registered defaults answer when nothing is stored and are never written. A file that cannot be
// read as a JSON object is moved aside to "<name>.corrupt" and the domain starts empty.
// Thread-safe.
class JsonDefaults final : public Defaults {
public:
    explicit JsonDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/tavrel/Quillbox.json (default ~/.config/tavrel/Quillbox.json).
    static std::filesystem::path standardFile();

    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;
    void registerDefaults(const std::map<std::string, Value>& defaults) override;

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void save();  // with mutex_ held

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> stored_;
    std::map<std::string, Value, std::less<>> registered_;
};

}  // namespace morlane
