#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"

namespace morlane {

// A wake configuration that cannot be used; no words of its own (callers choose them).
struct WakeConfigurationError : std::runtime_error {
    enum class Kind { invalid, storageUnavailable };
    explicit WakeConfigurationError(Kind k)
        : std::runtime_error(k == Kind::invalid ? "wake configuration invalid" : "wake storage unavailable"),
          kind(k) {}
    Kind kind;
};

// A network hardware address. Valid: 6 bytes, an individual (not group) address, not all zero.
struct WakeHardwareAddress {
    std::vector<std::uint8_t> bytes;

    WakeHardwareAddress() = default;
    explicit WakeHardwareAddress(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    // Six ":"-separated pairs of hexadecimal digits, either case; throws invalid otherwise.
    static WakeHardwareAddress parse(std::string_view text);

    bool valid() const;
    void validate() const;
    // 6 × 0xFF, then the address 16 times: 102 bytes.
    std::vector<std::uint8_t> magicPacket() const;

    bool operator==(const WakeHardwareAddress&) const = default;
};

// One registered target: another computer that this one may wake for the owner's phone.
struct HostWakeTarget {
    Uuid id;
    std::string targetHostID;
    std::string helperHostID;
    std::string ownerPairID;
    WakeHardwareAddress hardwareAddress;
    std::string interfaceName;

    // 64 characters 0-9 a-f.
    static bool isHostID(std::string_view id);
    // 1 to 32 ASCII letters and digits.
    static bool isInterfaceName(std::string_view name);

    // Hardware address, the three IDs, the two host IDs differ, the interface name.
    void validate() const;

    // Keys in field order; "hardwareAddress" is {"bytes": [6 integers]}. Decoding requires all
    // keys and does not validate.
    Json toJson() const;
    static HostWakeTarget fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const HostWakeTarget&) const = default;
};

// The registered targets, kept as one JSON envelope {"version": 1, "targets": [...]} stored as
// data under "ownerRegisteredWakeTargetsV1". At most 16; ids unique. Every operation reads the
// stored value afresh; a value that cannot be used is never overwritten.
class HostWakeTargetStore {
public:
    static constexpr std::string_view key = "ownerRegisteredWakeTargetsV1";
    static constexpr std::size_t maximumTargets = 16;

    explicit HostWakeTargetStore(Defaults& defaults) : defaults_(defaults) {}

    std::vector<HostWakeTarget> read() const;
    void registerTarget(const HostWakeTarget& target, std::string_view helperHostID, std::string_view ownerPairID);
    void remove(const Uuid& id);

private:
    void write(const std::vector<HostWakeTarget>& targets);
    Defaults& defaults_;
};

}  // namespace morlane
