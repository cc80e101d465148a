/*
 * Checks how temperatures and trip points become one thermal state for the host. The first test
 * feeds numbers straight to the classifier; the zone tests write small files into a temporary
 * folder and read them through the same public entry point, adding zones step by step so that each
 * expectation builds on the folders before it. Temperatures are in thousandths of a degree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Platform/Power/ThermalZones.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using State = HostThermalState;
using Trips = std::vector<ThermalZones::Trip>;

// A passive trip at 90000 already gives fair from 80000, so 79999 is the last nominal value. With
// several active trips the lowest counts: the fan zone turns fair at 50000, not 60000. Trips at
// zero or below are ignored, however hot the zone is.
TEST(ThermalZones, ClassifiesOneZone) {
    const Trips laptop{{"passive", 90000}, {"critical", 105000}};
    const Trips fan{{"active", 60000}, {"active", 50000}, {"hot", 100000}};
    const struct {
        long temp;
        Trips trips;
        State state;
    } rows[] = {
        {45000, laptop, State::nominal},
        {79999, laptop, State::nominal},
        {80000, laptop, State::fair},
        {90000, laptop, State::serious},
        {105000, laptop, State::critical},
        {49999, fan, State::nominal},
        {50000, fan, State::fair},
        {100000, fan, State::critical},
        {120000, {}, State::nominal},
        {120000, {{"critical", 0}, {"passive", -273000}}, State::nominal},
    };
    for (const auto& row : rows) EXPECT_EQ(ThermalZones::classify(row.temp, row.trips), row.state) << row.temp;
}

// A sysfs-like tree of thermal zones in a private temporary folder.
class ZoneTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string; it then
        // holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "morlane-thermal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // Files end in a newline, so the reader has to cope with one after each value.
    void zone(const std::string& name, const std::map<std::string, std::string>& files) {
        fs::create_directories(root / name);
        for (const auto& [file, text] : files) std::ofstream(root / name / file) << text << "\n";
    }

    fs::path root;
};

TEST_F(ZoneTree, TheHottestZoneWins) {
    EXPECT_EQ(ThermalZones(root).read(), State::nominal);
    EXPECT_EQ(ThermalZones(root / "missing").read(), State::nominal);

    zone("thermal_zone0", {{"temp", "45000"}, {"trip_point_0_type", "critical"}, {"trip_point_0_temp", "105000"}});
    zone("thermal_zone1", {{"temp", "92000"}});  // no trip points: says nothing
    // At 200000 over a trip of 1 this would be critical if folders with other names were counted.
    zone("cooling_device0", {{"temp", "200000"}, {"trip_point_0_type", "hot"}, {"trip_point_0_temp", "1"}});
    EXPECT_EQ(ThermalZones(root).read(), State::nominal);

    zone("thermal_zone2", {{"temp", "91000"}, {"trip_point_0_type", "passive"}, {"trip_point_0_temp", "90000"}});
    EXPECT_EQ(ThermalZones(root).read(), State::serious);

    // Would be critical by its numbers, but a disabled zone is skipped, as is the next one with
    // its unreadable temperature.
    zone("thermal_zone3", {{"mode", "disabled"},
                           {"temp", "110000"},
                           {"trip_point_0_type", "critical"},
                           {"trip_point_0_temp", "105000"}});
    zone("thermal_zone4", {{"temp", "n/a"}, {"trip_point_0_type", "critical"}, {"trip_point_0_temp", "105000"}});
    EXPECT_EQ(ThermalZones(root).read(), State::serious);

    // Passes both its trips, and the more severe one decides: 106000 is over critical at 105000.
    zone("thermal_zone5", {{"mode", "enabled"},
                           {"temp", "106000"},
                           {"trip_point_0_type", "passive"},
                           {"trip_point_0_temp", "95000"},
                           {"trip_point_1_type", "critical"},
                           {"trip_point_1_temp", "105000"}});
    EXPECT_EQ(ThermalZones(root).read(), State::critical);
}

TEST(HostThermalState, Texts) {
    EXPECT_EQ(thermalStateText(State::nominal), "nominal");
    EXPECT_EQ(thermalStateText(State::fair), "fair");
    EXPECT_EQ(thermalStateText(State::serious), "serious");
    EXPECT_EQ(thermalStateText(State::critical), "critical");
}

}  // namespace
}  // namespace morlane
