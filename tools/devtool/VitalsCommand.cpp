/*
 * Holds two independent commands. vitals starts a monitor on the system clock and lets a Qt timer
 * ask it for a record each period, optionally with busy threads beside it that load the processor.
 * wake is a one-shot command that lists, removes or registers stored targets, or sends a packet.
 * Its register path takes the identity of this computer from the stored pairing, so it works only
 * after pairing with a phone.
 */
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cmath>
#include <iostream>

#include "Foundation/Clock.hpp"
#include "Foundation/JsonDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Keychain/UserKeychain.hpp"
#include "Platform/Power/PowerProfile.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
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
                {"--samples", "", "also print each processor sample (busy share less this process's) on standard error"},
                {"--own-load", "N", "keep N threads of this process busy (its own load must not count)"},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    double every = 2;
    if (auto text = parsed->value("--every")) {
        char* end = nullptr;
        every = std::strtod(text->c_str(), &end);
        // Each test catches a different input: no digits at all, trailing text such as "2s", the
        // words "inf" and "nan" that strtod accepts, and zero or less.
        if (end == text->c_str() || *end != '\0' || !std::isfinite(every) || every <= 0)
            return line.usageError(err, "--every: not a positive number of seconds");
    }
    long ownLoad = 0;
    if (auto text = parsed->value("--own-load")) {
        char* end = nullptr;
        ownLoad = std::strtol(text->c_str(), &end, 10);
        // A number too large for long is clamped by strtol to the largest long, so the upper bound
        // rejects it as well.
        if (end == text->c_str() || *end != '\0' || ownLoad < 0 || ownLoad > 256)
            return line.usageError(err, "--own-load: not a count of threads (0 to 256)");
    }
    LinuxVitalsSources::Roots roots;
    // value_or falls back to the value already in roots, so the default folders are those of the
    // Roots type.
    roots.proc = parsed->value("--proc-root").value_or(roots.proc);
    roots.powerSupply = parsed->value("--power-root").value_or(roots.powerSupply);
    roots.watchUPower = true;
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The profile is given as a function, so it can be asked for again whenever the sources need
    // it instead of being fixed at the start.
    auto sources = std::make_shared<LinuxVitalsSources>(
        roots, [] { return PowerProfile().activeProfile() == std::optional<std::string>("power-saver"); });
    MacVitalsMonitor monitor(sources);
    auto& clock = Clock::system();
    // Started with the same clock that the timer passes to current(); the monitor must not get
    // times from two different clocks.
    monitor.start(clock.uptimeSeconds());
    const bool samples = parsed->has("--samples");
    // Length and busy share of the sample printed last. It starts with a negative length, which no
    // real sample has, so the first one counts as new.
    std::pair<double, double> lastSample{-1, -1};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // A period for which the monitor has no record prints no line. std::endl flushes, so that
        // a reader on a pipe gets each record at once.
        if (auto record = monitor.current(clock.uptimeSeconds())) out << writeJson(record->toJson()) << std::endl;
        // A sample taken by this call is the policy's last (its duration and share are never both repeated).
        const auto& taken = monitor.policy().samples;
        // The last sample can stay the same over several ticks, so it is printed only when it
        // differs from the one before.
        if (samples && !taken.empty() && taken.back() != lastSample) {
            lastSample = taken.back();
            err << writeJson(Json{{"sample", lastSample.second}, {"over", lastSample.first}}) << std::endl;
        }
        // Once the output stream has failed, there is no reader left to serve, and the loop ends
        // with success.
        if (!out) QCoreApplication::exit(exitSuccess);
    });
    // Rounded to whole milliseconds, and at least 1: the default 2 gives 2000, while 0.0001 rounds
    // to 0 and is raised to 1. A zero interval would make the timer fire continuously.
    timer.start(static_cast<int>(std::max(1.0, std::round(every * 1000))));
    // Declared before the threads that read it. Relaxed loads are enough, because the flag only
    // says when to stop and guards no other data.
    std::atomic<bool> spinning{true};
    std::vector<std::thread> spinners;
    for (long i = 0; i < ownLoad; ++i)
        spinners.emplace_back([&spinning] {
            // volatile makes each increment a real memory access, so the compiler cannot drop the
            // work.
            volatile std::uint64_t n = 0;
            while (spinning.load(std::memory_order_relaxed)) n = n + 1;
        });
    const int result = QCoreApplication::exec();
    // Cleared before joining, or join would wait forever. The joins are needed too: destroying a
    // std::thread that is still joinable terminates the program.
    spinning = false;
    for (auto& spinner : spinners) spinner.join();
    return result;
}

// list and remove need only the target store and return early. send and register share the checks
// of --interface and --mac, then part: register stores a target, send falls through to the end.
int wake(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool wake",
        .summary = "Registered wake targets and one wake packet.",
        .options =
            {
                {"--interface", "IF", "send, register: the local interface (letters and digits)"},
                {"--mac", "MAC", "send, register: the hardware address, six pairs separated by \":\""},
                {"--target-host", "ID", "register: the other computer's host ID (64 hexadecimal digits)"},
            },
        .operands = "send|register|list|remove [ID]",
        .minOperands = 1,
        .maxOperands = 2,
        .details = "send: one wake packet as the interface's directed broadcast; prints sent or unsupported.\n"
                   "register: stores a target under this computer's pairing with the owner's phone (its host\n"
                   "and owner IDs); prints the new target's id. Only a computer paired with a phone registers.\n"
                   "list: the targets stored in the user defaults, one JSON line each.\n"
                   "remove ID: removes the target with that id.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const auto& words = parsed->operands();
    const std::string& verb = words.front();
    if (verb == "list" || verb == "remove") {
        // list must have exactly one word and remove must have two. For "list x" the sides are
        // true and false, so they differ and it is a usage error; for "remove x" both are false
        // and it passes.
        if ((verb == "list") != (words.size() == 1)) return line.usageError(err, verb + ": wrong number of operands");
        JsonDefaults defaults(JsonDefaults::standardFile());
        HostWakeTargetStore store(defaults);
        try {
            if (verb == "list") {
                for (const auto& target : store.read()) out << writeJson(target.toJson()) << "\n";
            } else {
                // words[1] exists here, because the count check above has let remove through only
                // with two words.
                const auto id = Uuid::parse(words[1]);
                if (!id) return line.usageError(err, "remove: not a UUID");
                store.remove(*id);
            }
        } catch (const WakeConfigurationError& e) {
            // Both verbs go through the stored targets, so the message tells whether one of them
            // is invalid or the storage could not be read.
            return line.failure(err, e.kind == WakeConfigurationError::Kind::invalid ? "a stored target is not valid"
                                                                                     : "the stored targets cannot be read");
        }
        return exitSuccess;
    }
    // maxOperands permits a second word for the sake of remove, so send and register have to
    // reject it here.
    if ((verb != "send" && verb != "register") || words.size() != 1)
        return line.usageError(err, "unknown subcommand " + verb);
    if (!parsed->value("--interface") || !parsed->value("--mac"))
        return line.usageError(err, verb + " needs --interface and --mac");
    WakeHardwareAddress address;
    // Bad syntax and a well-formed address that validate() refuses get the same message.
    try {
        address = WakeHardwareAddress::parse(*parsed->value("--mac"));
        address.validate();
    } catch (const WakeConfigurationError&) {
        return line.usageError(err, "--mac: not an individual hardware address");
    }
    const auto interfaceName = *parsed->value("--interface");
    if (verb == "register") {
        const auto targetHost = parsed->value("--target-host");
        // The option table cannot demand --target-host, since send does without it.
        if (!targetHost) return line.usageError(err, "register needs --target-host");
        if (!HostWakeTarget::isHostID(*targetHost))
            return line.usageError(err, "--target-host: not 64 lowercase hexadecimal digits");
        // For register a bad interface name is a usage error, before anything is stored. For send
        // the same name leads to "unsupported" at the end.
        if (!HostWakeTarget::isInterfaceName(interfaceName))
            return line.usageError(err, "--interface: only 1 to 32 letters and digits");
        // The helper and owner come from this computer's own pairing, never from the command line.
        std::optional<HostPair> pair;
        try {
            pair = PairStore(std::string(PairStore::hostAccount), UserKeychain::system(UserKeychain::defaultFileFolder()))
                       .read<HostPair>();
        } catch (const std::exception&) {
            return line.failure(err, "the stored pairing cannot be read");
        }
        // The order matters: pair is tested before it is dereferenced. Both IDs must be present as
        // well, because they are dereferenced to build the target.
        if (!pair || !pair->paired || !pair->invitation.durableHostID || !pair->invitation.ownerPairID)
            return line.failure(err, "this computer is not paired with a phone");
        const HostWakeTarget target{Uuid::random(),           *targetHost, *pair->invitation.durableHostID,
                                    *pair->invitation.ownerPairID, address,   interfaceName};
        JsonDefaults defaults(JsonDefaults::standardFile());
        try {
            // The IDs passed for comparison are the target's own, both taken from the pairing, so
            // they match it by construction.
            HostWakeTargetStore(defaults).registerTarget(target, target.helperHostID, target.ownerPairID);
        } catch (const WakeConfigurationError& e) {
            // Unreadable storage is told apart; the remaining kinds share a message that lists the
            // possible causes.
            if (e.kind == WakeConfigurationError::Kind::storageUnavailable)
                return line.failure(err, "the stored targets cannot be read");
            return line.failure(err, "not registered: the target is this computer, or " +
                                         std::to_string(HostWakeTargetStore::maximumTargets) +
                                         " targets are registered, or a stored target is not valid");
        }
        // Printed only after the store has accepted the target, so an id on the output means it
        // was registered.
        out << target.id.uppercaseString() << "\n";
        return exitSuccess;
    }
    std::optional<WakeLANInterface> interface;
    // The name is checked before the system is asked about it. A bad name or an unavailable
    // interface leaves this empty.
    if (HostWakeTarget::isInterfaceName(interfaceName)) interface = WakeLANInterface::current(interfaceName);
    // The && keeps an empty interface from being dereferenced, and no packet is attempted then.
    const bool sent = interface && LANMagicPacketSender::sendDatagram(*interface, address.magicPacket());
    // "sent" means that sendDatagram succeeded. Nothing here waits to see whether the other
    // computer wakes.
    out << (sent ? "sent" : "unsupported") << "\n";
    return sent ? exitSuccess : exitFailure;
}

}  // namespace morlane::devtool
