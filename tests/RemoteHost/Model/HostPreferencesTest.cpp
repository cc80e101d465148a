/*
 * Checks the host's stored preferences: defaults written at construction, typed reads, the service
 * address and its environment name, and when setup is shown at launch. Preferences work on an
 * in-memory store that the tests also change directly, so a getter has to look at the store on
 * each call. The state of the store before construction decides whether an older setting is
 * carried forward.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Model/HostPreferences.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Only a store that has the launch marker but no keep-awake value yet gets keep-awake switched on.
// A fresh store gets false.
TEST(HostPreferences, RegistersDefaultsAndCarriesKeepAwakeForwardOnce) {
    MemoryDefaults fresh;
    HostPreferences preferences(fresh);
    for (const char* key : {"allowControl", "sharingEnabled", "chimeOnConnect", "allowBigTextFromPhone", "menuBarIconShown"})
        EXPECT_EQ(fresh.boolValue(key), true) << key;
    EXPECT_EQ(fresh.boolValue("keepAwakeWhileSharing"), false);
    // The marker arrives after the first construction has already stored keep-awake as false. The
    // second construction finds that value and must not treat the store as an older one.
    fresh.set("launchAtLoginDefaultApplied", true);
    HostPreferences again(fresh);
    EXPECT_EQ(fresh.boolValue("keepAwakeWhileSharing"), false) << "a present value is left alone";

    MemoryDefaults older;
    // Has to be set before the preferences are built, because the constructor does the carrying
    // forward.
    older.set("launchAtLoginDefaultApplied", true);
    HostPreferences migrated(older);
    EXPECT_EQ(older.boolValue("keepAwakeWhileSharing"), true);
}

TEST(HostPreferences, TypedReads) {
    MemoryDefaults defaults;
    HostPreferences preferences(defaults);
    // Surrounding spaces and the line break are trimmed; the blank value further down trims to
    // nothing and reads as no address.
    defaults.set("QuillboxServiceURL", std::string("  wss://relay.example/signal\n"));
    EXPECT_EQ(preferences.serviceAddress(), "wss://relay.example/signal");
    defaults.set("QuillboxServiceURL", std::string("   "));
    EXPECT_FALSE(preferences.serviceAddress());

    EXPECT_TRUE(preferences.allowSystemAudio()) << "absent";
    // The text "false" does not switch audio off. A stored boolean false does, and so does the
    // integer 0.
    defaults.set("allowSystemAudio", std::string("false"));
    EXPECT_TRUE(preferences.allowSystemAudio()) << "a string reads true";
    defaults.set("allowSystemAudio", false);
    EXPECT_FALSE(preferences.allowSystemAudio());
    defaults.set("allowSystemAudio", std::int64_t{0});
    EXPECT_FALSE(preferences.allowSystemAudio());

    EXPECT_FALSE(preferences.osPermissionRecord());
    const HostOSPermissionRecord record{"13", true, false, std::string("12")};
    preferences.setOSPermissionRecord(record);
    EXPECT_EQ(preferences.osPermissionRecord(), record);
    // Written as raw JSON to get past the setter. The incomplete record reads as absent instead of
    // throwing or filling in a value for control.
    defaults.set("osPermissionRecord", toBytes(R"({"osVersion":"13","screenRecording":true})"));
    EXPECT_FALSE(preferences.osPermissionRecord()) << "a record without control is unreadable";
}

TEST(HostPreferences, ResolvesTheServiceAddressAndNamesItsEnvironment) {
    // The middle argument wins over the other two and is trimmed first. Below, an http address in
    // that place gives no result, since a wss address is needed.
    EXPECT_EQ(HostPreferences::resolveServiceAddress(std::string("wss://saved.example/other"),
                                                     std::string(" wss://mine.example/signal "),
                                                     std::string("wss://shipped.example/signal")),
              "wss://mine.example/signal");
    EXPECT_FALSE(HostPreferences::resolveServiceAddress(std::nullopt, std::string("http://x/signal"), std::nullopt));

    struct Case {
        std::optional<std::string> address;
        const char* environment;
    };
    const std::string production(HostPreferences::productionSignalHost);
    const std::string staging(HostPreferences::stagingSignalHost);
    // Host names ignore case, so the staging host in capitals must still be recognised. The cast
    // to unsigned char matters because toupper is undefined for negative char values.
    std::string stagingUpper = staging;
    for (auto& ch : stagingUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Port 443 is the default for wss, so naming it still counts as production, while 8443 on the
    // same host does not. An https address counts as not configured at all.
    const Case cases[] = {
        {std::nullopt, "not configured"},
        {std::string("https://relay.example/signal"), "not configured"},
        {std::string("wss://relay.example/signal"), "private or custom"},
        {"wss://" + production + ":443/signal", "production"},
        {"wss://" + stagingUpper + "/signal", "staging"},
        {"wss://" + production + ":8443/signal", "private or custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPreferences::serviceEnvironment(c.address), c.environment) << c.address.value_or("none");
}

// Deferring applies to the pairing step alone: setup still appears at screen recording with the
// flag set. A finished setup is not presented even though nothing was deferred.
TEST(HostLaunchPolicy, PresentsSetupUntilDoneOrPairingDeferred) {
    EXPECT_TRUE(HostLaunchPolicy::presentsSetup(HostSetupStep::screenRecording, true));
    EXPECT_TRUE(HostLaunchPolicy::presentsSetup(HostSetupStep::pairPhone, false));
    EXPECT_FALSE(HostLaunchPolicy::presentsSetup(HostSetupStep::pairPhone, true));
    EXPECT_FALSE(HostLaunchPolicy::presentsSetup(HostSetupStep::done, false));
}

}  // namespace
}  // namespace morlane
