/*
 * Checks the typed reads of a settings store held in memory: which stored types convert to which,
 * how registered values stand in for missing ones, and use from several threads. A read that
 * cannot convert gives nullopt, the same answer as for an absent key.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Foundation/Defaults.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(Defaults, TypedReadsConvertOnlyWhereThePlatformDoes) {
    MemoryDefaults d;
    d.set("flag", true);
    d.set("zero", 0);
    d.set("one", 1);
    d.set("two", 2);
    d.set("ratio", 2.75);
    d.set("negativeRatio", -2.75);
    d.set("huge", 1e30);
    d.set("name", std::string("text"));
    d.set("blob", toBytes("ab"));
    d.set("doc", Json{{"k", 1}});

    EXPECT_EQ(d.boolValue("flag"), true);
    EXPECT_EQ(d.boolValue("zero"), false);
    EXPECT_EQ(d.boolValue("one"), true);
    // Only 0 and 1 read as a bool; other numbers are not taken as true.
    EXPECT_EQ(d.boolValue("two"), std::nullopt);
    EXPECT_EQ(d.boolValue("name"), std::nullopt);

    EXPECT_EQ(d.intValue("two"), 2);
    EXPECT_EQ(d.intValue("ratio"), 2);
    // Fractions are cut towards zero: -2.75 gives -2, where rounding down would give -3.
    EXPECT_EQ(d.intValue("negativeRatio"), -2);
    // 1e30 is beyond 64 bits, so there is no integer to give.
    EXPECT_EQ(d.intValue("huge"), std::nullopt);
    // The conversion goes one way: 1 reads as true, but a stored true does not read as 1.
    EXPECT_EQ(d.intValue("flag"), std::nullopt);
    EXPECT_EQ(d.intValue("name"), std::nullopt);

    EXPECT_EQ(d.doubleValue("ratio"), 2.75);
    EXPECT_EQ(d.doubleValue("two"), 2.0);
    EXPECT_EQ(d.doubleValue("name"), std::nullopt);

    EXPECT_EQ(d.stringValue("name"), "text");
    EXPECT_EQ(d.stringValue("blob"), std::nullopt);
    EXPECT_EQ(d.dataValue("blob"), toBytes("ab"));
    EXPECT_EQ(d.dataValue("name"), std::nullopt);
    EXPECT_EQ(d.jsonValue("doc"), (Json{{"k", 1}}));
    EXPECT_EQ(d.jsonValue("one"), std::nullopt);

    EXPECT_EQ(d.boolValue("absent"), std::nullopt);
    EXPECT_FALSE(d.contains("absent"));
}

TEST(Defaults, RegisteredDefaultsAnswerUntilSomethingIsStored) {
    MemoryDefaults d;
    d.registerDefaults({{"limit", std::int64_t{10}}, {"mode", std::string("auto")}});
    EXPECT_EQ(d.intValue("limit"), 10);
    d.set("limit", 3);
    EXPECT_EQ(d.intValue("limit"), 3);
    d.remove("limit");
    EXPECT_EQ(d.intValue("limit"), 10);
    d.remove("mode");  // removing never touches the registered value
    EXPECT_EQ(d.stringValue("mode"), "auto");
    // Registering a key again replaces its earlier registered value.
    d.registerDefaults({{"mode", std::string("manual")}});
    EXPECT_EQ(d.stringValue("mode"), "manual");
}

TEST(Defaults, MemoryDefaultsIsSafeAcrossThreads) {
    MemoryDefaults d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            // Each thread writes its own key, so it must read back exactly what it just wrote,
            // while the extra read of "k0" contends with the first thread's writes.
            const auto key = "k" + std::to_string(t);
            for (std::int64_t i = 0; i < 2000; ++i) {
                d.set(key, i);
                ASSERT_EQ(d.intValue(key), i);
                (void)d.intValue("k0");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(d.intValue("k3"), 1999);
}

}  // namespace
