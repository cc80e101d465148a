/*
 * Implements typed reads over a variant-valued store, and an in-memory store behind them. Each
 * typed read fetches the value through the virtual value() and then accepts or converts the type
 * it finds, so the conversions hold for any store. The in-memory store keeps set values apart from
 * registered ones, with one mutex guarding both maps.
 */
#include "Foundation/Defaults.hpp"

#include <cmath>
#include <limits>

namespace morlane {

// Integers other than 0 and 1 give nullopt, as do doubles and strings.
std::optional<bool> Defaults::boolValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&*v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&*v)) {
        if (*i == 0) return false;
        if (*i == 1) return true;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Defaults::intValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (const auto* d = std::get_if<double>(&*v)) {
        // Truncated toward zero; a double outside the 64-bit range (or NaN) has no integer.
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        // The upper bound is excluded because 2^63 itself does not fit, while -2^63 does. The test
        // must precede the cast, which is undefined for values out of range.
        if (!std::isfinite(*d) || *d >= kLimit || *d < -kLimit) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> Defaults::doubleValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* d = std::get_if<double>(&*v)) return *d;
    // Integers beyond 2^53 in magnitude may be rounded.
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> Defaults::stringValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

std::optional<Bytes> Defaults::dataValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<Bytes>(&*v)) return *b;
    return std::nullopt;
}

// A stored string is not parsed as JSON.
std::optional<Json> Defaults::jsonValue(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (const auto* j = std::get_if<Json>(&*v)) return *j;
    return std::nullopt;
}

// Returns a copy made under the lock, so callers can inspect it while other threads write.
std::optional<Defaults::Value> MemoryDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

// Replaces an earlier value even when its type differs.
void MemoryDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    stored_.insert_or_assign(std::string(key), std::move(value));
}

// Registered values are untouched, so a later read may still find one for this key.
void MemoryDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) stored_.erase(it);
}

// Merges into what was registered before: keys not named here keep their values, and stored values
// still win.
void MemoryDefaults::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

}  // namespace morlane
