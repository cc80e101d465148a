/*
 * Keeps settings in memory and mirrors the stored ones to a JSON file. Construction loads the file
 * once; after that reads are answered from two maps, and a change to a stored value rewrites the
 * whole file before the call returns. One mutex covers both maps and the write. encode and decode
 * must stay in step, since each wrapper that one puts on is taken off by the other.
 */
#include "Foundation/JsonDefaults.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "Foundation/Log.hpp"
#include "Foundation/Paths.hpp"

namespace morlane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataKey = "$data";
constexpr std::string_view kJsonKey = "$json";
// Far above anything the settings hold; a larger file is not ours to parse at start.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

const Log& log() {
    static const Log instance("defaults");
    return instance;
}

bool isWrapperShaped(const Json& value) {
    return value.is_object() && value.size() == 1 &&
           (value.contains(std::string(kDataKey)) || value.contains(std::string(kJsonKey)));
}

// The file form of one value; nullopt for a value JSON cannot hold (a NaN or infinite double).
std::optional<Json> encode(const Defaults::Value& value) {
    struct Visitor {
        std::optional<Json> operator()(bool b) const { return Json(b); }
        std::optional<Json> operator()(std::int64_t i) const { return Json(i); }
        std::optional<Json> operator()(double d) const {
            if (!std::isfinite(d)) return std::nullopt;
            return Json(d);
        }
        std::optional<Json> operator()(const std::string& s) const { return Json(s); }
        std::optional<Json> operator()(const Bytes& b) const {
            Json wrapper = Json::object();
            wrapper[std::string(kDataKey)] = base64Encode(b);
            return wrapper;
        }
        // Scalars and null are wrapped because decode would otherwise turn them into a plain bool,
        // number or string, or drop them. A wrapper-shaped object gets a second layer: {"$data":
        // "x"} is written as {"$json": {"$data": "x"}}, and decode takes off just the outer one.
        std::optional<Json> operator()(const Json& j) const {
            if ((j.is_object() && !isWrapperShaped(j)) || j.is_array()) return j;
            Json wrapper = Json::object();
            wrapper[std::string(kJsonKey)] = j;
            return wrapper;
        }
    };
    return std::visit(Visitor{}, value);
}

// The stored value of one member of the file; nullopt for null (absent).
std::optional<Defaults::Value> decode(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return Defaults::Value(value.get<bool>());
        case Json::value_t::number_integer:
            return Defaults::Value(value.get<std::int64_t>());
        // parseJson delivers non-negative integers as unsigned, so a stored 5 arrives here and has
        // to become std::int64_t again to equal what was set. 9223372036854775807 still fits;
        // 9223372036854775808 becomes a double.
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Defaults::Value(static_cast<std::int64_t>(u));
            }
            return Defaults::Value(static_cast<double>(u));
        }
        case Json::value_t::number_float:
            return Defaults::Value(value.get<double>());
        case Json::value_t::string:
            return Defaults::Value(value.get<std::string>());
        case Json::value_t::object:
            if (isWrapperShaped(value)) {
                if (const auto it = value.find(std::string(kJsonKey)); it != value.end()) return Defaults::Value(*it);
                // With "$json" ruled out, the single key must be "$data", so at() cannot throw. A
                // member that is not a string or not Base64 falls through and is kept as a Json
                // object.
                const Json& data = value.at(std::string(kDataKey));
                if (data.is_string()) {
                    if (auto bytes = base64Decode(data.get_ref<const std::string&>())) return Defaults::Value(*bytes);
                }
            }
            return Defaults::Value(value);
        case Json::value_t::array:
            return Defaults::Value(value);
        default:
            return std::nullopt;
    }
}

}  // namespace

JsonDefaults::JsonDefaults(fs::path file) : file_(std::move(file)) { load(); }

fs::path JsonDefaults::standardFile() { return paths::configuration() / "tavrel" / "Quillbox.json"; }

// Takes no lock: the constructor is its one caller, before other threads can reach the object.
void JsonDefaults::load() {
    paths::sweepStaleTemporaries(file_);
    auto read = paths::readOwnFile(file_, kMaxFileBytes);
    if (read.refusal == paths::OwnFileRefusal::missing) return;  // nothing stored yet

    Json document;
    bool readable = false;
    if (read.ok()) {
        try {
            document = parseJson(read.contents);
            readable = true;
        } catch (const JsonDecodeError&) {
        }
    }
    // Moving the file away keeps its contents from being overwritten by the next save, which
    // writes just what is in memory.
    if (!readable || !document.is_object()) {
        const auto aside = paths::setAside(file_);
        const std::string why = read.ok() ? std::string("not a readable JSON object")
                                          : std::string(paths::describe(read.refusal));
        if (aside) {
            log().error("defaults file {} is {}; kept aside as {} and starting empty",
                        {pub(file_.filename().string()), pub(why), pub(aside->filename().string())});
        } else {
            log().error("defaults file {} is {} and could not be moved aside; starting empty",
                        {pub(file_.filename().string()), pub(why)});
        }
        return;
    }
    for (const auto& [key, member] : document.items()) {
        if (auto value = decode(member)) stored_.insert_or_assign(key, std::move(*value));
    }
}

// Keys come out in the sorted order of the map. A non-finite double is left out of the file but
// stays in stored_, so value() goes on returning it. Invalid UTF-8 in a string is written as
// U+FFFD instead of making dump throw.
void JsonDefaults::save() {
    Json document = Json::object();
    for (const auto& [key, value] : stored_) {
        if (auto encoded = encode(value)) {
            document[key] = std::move(*encoded);
        } else {
            log().error("defaults key {} holds a number JSON cannot write; left out of the file", {pub(key)});
        }
    }
    // Doubles keep a fraction ("2.0") so that they read back as doubles, not integers.
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // A file system failure is logged and not passed to the caller: the change stays in memory,
    // and the next save writes the whole map again.
    try {
        paths::ensureFolder(file_.has_parent_path() ? file_.parent_path() : fs::path("."));
        paths::writeFileAtomically(file_, std::string_view(text));
    } catch (const fs::filesystem_error& e) {
        log().error("defaults file {} could not be written: {}", {pub(file_.filename().string()), pub(e.code().message())});
    }
}

// A stored value hides a registered one. The result is a copy, so it stays valid after the lock is
// released.
std::optional<Defaults::Value> JsonDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

void JsonDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) {
        // An equal value skips the file write. Equality includes the type held, so replacing the
        // integer 2 with the double 2.0 does write.
        if (it->second == value) return;
        it->second = std::move(value);
    } else {
        stored_.emplace(std::string(key), std::move(value));
    }
    save();
}

void JsonDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto it = stored_.find(key);
    // Removing an absent key writes nothing. After a real removal, a registered default for the
    // key answers again.
    if (it == stored_.end()) return;
    stored_.erase(it);
    save();
}

void JsonDefaults::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard lock(mutex_);
    // A later registration of the same key wins; stored values and the file are untouched.
    for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

}  // namespace morlane
