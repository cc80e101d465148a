/*
 * Tests the way from raw machine readings to the vitals record: the load policy, the monitor, the
 * text parsers and the Linux sources. The monitor tests share one fake source object with the
 * monitor, change its fields between calls and pass in the time themselves, so they never wait. A
 * monitor yields records only between start and stop, and its processor verdict needs several
 * samples. The Linux tests write small file trees under a temporary root and read them back
 * through LinuxVitalsSources.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Scripted readings; each tick read takes the next entry.
class FakeSources final : public MacVitalsSources {
public:
    // Calls are counted, so a test can tell that a second stop() on the monitor did not get
    // through to the sources.
    void start() override { ++starts; }
    void stop() override { ++stops; }
    std::int64_t powerGeneration() const override { return generation; }
    MacMemoryPressure memoryPressure() override { return pressure; }
    std::optional<CPUTicks> cpuTicks() override { return ticks; }
    double ownCPUSeconds() override { return own; }
    long activeProcessors() override { return processors; }
    std::optional<MacPowerReading> readPower() override {
        ++powerReads;
        return power;
    }
    std::optional<std::int64_t> batteryWarning() override { return warning; }
    std::int64_t thermal() override { return thermalState; }
    bool lowPowerMode() override { return lowPower; }

    int starts = 0, stops = 0, powerReads = 0;
    std::int64_t generation = 0;
    MacMemoryPressure pressure = MacMemoryPressure::normal;
    std::optional<CPUTicks> ticks = CPUTicks{};
    double own = 0;
    long processors = 4;
    std::optional<MacPowerReading> power;
    std::optional<std::int64_t> warning;
    std::int64_t thermalState = 0;
    bool lowPower = false;
};

// Ticks advanced so that `busy` of every 1000 ticks are busy.
void advance(CPUTicks& t, std::uint64_t busy) {
    // The total grows by exactly 1000, so busy / 1000 is the busy share. busy must not exceed
    // 1000, or the unsigned subtraction wraps.
    t.user += busy;
    t.idle += 1000 - busy;
}

// The verdict has two limits: a mean of 0.9 enters busy and 0.84 does not, while 0.75 keeps a
// verdict already reached and 0.69 clears it. Between the limits the state before decides, which
// keeps a load near one of them from flipping back and forth.
TEST(MacLoadPolicy, WindowAndHysteresis) {
    struct Case {
        const char* name;
        // Each pair is the duration in seconds, then the busy share; observe() takes them the
        // other way round.
        std::vector<std::pair<double, double>> observations;
        bool startBusy;
        std::vector<bool> busyAfterEach;
    };
    // Two samples of 4 s cover only 8 s, so the first case waits for the third. In the
    // dropped-sample case the last two cover 10 s with a mean of 1.0; had the first one stayed,
    // the mean would be 10 / 20 = 0.5 and the policy not busy.
    const Case cases[] = {
        {"three 4 s samples at 0.9 turn busy only with the third", {{4, 0.9}, {4, 0.9}, {4, 0.9}}, false,
         {false, false, true}},
        {"busy stays at a mean of 0.75", {{10, 0.75}}, true, {true}},
        {"busy clears at a mean of 0.69", {{10, 0.69}}, true, {false}},
        {"0.84 does not enter", {{10, 0.84}}, false, {false}},
        {"oldest sample dropped once the newer cover 10 s", {{10, 0.0}, {5, 1.0}, {5, 1.0}}, false,
         {false, false, true}},
        {"non-finite and non-positive durations ignored", {{0, 1.0}, {-1, 1.0}, {NAN, 1.0}, {10, NAN}}, false,
         {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacLoadPolicy policy;
        policy.processorBusy = c.startBusy;
        for (std::size_t i = 0; i < c.observations.size(); ++i) {
            policy.observe(c.observations[i].second, c.observations[i].first);
            EXPECT_EQ(policy.processorBusy, c.busyAfterEach[i]) << "after observation " << i;
        }
    }
}

TEST(MacVitalsMonitor, ProcessorVerdictSubtractsOwnTimeAndSurvivesWrap) {
    struct Case {
        const char* name;
        CPUTicks start;
        std::uint64_t busyPerThousand;
        double ownPerSecond;  // processor seconds of our own per wall second
        bool busy;
    };
    // This is 2^64 - 501. A counter there that gains 900 ends at 399, and the unsigned difference
    // 399 - nearTop is 900 again, so the delta stays right across the wrap.
    const std::uint64_t nearTop = ~std::uint64_t{0} - 500;
    const Case cases[] = {
        {"90 % busy elsewhere", {}, 900, 0, true},
        {"90 % busy, half of it ours (4 processors: 2 s per s)", {}, 900, 2.0, false},
        {"counters wrapping past 2^64", {nearTop, 0, 0, nearTop, 0, 0, 0, 0}, 900, 0, true},
        {"idle", {}, 100, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = std::make_shared<FakeSources>();
        sources->ticks = c.start;
        MacVitalsMonitor monitor(sources);
        // Takes the baseline at 100. The samples follow at 104, 108 and 112, and only the last has
        // at least 10 s behind it.
        monitor.start(100);
        for (int i = 1; i <= 3; ++i) {
            advance(*sources->ticks, c.busyPerThousand);
            sources->own += 4 * c.ownPerSecond;
            auto v = monitor.current(100 + 4 * i);
            ASSERT_TRUE(v);
            EXPECT_EQ(*v->load, (i == 3 && c.busy) ? "busy" : "ok") << "sample " << i;
            EXPECT_EQ(v->loadCause.has_value(), i == 3 && c.busy);
        }
    }
}

// Critical pressure enters busy, warning only keeps it and normal clears it. The order of the
// steps matters: the same warning gives busy after critical and ok after normal.
TEST(MacVitalsMonitor, MemoryPressureAndLifecycle) {
    auto sources = std::make_shared<FakeSources>();
    MacVitalsMonitor monitor(sources);
    EXPECT_FALSE(monitor.current(1)) << "a stopped monitor yields nothing";
    monitor.start(1);
    struct Step {
        MacMemoryPressure pressure;
        const char* load;
    };
    const Step steps[] = {{MacMemoryPressure::critical, "busy"},
                          {MacMemoryPressure::warning, "busy"},
                          {MacMemoryPressure::normal, "ok"},
                          {MacMemoryPressure::warning, "ok"}};
    // The times run from 1.5 to 3 and the ticks stand still, so memory alone decides the load
    // here.
    double now = 1;
    for (const auto& s : steps) {
        sources->pressure = s.pressure;
        auto v = monitor.current(now += 0.5);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v->load, s.load);
        EXPECT_EQ(v->loadCause, std::string(s.load) == "busy" ? std::optional<std::string>("memory") : std::nullopt);
        EXPECT_EQ(v->thermal, 0);
        EXPECT_EQ(v->lowPowerMode, false);
    }
    monitor.stop();
    EXPECT_EQ(sources->stops, 1);
    EXPECT_FALSE(monitor.current(now + 10));
    monitor.stop();
    EXPECT_EQ(sources->stops, 1);
}

TEST(MacVitalsMonitor, PowerRereadAfterChangeAtMostOncePerSecondAndClamped) {
    auto sources = std::make_shared<FakeSources>();
    // Out of range on purpose: 140 percent becomes 100, and warning 7 and thermal state 9 both
    // become 3, after which validate() accepts the record.
    sources->power = MacPowerReading{"battery", 140, false};
    sources->warning = 7;
    sources->thermalState = 9;
    MacVitalsMonitor monitor(sources);
    monitor.start(10);
    auto v = monitor.current(10.2);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->batteryPercent, 100);
    EXPECT_EQ(v->batteryWarning, 3);
    EXPECT_EQ(v->thermal, 3);
    EXPECT_NO_THROW(v->validate());

    sources->power = MacPowerReading{"ac", 50, true};
    sources->generation = 1;
    EXPECT_EQ(monitor.current(10.9)->power, "battery") << "within 1 s of the last read";
    // The 1 s counts from the read made at the start time 10, not from the call at 10.2, which
    // found the generation unchanged. So 10.9 is too early, 11.0 is just enough, and three calls
    // make two reads.
    EXPECT_EQ(monitor.current(11.0)->power, "ac");
    EXPECT_EQ(sources->powerReads, 2);

    sources->power.reset();
    sources->generation = 2;
    v = monitor.current(12.5);
    // Without a power reading the battery warning goes too, though the source still returns 7.
    EXPECT_FALSE(v->power || v->batteryPercent || v->charging || v->batteryWarning);
}

// Only the line for cpu itself counts; cpu0 is no substitute. The first eight numbers are taken
// and the two after them dropped. A line with too few numbers gives no value rather than zeros,
// which would pass for a real reading.
TEST(VitalsParsers, ProcStatAndPressure) {
    auto t = parseProcStat("cpu  10 20 30 40 50 60 70 80 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (CPUTicks{10, 20, 30, 40, 50, 60, 70, 80}));
    EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4\n"));
    EXPECT_FALSE(parseProcStat("cpu 1 2\n"));
    EXPECT_FALSE(parseProcStat(""));

    struct Case {
        const char* text;
        MacMemoryPressure level;
    };
    // A "some" avg10 of 7.00 gives warning and 6.99 normal, while a "full" avg10 of 9.99 is still
    // short of critical. Text with no usable line counts as normal, so missing pressure data never
    // makes the host look loaded.
    const Case cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MacMemoryPressure::normal},
        {"some avg10=7.00 avg60=0.00 avg300=0.00 total=1\nfull avg10=9.99 avg60=0.00 avg300=0.00 total=1\n",
         MacMemoryPressure::warning},
        {"some avg10=6.99 avg60=0.00 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=1\n",
         MacMemoryPressure::normal},
        {"some avg10=40.00 avg60=0.00 avg300=0.00 total=1\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=1\n",
         MacMemoryPressure::critical},
        {"", MacMemoryPressure::normal},
        {"garbage\n", MacMemoryPressure::normal},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMemoryPressure(c.text), c.level) << c.text;
}

using Attributes = std::map<std::string, std::string>;
using Tree = std::map<std::string, Attributes>;

// A fake /proc and /sys/class/power_supply under one temporary root.
class FakeRoot {
public:
    // The process id keeps parallel runs apart, and the counter keeps instances within one process
    // apart. A tree left behind under the same name is removed first, so old files can't mix with
    // the new case.
    FakeRoot() {
        root_ = std::filesystem::temp_directory_path() /
                ("morlane-vitals-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "proc" / "pressure");
        std::filesystem::create_directories(root_ / "power");
        std::filesystem::create_directories(root_ / "thermal");
    }
    ~FakeRoot() { std::filesystem::remove_all(root_); }
    // The path must be relative: an absolute one would replace root_ in the join and write outside
    // it. The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a reader opens it.
    void write(const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }
    void supplies(const Tree& tree) {
        for (const auto& [name, attributes] : tree)
            for (const auto& [file, value] : attributes) write(std::filesystem::path("power") / name / file, value + "\n");
    }
    LinuxVitalsSources::Roots roots() const {
        return {(root_ / "proc").string(), (root_ / "power").string(), (root_ / "thermal").string()};
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
};

TEST(LinuxVitalsSources, PowerFixtures) {
    const Attributes mainsOn{{"type", "Mains"}, {"online", "1"}};
    const Attributes mainsOff{{"type", "Mains"}, {"online", "0"}};
    struct Case {
        const char* name;
        Tree tree;
        std::optional<MacPowerReading> reading;
    };
    // The percentage is now / full from energy or charge, rounded down and capped, or else the
    // capacity: 59 / 60 is 98.3 percent and gives 98, 70 / 60 gives 100. An online external source
    // makes the reading "ac" whatever the battery says. With no battery of the computer's own,
    // charging stays empty.
    const Case cases[] = {
        {"no supply at all", {}, std::nullopt},
        {"desktop on mains", {{"AC", mainsOn}}, MacPowerReading{"ac", std::nullopt, std::nullopt}},
        {"59 of 60 rounds down to 98, discharging",
         {{"AC", mainsOff},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "59"}, {"energy_full", "60"}}}},
         MacPowerReading{"battery", 98, false}},
        {"charging on mains, charge above full gives 100",
         {{"AC", mainsOn},
          {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "70"}, {"charge_full", "60"}}}},
         MacPowerReading{"ac", 100, true}},
        {"full of 0 leaves the percentage absent",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "5"}, {"energy_full", "0"}}}},
         MacPowerReading{"battery", std::nullopt, false}},
        {"absent battery ignored, the UPS is the source",
         {{"BAT0", {{"type", "Battery"}, {"present", "0"}, {"status", "Discharging"}, {"capacity", "50"}}},
          {"ups0", {{"type", "UPS"}, {"status", "Discharging"}, {"capacity", "80"}}}},
         MacPowerReading{"ups", 80, std::nullopt}},
        {"a USB-C source online is external power, as keep-awake counts it",
         {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "60"}}}},
         MacPowerReading{"ac", 60, true}},
        {"a device battery (a mouse) is not the computer's",
         {{"AC", mainsOn}, {"hidpp", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "10"}}}},
         MacPowerReading{"ac", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so supplies from the case before are not found.
        FakeRoot root;
        root.supplies(c.tree);
        LinuxVitalsSources sources(root.roots());
        EXPECT_EQ(sources.readPower(), c.reading);
    }
}

TEST(LinuxVitalsSources, ProcReadsAndMissingFiles) {
    FakeRoot root;
    // The callback says true throughout, yet low-power mode reads true only between start() and
    // stop().
    LinuxVitalsSources sources(root.roots(), [] { return true; });
    EXPECT_FALSE(sources.cpuTicks()) << "no /proc/stat";
    EXPECT_EQ(sources.memoryPressure(), MacMemoryPressure::normal) << "no PSI counts as normal";
    EXPECT_EQ(sources.thermal(), 0);
    EXPECT_FALSE(sources.lowPowerMode());
    sources.start();
    EXPECT_TRUE(sources.lowPowerMode());
    sources.stop();
    EXPECT_FALSE(sources.lowPowerMode());

    root.write("proc/stat", "cpu  1 2 3 4 5 6 7 8 0 0\n");
    // "some" is only 1.00 here, so the critical level comes from "full" at 12.50 alone.
    root.write("proc/pressure/memory", "some avg10=1.00 avg60=0 avg300=0 total=1\nfull avg10=12.50 avg60=0 avg300=0 total=1\n");
    EXPECT_EQ(sources.cpuTicks(), (CPUTicks{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sources.memoryPressure(), MacMemoryPressure::critical);
    // These two values depend on the machine that runs the test, so only lower bounds are checked.
    EXPECT_GE(sources.activeProcessors(), 1);
    EXPECT_GE(sources.ownCPUSeconds(), 0.0);
}

}  // namespace
}  // namespace morlane
