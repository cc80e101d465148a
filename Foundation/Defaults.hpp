#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

// The user-defaults domain. Typed reads give nullopt when the key is absent or holds a value
// of another type (a bool read of an integer 0/1 and a number read across int/double convert,
// as the platform's defaults do). Registered defaults answer when nothing is stored.
class Defaults {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string, Bytes, Json>;
    virtual ~Defaults() = default;

    virtual std::optional<Value> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;
    virtual void registerDefaults(const std::map<std::string, Value>& defaults) = 0;

    bool contains(std::string_view key) const { return value(key).has_value(); }
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> intValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<Bytes> dataValue(std::string_view key) const;
    std::optional<Json> jsonValue(std::string_view key) const;
};

// An in-memory, thread-safe defaults store.
class MemoryDefaults final : public Defaults {
public:
    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;
    void registerDefaults(const std::map<std::string, Value>& defaults) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> stored_;
    std::map<std::string, Value, std::less<>> registered_;
};

}  // namespace morlane
