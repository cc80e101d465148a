/*
 * Turns the kernel's power-supply directories into a snapshot of external power, battery charge
 * and low-power mode. The reader collects raw attributes without judging them, and the free
 * functions derive the result from that list alone, so they can run on made-up supplies. Absent
 * values are carried through as empty optionals rather than zeros.
 */
#include "Platform/Power/PowerSupply.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Power/PowerProfile.hpp"

namespace morlane {

namespace {

std::optional<std::string> readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    // A file that opens but has no line gives an empty string, distinct from one that cannot be
    // opened.
    if (!std::getline(in, line)) return std::string();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& file) {
    const auto text = readLine(file);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a number that fits: "87" is read, while "87%" or an overflowing value
    // counts as absent.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<bool> readFlag(const std::filesystem::path& file) {
    const auto value = readInteger(file);
    if (!value) return std::nullopt;
    return *value != 0;
}

}  // namespace

std::vector<PowerSupply> PowerSupplyReader::read() const {
    std::vector<PowerSupply> supplies;
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec);
    if (ec) return supplies;
    for (const auto& entry : it) {
        const auto& dir = entry.path();
        // Entries that are not directories, or cannot be examined, are skipped.
        if (!std::filesystem::is_directory(dir, ec)) continue;
        PowerSupply s;
        s.name = dir.filename().string();
        s.type = readLine(dir / "type").value_or("");
        s.scope = readLine(dir / "scope").value_or("");
        s.status = readLine(dir / "status").value_or("");
        s.online = readFlag(dir / "online");
        s.present = readFlag(dir / "present");
        s.capacity = readInteger(dir / "capacity");
        s.energyNow = readInteger(dir / "energy_now");
        s.energyFull = readInteger(dir / "energy_full");
        s.chargeNow = readInteger(dir / "charge_now");
        s.chargeFull = readInteger(dir / "charge_full");
        supplies.push_back(std::move(s));
    }
    // Directory order is unspecified; sorting makes the first battery the same on each read, BAT0
    // before BAT1.
    std::sort(supplies.begin(), supplies.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return supplies;
}

bool isInternalBattery(const PowerSupply& supply) {
    // A battery without a present attribute counts as present. Scope Device marks a peripheral's
    // battery, which does not power this machine.
    return supply.type == "Battery" && supply.scope != "Device" && supply.present.value_or(true);
}

std::optional<int> roundedPercent(std::int64_t now, std::int64_t full) {
    if (full <= 0) return std::nullopt;
    // 5 of 8 gives 62.5 and rounds to 63. A reading above full, such as 51 of 50, gives 102 and is
    // clamped to 100.
    const double percent = std::round(static_cast<double>(now) / static_cast<double>(full) * 100.0);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

std::optional<int> batteryPercent(const std::vector<PowerSupply>& supplies) {
    const auto battery = std::find_if(supplies.begin(), supplies.end(), isInternalBattery);
    if (battery == supplies.end()) return std::nullopt;
    // A ratio needs both values from the same pair, since energy and charge are in different
    // units.
    if (battery->energyNow && battery->energyFull) return roundedPercent(*battery->energyNow, *battery->energyFull);
    if (battery->chargeNow && battery->chargeFull) return roundedPercent(*battery->chargeNow, *battery->chargeFull);
    if (battery->capacity) return static_cast<int>(std::clamp<std::int64_t>(*battery->capacity, 0, 100));
    return std::nullopt;
}

HostPowerSnapshot powerSnapshot(const std::vector<PowerSupply>& supplies, bool lowPowerMode) {
    HostPowerSnapshot snapshot;
    snapshot.lowPowerMode = lowPowerMode;
    snapshot.batteryPercent = batteryPercent(supplies);
    const bool externalOnline = std::any_of(supplies.begin(), supplies.end(), [](const PowerSupply& s) {
        return (s.type == "Mains" || s.type == "USB") && s.online.value_or(false);
    });
    const bool internalBattery = std::any_of(supplies.begin(), supplies.end(), isInternalBattery);
    // An offline Mains supply with BAT0 present gives false. A list holding only a UPS gives true,
    // because no internal battery is there to run from.
    snapshot.onACPower = externalOnline || !internalBattery;
    return snapshot;
}

HostPowerSnapshot SystemPowerSource::snapshot() const {
    // With askProfile_ off the bus is not touched. An absent profile compares unequal, so low
    // power is then false.
    const bool lowPower = askProfile_ && PowerProfile().activeProfile() == std::optional<std::string>("power-saver");
    return powerSnapshot(reader_.read(), lowPower);
}

}  // namespace morlane
