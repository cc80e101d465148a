/*
 * Builds small folders of power-supply attributes on disk and checks the snapshot that the
 * production reader makes of them. Each table row is written out as a tree, read back through
 * SystemPowerSource and compared on two points: whether the host is on power and which battery
 * percentage it has. A last test points the reader at a folder that does not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "Platform/Power/PowerSupply.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Attributes = std::map<std::string, std::string>;
using Tree = std::map<std::string, Attributes>;

// A power-supply class folder written under a fresh temporary root.
class SupplyTree {
public:
    explicit SupplyTree(const Tree& tree) {
        // The process id keeps parallel runs apart and the counter keeps the trees of one run
        // apart. Clearing the path first drops what an earlier process with the same id may have
        // left.
        root_ = std::filesystem::temp_directory_path() / ("morlane-supply-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (const auto& [name, attributes] : tree) {
            std::filesystem::create_directories(root_ / name);
            // The temporary stream closes at the end of the statement, so each value is on disk
            // before a reader opens it.
            for (const auto& [file, value] : attributes) std::ofstream(root_ / name / file) << value << "\n";
        }
    }
    ~SupplyTree() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
};

TEST(PowerSupply, SnapshotsOfFixtureTrees) {
    const Attributes mainsOn{{"type", "Mains"}, {"online", "1"}};
    const Attributes mainsOff{{"type", "Mains"}, {"online", "0"}};
    struct Case {
        const char* name;
        Tree tree;
        bool onPower;
        std::optional<int> percent;
    };
    // 33 / 40 is 82.5 %, hence 83, and 50 / 40 is 125 %, cut to 100. A full value of 0 must not be
    // divided by. The last two rows count as on power because no internal battery remains, even
    // where the mains reads offline.
    const Case cases[] = {
        {"no supplies listed: on power, no percentage", {}, true, std::nullopt},
        {"mains only (desktop)", {{"AC", mainsOn}}, true, std::nullopt},
        {"energy 33 of 40 rounds half up to 83",
         {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"energy_now", "33"}, {"energy_full", "40"}}}}, false, 83},
        {"charge above full clamps to 100",
         {{"AC", mainsOn}, {"BAT0", {{"type", "Battery"}, {"charge_now", "50"}, {"charge_full", "40"}}}}, true, 100},
        {"full of 0 gives no percentage",
         {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"energy_now", "10"}, {"energy_full", "0"}}}}, false,
         std::nullopt},
        {"capacity attribute when no ratio", {{"BAT0", {{"type", "Battery"}, {"capacity", "57"}}}}, false, 57},
        {"USB supply online counts as power",
         {{"BAT1", {{"type", "Battery"}, {"capacity", "40"}}}, {"usb", {{"type", "USB"}, {"online", "1"}}}}, true, 40},
        {"device-scope battery (a mouse) is not internal",
         {{"hid", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "9"}}}}, true, std::nullopt},
        {"absent battery is not internal",
         {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "80"}}}}, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SupplyTree tree(c.tree);
        const auto snapshot = SystemPowerSource(PowerSupplyReader(tree.root()), false).snapshot();
        EXPECT_EQ(snapshot.onACPower, c.onPower);
        EXPECT_EQ(snapshot.batteryPercent, c.percent);
    }
}

TEST(PowerSupply, MissingRootReadsAsNoSuppliesAndOnPower) {
    const PowerSupplyReader reader("/nonexistent/power_supply");
    EXPECT_TRUE(reader.read().empty());
    // The flag passed in comes back as the third field of the snapshot.
    EXPECT_EQ(powerSnapshot(reader.read(), true), (HostPowerSnapshot{true, std::nullopt, true}));
}

}  // namespace
}  // namespace morlane
