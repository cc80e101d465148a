#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <iostream>

#include "Foundation/Clock.hpp"
#include "Platform/Power/PowerProfile.hpp"
#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

int vitals(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool vitals",
        .summary = "Prints the clamped vitals record the phone would receive, one JSON line per period, until ended.",
        .options =
            {
                {"--every", "S", "seconds between records, above 0 (default 2)"},
                {"--power-root", "DIR", "the power-supply class folder (default /sys/class/power_supply)"},
                {"--proc-root", "DIR", "the proc file system (default /proc)"},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    double every = 2;
    if (auto text = parsed->value("--every")) {
        char* end = nullptr;
        every = std::strtod(text->c_str(), &end);
        if (end == text->c_str() || *end != '\0' || !std::isfinite(every) || every <= 0)
            return line.usageError(err, "--every: not a positive number of seconds");
    }
    LinuxVitalsSources::Roots roots;
    roots.proc = parsed->value("--proc-root").value_or(roots.proc);
    roots.powerSupply = parsed->value("--power-root").value_or(roots.powerSupply);
    roots.watchUPower = true;
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto sources = std::make_shared<LinuxVitalsSources>(
        roots, [] { return PowerProfile().activeProfile() == std::optional<std::string>("power-saver"); });
    MacVitalsMonitor monitor(sources);
    auto& clock = Clock::system();
    monitor.start(clock.uptimeSeconds());
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (auto record = monitor.current(clock.uptimeSeconds())) out << writeJson(record->toJson()) << std::endl;
        if (!out) QCoreApplication::exit(exitSuccess);
    });
    timer.start(static_cast<int>(std::max(1.0, std::round(every * 1000))));
    return QCoreApplication::exec();
}

int wake(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool wake send",
        .summary = "Sends one wake packet for MAC as a directed broadcast on IF; prints sent or unsupported.",
        .options =
            {
                {"--interface", "IF", "the local interface (letters and digits)", true},
                {"--mac", "MAC", "the hardware address, six pairs separated by \":\"", true},
            },
        .operands = "send",
        .minOperands = 1,
        .maxOperands = 1,
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    if (parsed->operands().front() != "send") return line.usageError(err, "unknown subcommand " + parsed->operands().front());
    WakeHardwareAddress address;
    try {
        address = WakeHardwareAddress::parse(*parsed->value("--mac"));
    } catch (const WakeConfigurationError&) {
        return line.usageError(err, "--mac: not an individual hardware address");
    }
    const auto interfaceName = *parsed->value("--interface");
    std::optional<WakeLANInterface> interface;
    if (HostWakeTarget::isInterfaceName(interfaceName)) interface = WakeLANInterface::current(interfaceName);
    const bool sent = interface && LANMagicPacketSender::sendDatagram(*interface, address.magicPacket());
    out << (sent ? "sent" : "unsupported") << "\n";
    return sent ? exitSuccess : exitFailure;
}

}  // namespace morlane::devtool
