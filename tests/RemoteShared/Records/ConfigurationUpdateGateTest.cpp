/*
 * Steps one gate through a single run of calls, setting its flags by hand and passing the time in
 * as a number, so each expectation depends on the state left by the calls above it. A separate
 * test checks which stored value types a switch accepts.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Records/ConfigurationUpdateGate.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Gate = ConfigurationUpdateGate;

TEST(ConfigurationUpdateGateTest, SpacingAndOneAtATime) {
    Gate gate;
    EXPECT_EQ(gate.deadlineReached(1.0, false), Gate::Action(Gate::Idle{}));
    gate.pending = true;
    EXPECT_EQ(gate.deadlineReached(1.0, false), Gate::Action(Gate::Perform{}));
    EXPECT_TRUE(gate.inFlight);
    EXPECT_FALSE(gate.pending);
    gate.pending = true;
    EXPECT_EQ(gate.deadlineReached(1.01, false), Gate::Action(Gate::Idle{}));  // one in flight
    gate.inFlight = false;
    // The last start was at 1.0 and the wait ends at 1.05, so starts are kept 0.05 apart. Waiting
    // leaves pending set, and passing true then skips the spacing.
    EXPECT_EQ(gate.deadlineReached(1.02, false), Gate::Action(Gate::Wait{1.05}));
    EXPECT_EQ(gate.deadlineReached(1.02, true), Gate::Action(Gate::Perform{}));
    EXPECT_EQ(gate.lastStart, 1.02);
    gate.inFlight = false;
    gate.pending = true;
    EXPECT_EQ(gate.deadlineReached(1.07, false), Gate::Action(Gate::Perform{}));
}

TEST(CropPhoneNativeSwitchTest, ReadsABoolOnly) {
    MemoryDefaults defaults;
    EXPECT_TRUE(CropPhoneNativeSwitch::read(defaults));
    defaults.set(CropPhoneNativeSwitch::key, false);
    EXPECT_FALSE(CropPhoneNativeSwitch::read(defaults));
    // An integer 0 or a string is not taken as false; both give the same true as a missing key.
    defaults.set(CropPhoneNativeSwitch::key, std::int64_t{0});
    EXPECT_TRUE(CropPhoneNativeSwitch::read(defaults));
    defaults.set(CropPhoneNativeSwitch::key, std::string("no"));
    EXPECT_TRUE(CropPhoneNativeSwitch::read(defaults));
}

}  // namespace
}  // namespace morlane
