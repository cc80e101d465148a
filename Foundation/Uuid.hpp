#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morlane {

// A 128-bit UUID. Text form is the canonical 8-4-4-4-12 layout.
class Uuid {
public:
    Uuid() = default;  // all zero
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A random (version 4) UUID from the system's secure generator.
    static Uuid random();
    // Parses the canonical 36-character form, either case; nullopt otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    std::string uppercaseString() const;  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string lowercaseString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace morlane
