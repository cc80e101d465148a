/*
 * Turns Linux power, processor, memory and thermal readings into the vitals record for a running
 * capture. Free functions parse kernel text and supply lists, LinuxVitalsSources fetches raw
 * readings, and MacVitalsMonitor keeps earlier ones to work out differences. start() must come
 * before current(), because it takes the baseline for the first processor sample. After that,
 * current() samples the processor when due, updates the memory flag, re-reads power if its
 * generation moved, and builds the record from cached and fresh values.
 */
#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "Platform/Power/ThermalZones.hpp"
#include "RemoteHost/Vitals/UPowerVitalsWatch.hpp"

namespace morlane {
namespace {

// Streams to the end because files under /proc report a size of zero. An empty file gives an empty
// string, which differs from the absent result for one that can't be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value after "avg10=" on the line that starts with `kind`; absent when missing.
std::optional<double> avg10(std::string_view text, std::string_view kind) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The space after `kind` makes it match a whole word, not a prefix of a longer one.
        if (line.substr(0, kind.size()) == kind && line.size() > kind.size() && line[kind.size()] == ' ') {
            auto key = line.find("avg10=");
            if (key == std::string_view::npos) return std::nullopt;
            // In "some avg10=7.25 avg60=0" the key is at 5 and the next space at 15, so 15 - 5 - 6
            // = 4 characters, "7.25", are copied. Without a later space the length is huge and
            // substr stops at the line's end. The copy gives strtod its terminating null.
            std::string number(line.substr(key + 6, line.find(' ', key) - key - 6));
            char* stop = nullptr;
            double value = std::strtod(number.c_str(), &stop);
            // strtod leaves `stop` at the start when it finds no number, and it accepts "nan" and
            // "inf", hence both tests.
            if (stop == number.c_str() || !std::isfinite(value)) return std::nullopt;
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> floorPercent(std::optional<std::int64_t> now, std::optional<std::int64_t> full) {
    // A zero `full` would divide by zero, and a negative count would make a negative percentage.
    if (!now || !full || *full <= 0 || *now < 0) return std::nullopt;
    // 128-bit to keep large energy counts (µWh) from overflowing.
    __extension__ using Wide = __int128;
    // Both values are non-negative here, so the division rounds down: 45,678 of 50,000 gives 91. A
    // count above `full` is capped at 100 below.
    auto percent = static_cast<std::int64_t>(static_cast<Wide>(*now) * 100 / *full);
    return std::min<std::int64_t>(percent, 100);
}

// Falls from energy to charge to the reported capacity, moving on whenever a pair is incomplete or
// unusable.
std::optional<std::int64_t> supplyPercent(const PowerSupply& s) {
    if (auto p = floorPercent(s.energyNow, s.energyFull)) return p;
    if (auto p = floorPercent(s.chargeNow, s.chargeFull)) return p;
    if (s.capacity) return std::clamp<std::int64_t>(*s.capacity, 0, 100);
    return std::nullopt;
}

}  // namespace

std::optional<CPUTicks> parseProcStat(std::string_view text) {
    auto end = text.find('\n');
    std::istringstream line(std::string(text.substr(0, end)));
    std::string label;
    // Per-processor lines such as "cpu0" fail this comparison, so a text that starts with one is
    // refused.
    if (!(line >> label) || label != "cpu") return std::nullopt;
    CPUTicks t;
    if (!(line >> t.user >> t.nice >> t.system >> t.idle)) return std::nullopt;
    // Older kernels stop after idle; the rest then count as zero.
    std::uint64_t* rest[] = {&t.iowait, &t.irq, &t.softirq, &t.steal};
    for (auto* field : rest)
        if (!(line >> *field)) break;
    return t;
}

MacMemoryPressure parseMemoryPressure(std::string_view text) {
    // Tested first so that a text meeting both thresholds is critical. With full at 4 and some at
    // 12 the result is warning.
    if (auto full = avg10(text, "full"); full && *full >= 10) return MacMemoryPressure::critical;
    if (auto some = avg10(text, "some"); some && *some >= 7) return MacMemoryPressure::warning;
    return MacMemoryPressure::normal;
}

std::optional<MacPowerReading> vitalsPowerReading(const std::vector<PowerSupply>& supplies) {
    const PowerSupply* battery = nullptr;
    const PowerSupply* ups = nullptr;
    bool mainsOnline = false;
    for (const auto& s : supplies) {
        // A USB source (USB-C power delivery) is external power as much as mains, as keep-awake
        // counts it.
        if ((s.type == "Mains" || s.type == "USB") && s.online.value_or(false)) mainsOnline = true;
        // The first match is kept for both kinds. An unknown `online` counts as offline above,
        // while an unknown `present` counts as present for a UPS.
        if (!battery && isInternalBattery(s)) battery = &s;
        if (!ups && s.type == "UPS" && s.present.value_or(true)) ups = &s;
    }
    MacPowerReading reading;
    // External power wins even if the battery reports discharging. A full battery with no external
    // supply online and no UPS leaves `power` absent, yet its charge and a false `charging` are
    // still reported.
    if (mainsOnline)
        reading.power = "ac";
    else if (battery && battery->status == "Discharging")
        reading.power = "battery";
    else if (ups)
        reading.power = "ups";
    const PowerSupply* source = battery ? battery : ups;
    if (source) reading.batteryPercent = supplyPercent(*source);
    if (battery) reading.charging = battery->status == "Charging";
    if (!reading.power && !reading.batteryPercent && !reading.charging) return std::nullopt;
    return reading;
}

void MacLoadPolicy::observe(double processorFraction, double over) {
    // One NaN kept in `samples` would turn the mean into NaN for as long as it stayed there.
    if (!std::isfinite(processorFraction) || !std::isfinite(over) || over <= 0) return;
    samples.emplace_back(over, std::clamp(processorFraction, 0.0, 1.0));
    // Summed again for each trimming step, which drops the oldest sample if the rest still cover
    // 10 s. With 2 s samples the sixth makes 12 s, and 12 - 2 = 10, so five remain.
    auto total = [&] {
        double sum = 0;
        for (const auto& s : samples) sum += s.first;
        return sum;
    };
    while (samples.size() > 1 && total() - samples.front().first >= 10) samples.erase(samples.begin());
    const double duration = total();
    // With too little history the flag keeps its value: four 2 s samples decide nothing, the fifth
    // does.
    if (duration < 9.5) return;
    double weighted = 0;
    // Weighted by duration, so 2 s at 1.0 and 8 s at 0.5 give 0.6, not 0.75.
    for (const auto& [d, f] : samples) weighted += d * f;
    const double mean = weighted / duration;
    // Between 0.7 and 0.85 the flag stays as it was, so a mean hovering near one threshold doesn't
    // make the load flicker.
    if (!processorBusy) {
        if (mean >= 0.85) processorBusy = true;
    } else if (mean < 0.7) {
        processorBusy = false;
    }
}

LinuxVitalsSources::LinuxVitalsSources() : LinuxVitalsSources(Roots{}) {}

LinuxVitalsSources::LinuxVitalsSources(Roots roots, std::function<bool()> lowPowerProbe)
    : roots_(std::move(roots)), lowPowerProbe_(std::move(lowPowerProbe)) {}

// Defined here because destroying the unique_ptr needs the complete UPowerVitalsWatch, which the
// header only declares.
LinuxVitalsSources::~LinuxVitalsSources() = default;

void LinuxVitalsSources::start() {
    if (started_) return;
    started_ = true;
    // Kept until stop(), so a profile change in between isn't noticed by this source.
    lowPower_ = lowPowerProbe_ ? lowPowerProbe_() : false;
    if (roots_.watchUPower) upower_ = std::make_unique<UPowerVitalsWatch>();
}

void LinuxVitalsSources::stop() {
    if (!started_) return;
    started_ = false;
    lowPower_ = false;
    // The watch's count is folded in so that the generation never goes back.
    if (upower_) generation_ += upower_->generation();
    upower_.reset();
}

// With a base of 2 and a watch at 3 this reads 5, and still 5 after stop() has moved the 3 into
// the base.
std::int64_t LinuxVitalsSources::powerGeneration() const {
    return generation_ + (upower_ ? upower_->generation() : 0);
}

std::optional<std::int64_t> LinuxVitalsSources::batteryWarning() {
    return upower_ ? upower_->batteryWarning() : std::nullopt;
}

// Kernels without pressure accounting lack this file, so they read as normal.
MacMemoryPressure LinuxVitalsSources::memoryPressure() {
    auto text = readFile(roots_.proc + "/pressure/memory");
    return text ? parseMemoryPressure(*text) : MacMemoryPressure::normal;
}

std::optional<CPUTicks> LinuxVitalsSources::cpuTicks() {
    auto text = readFile(roots_.proc + "/stat");
    return text ? parseProcStat(*text) : std::nullopt;
}

// User plus system time of all threads in this process, so it can grow faster than real time.
double LinuxVitalsSources::ownCPUSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1'000'000.0; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// sysconf gives -1 on failure, which sampleProcessor() screens out.
long LinuxVitalsSources::activeProcessors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

std::optional<MacPowerReading> LinuxVitalsSources::readPower() {
    return vitalsPowerReading(PowerSupplyReader(roots_.powerSupply).read());
}

std::int64_t LinuxVitalsSources::thermal() {
    return static_cast<std::int64_t>(ThermalZones(roots_.thermal).read());
}

// The sources start first, so the baselines and the power generation come from started sources. A
// repeated call takes new baselines but keeps the samples in `policy_`, which stop() clears.
void MacVitalsMonitor::start(double now) {
    running_ = true;
    sources_->start();
    lastTicks_ = sources_->cpuTicks();
    lastOwn_ = sources_->ownCPUSeconds();
    lastSampleAt_ = now;
    readPower(now);
}

void MacVitalsMonitor::stop() {
    if (!running_) return;
    sources_->stop();
    running_ = false;
    policy_ = {};
    lastTicks_.reset();
    lastOwn_ = 0;
    lastSampleAt_ = 0;
    power_.reset();
    powerReadAt_ = 0;
    powerGenerationRead_ = 0;
}

void MacVitalsMonitor::readPower(double now) {
    // Taken before the read: a change arriving during it leaves the generations unequal, so
    // current() reads again.
    powerGenerationRead_ = sources_->powerGeneration();
    power_ = sources_->readPower();
    powerReadAt_ = now;
}

void MacVitalsMonitor::sampleProcessor(double now) {
    auto ticks = sources_->cpuTicks();
    const double own = sources_->ownCPUSeconds();
    if (lastTicks_ && ticks) {
        const CPUTicks& a = *lastTicks_;
        const CPUTicks& b = *ticks;
        // Unsigned differences stay right across a counter wrap.
        const std::uint64_t busy = (b.user - a.user) + (b.nice - a.nice) + (b.system - a.system) + (b.irq - a.irq) +
                                   (b.softirq - a.softirq) + (b.steal - a.steal);
        // Waiting for I/O counts as idle, since the processor is free to run other work.
        const std::uint64_t idle = (b.idle - a.idle) + (b.iowait - a.iowait);
        const std::uint64_t total = busy + idle;
        const double elapsed = now - lastSampleAt_;
        const double ownDelta = own - lastOwn_;
        const long processors = sources_->activeProcessors();
        // Two reads within the same tick can give a zero total, which would divide by zero.
        if (total != 0 && elapsed > 0 && processors >= 1 && std::isfinite(ownDelta)) {
            // This process's own share is taken out, so the capture's work doesn't count as host
            // load. With 600 of 800 ticks busy and 1.6 s of own time over 2 s on 4 processors,
            // 0.75 - 1.6 / 8 = 0.55.
            double fraction = double(busy) / double(total) - ownDelta / (elapsed * double(processors));
            policy_.observe(std::clamp(fraction, 0.0, 1.0), elapsed);
        }
    }
    // The baselines move even when no sample was made. Absent ticks therefore make the next call
    // skip as well.
    lastTicks_ = ticks;
    lastOwn_ = own;
    lastSampleAt_ = now;
}

std::optional<MacVitals> MacVitalsMonitor::current(double now) {
    if (!running_) return std::nullopt;
    if (now - lastSampleAt_ >= 2) sampleProcessor(now);
    switch (sources_->memoryPressure()) {
    case MacMemoryPressure::normal: policy_.memoryCritical = false; break;
    case MacMemoryPressure::critical: policy_.memoryCritical = true; break;
    // Warning keeps the earlier verdict: it neither raises the flag nor clears it after critical.
    case MacMemoryPressure::warning: break;
    }
    // A change within a second of the last read isn't lost, as the generations stay unequal until
    // a later call reads.
    if (sources_->powerGeneration() != powerGenerationRead_ && now - powerReadAt_ >= 1) readPower(now);
    MacVitals v;
    if (power_) {
        v.power = power_->power;
        v.batteryPercent = power_->batteryPercent;
        v.charging = power_->charging;
    }
    if (v.batteryPercent) v.batteryWarning = sources_->batteryWarning();
    v.thermal = sources_->thermal();
    v.lowPowerMode = sources_->lowPowerMode();
    // Memory is named as the cause when both conditions hold.
    if (policy_.memoryCritical) {
        v.load = "busy";
        v.loadCause = "memory";
    } else if (policy_.processorBusy) {
        v.load = "busy";
        v.loadCause = "processor";
    } else {
        v.load = "ok";
    }
    return v.clamped();
}

}  // namespace morlane
