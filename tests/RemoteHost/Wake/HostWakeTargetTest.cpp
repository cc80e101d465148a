/*
 * Checks the path of a wake target from text and fields to stored JSON: parsing the hardware
 * address, validating the whole target, and keeping a list of targets in a defaults store. The
 * store holds the list as one versioned JSON envelope under a single key, and reading, registering
 * and removing all depend on that envelope being usable. Errors arrive as WakeConfigurationError,
 * which a helper turns into an optional kind so that tables can compare outcomes.
 */
#include <gtest/gtest.h>

#include "Foundation/Defaults.hpp"
#include "RemoteHost/Wake/HostWakeTarget.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Kind = WakeConfigurationError::Kind;

// Returns nullopt when f completes. Only WakeConfigurationError is caught; another exception type
// escapes and fails the test.
std::optional<Kind> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const WakeConfigurationError& e) {
        return e.kind;
    }
    return std::nullopt;
}

const std::string kTarget(64, 'a'), kHelper(64, 'b'), kOwner(64, 'c');

// Each call draws a new id, so even targets with the same n count as different registrations.
HostWakeTarget target(int n = 0) {
    return HostWakeTarget{Uuid::random(), kTarget, kHelper, kOwner,
                          WakeHardwareAddress({0x02, 0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(n)}), "eth0"};
}

TEST(WakeHardwareAddress, TextsAndPacket) {
    struct Case {
        const char* text;
        bool parses;
    };
    // Six colon-separated pairs of hex digits in either case are accepted. An odd first byte marks
    // a group address, so 01 and ff are refused, as is the all-zero address.
    const Case cases[] = {
        {"02:11:22:33:44:55", true},    {"0A:BB:CC:DD:EE:FF", true},   {"0a:bb:cc:dd:ee:ff", true},
        {"02-11-22-33-44-55", false},   {"2:11:22:33:44:55", false},   {"002:11:22:33:44:55", false},
        {"02:11:22:33:44", false},      {"02:11:22:33:44:55:66", false}, {"02::11:22:33:44:55", false},
        {"01:11:22:33:44:55", false},   {"ff:ff:ff:ff:ff:ff", false},  {"00:00:00:00:00:00", false},
        {"02:11:22:33:44: 5", false},   {"02:11:22:33:44:5g", false},  {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!failure([&] { WakeHardwareAddress::parse(c.text); }), c.parses) << c.text;

    auto packet = WakeHardwareAddress::parse("02:11:22:33:44:55").magicPacket();
    ASSERT_EQ(packet.size(), 102u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
    const std::uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // After six 0xFF bytes the address repeats sixteen times. Index 6 maps to mac[0], and index
    // 101 to mac[95 % 6], which is mac[5].
    for (int i = 6; i < 102; ++i) EXPECT_EQ(packet[i], mac[(i - 6) % 6]) << i;
}

TEST(HostWakeTarget, Validation) {
    struct Case {
        const char* name;
        std::function<void(HostWakeTarget&)> change;
        bool valid;
    };
    // Each change breaks one rule of a valid target. Interface names take 1 to 32 letters and
    // digits, so 32 passes and 33 fails; host and pair IDs need exactly 64 lower-case characters.
    const Case cases[] = {
        {"well formed", [](auto&) {}, true},
        {"interface of 32 letters and digits", [](auto& t) { t.interfaceName = std::string(31, 'e') + "0"; }, true},
        {"interface of 33", [](auto& t) { t.interfaceName = std::string(33, 'e'); }, false},
        {"empty interface", [](auto& t) { t.interfaceName = ""; }, false},
        {"interface with -", [](auto& t) { t.interfaceName = "br-lan"; }, false},
        {"interface with .", [](auto& t) { t.interfaceName = "eth0.10"; }, false},
        {"upper-case host ID", [](auto& t) { t.targetHostID = std::string(64, 'A'); }, false},
        {"63-character helper ID", [](auto& t) { t.helperHostID = std::string(63, 'b'); }, false},
        {"65-character owner ID", [](auto& t) { t.ownerPairID = std::string(65, 'c'); }, false},
        {"target equals helper", [](auto& t) { t.targetHostID = kHelper; }, false},
        {"group address", [](auto& t) { t.hardwareAddress.bytes[0] = 0x01; }, false},
        {"five-byte address", [](auto& t) { t.hardwareAddress.bytes.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        auto t = target();
        c.change(t);
        EXPECT_EQ(!failure([&] { t.validate(); }), c.valid) << c.name;
    }
    auto t = target();
    // The JSON form must carry every field that equality compares, or the stored list could not be
    // read back as it was registered.
    EXPECT_EQ(HostWakeTarget::fromJson(t.toJson()), t);
}

TEST(HostWakeTargetStore, RegisterReadRemove) {
    MemoryDefaults defaults;
    HostWakeTargetStore store(defaults);
    EXPECT_TRUE(store.read().empty()) << "nothing stored reads as an empty list";

    std::vector<HostWakeTarget> added;
    for (int i = 0; i < 16; ++i) {
        added.push_back(target(i));
        ASSERT_FALSE(failure([&] { store.registerTarget(added.back(), kHelper, kOwner); })) << i;
    }
    ASSERT_TRUE(defaults.dataValue(HostWakeTargetStore::key)) << "held as data";
    // This snapshot shows that a refused registration leaves the stored value as it was.
    const auto before = defaults.value(HostWakeTargetStore::key);
    EXPECT_EQ(failure([&] { store.registerTarget(target(16), kHelper, kOwner); }), Kind::invalid) << "17th";
    EXPECT_EQ(defaults.value(HostWakeTargetStore::key), before);
    EXPECT_EQ(store.read(), added);

    // Going down to fifteen makes room, so the next refusals come from the repeated id and the
    // foreign owner, not from the limit of sixteen.
    store.remove(added[0].id);
    EXPECT_EQ(failure([&] { store.registerTarget(added[1], kHelper, kOwner); }), Kind::invalid) << "same id";
    EXPECT_EQ(failure([&] { store.registerTarget(target(), kHelper, std::string(64, 'd')); }), Kind::invalid)
        << "another owner";
    store.remove(Uuid::random());
    EXPECT_EQ(store.read().size(), 15u) << "unknown id rewrites the list unchanged";
    // added[0] is already gone, so this loop also removes an absent id. Removing the last target
    // leaves an envelope with an empty list instead of deleting the key.
    for (const auto& t : added) store.remove(t.id);
    EXPECT_TRUE(store.read().empty());
    const auto data = defaults.dataValue(HostWakeTargetStore::key);
    ASSERT_TRUE(data);
    auto envelope = parseJson(std::string(data->begin(), data->end()));
    EXPECT_EQ(envelope, (Json{{"version", 1}, {"targets", Json::array()}}));
}

TEST(HostWakeTargetStore, UnusableStoredValuesStayUntouched) {
    // Builds the stored bytes directly, bypassing the checks in registerTarget, so that lists the
    // store would refuse to write can be put in place.
    auto envelope = [](int version, std::vector<HostWakeTarget> targets) {
        Json list = Json::array();
        for (const auto& t : targets) list.push_back(t.toJson());
        return Defaults::Value(toBytes(writeJson(Json{{"version", version}, {"targets", list}})));
    };
    auto repeated = target();
    auto foreignForm = target();
    foreignForm.interfaceName = "br-lan";
    std::vector<HostWakeTarget> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(target(i));
    struct Case {
        const char* name;
        Defaults::Value stored;
        // A broken envelope or list gives storageUnavailable; a sound envelope holding a target
        // that breaks a field rule gives invalid.
        Kind kind;
    };
    const Case cases[] = {
        {"version 2", envelope(2, {target()}), Kind::storageUnavailable},
        {"17 targets", envelope(1, seventeen), Kind::storageUnavailable},
        {"repeated id", envelope(1, {repeated, repeated}), Kind::storageUnavailable},
        {"not JSON", Defaults::Value(toBytes("{")), Kind::storageUnavailable},
        {"a text", Defaults::Value(std::string("targets")), Kind::storageUnavailable},
        {"a number", Defaults::Value(std::int64_t{1}), Kind::storageUnavailable},
        {"a target that fails validation", envelope(1, {foreignForm}), Kind::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDefaults defaults;
        defaults.set(HostWakeTargetStore::key, c.stored);
        HostWakeTargetStore store(defaults);
        // All three operations must fail with the same kind. If registering or removing treated an
        // unreadable value as empty, it would overwrite data that a read had refused.
        EXPECT_EQ(failure([&] { store.read(); }), c.kind);
        EXPECT_EQ(failure([&] { store.registerTarget(target(3), kHelper, kOwner); }), c.kind);
        EXPECT_EQ(failure([&] { store.remove(repeated.id); }), c.kind);
        EXPECT_EQ(defaults.value(HostWakeTargetStore::key), c.stored);
    }
}

}  // namespace
}  // namespace morlane
