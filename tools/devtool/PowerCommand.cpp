/*
 * Holds keep-awake assertions for a set of on/off inputs and reports each result as a JSON line.
 * The inputs live in one Held value, filled first from --hold and then changed by lines on
 * standard input; both the line reader and the battery callback pass it to apply(). Everything
 * runs on a single Qt event loop, so the shared state needs no lock. The battery callback is set
 * before the watch starts, and one apply() runs before any input is read. End of input releases
 * the assertions and ends the loop.
 */
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>

#include <sstream>
#include <unistd.h>

#include "Platform/Power/KeepAwake.hpp"
#include "RemoteHost/Model/SystemPowerAssertions.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

struct Held {
    bool keepAwake = false, sharing = false, phone = false, away = false;
    // Maps an input word to its flag, so --hold and standard input accept the same words. Returns
    // null for an unknown word; the pointer is valid as long as this Held.
    bool* named(const std::string& word) {
        if (word == "keep-awake") return &keepAwake;
        if (word == "sharing") return &sharing;
        if (word == "phone") return &phone;
        if (word == "away") return &away;
        return nullptr;
    }
};

Json snapshotJson(const HostPowerSnapshot& s) {
    return {{"onACPower", s.onACPower},
            {"batteryPercent", s.batteryPercent ? Json(*s.batteryPercent) : Json(nullptr)},
            {"lowPowerMode", s.lowPowerMode}};
}

}  // namespace

int power(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool power",
        .summary = "Prints the power snapshot and holds the keep-awake assertions for the given inputs.",
        .options =
            {
                {"--power-root", "DIR", "the power-supply class folder (default /sys/class/power_supply)"},
                {"--hold", "LIST", "inputs held at start: keep-awake,sharing,phone,away"},
                {"--wake-display", "", "wake the display once at start"},
            },
        .details = "Then reads lines \"keep-awake|sharing|phone|away on|off\" and \"apply\" until standard input "
                   "closes, and releases everything. Prints each apply result and on-battery change as JSON lines.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const std::string root = parsed->value("--power-root").value_or("/sys/class/power_supply");
    Held held;
    if (const auto list = parsed->value("--hold")) {
        std::istringstream words(*list);
        std::string word;
        // An empty item between commas, as in "sharing,,away", is an unknown input and fails, and
        // it does so before any assertion is created.
        while (std::getline(words, word, ',')) {
            bool* input = held.named(word);
            if (!input) return line.failure(err, "--hold: unknown input " + word);
            *input = true;
        }
    }

    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    tools::EventPrinter printer(out);
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    printer.print("snapshot", snapshotJson(SystemPowerSource(PowerSupplyReader(root)).snapshot()));

    auto assertions = SystemPowerAssertions::create(display, root);
    assertions->onBatteryChange = [&] {
        printer.print("battery", {{"onBattery", assertions->onBattery()}});
        // The inputs have not changed here, but they are applied again so that the result reflects
        // the new power source.
        const bool result = assertions->apply(held.keepAwake, held.sharing, held.phone, held.away);
        printer.print("apply", {{"result", result},
                                {"system", assertions->systemAssertionHeld()},
                                {"display", assertions->displayAssertionHeld()}});
    };
    // Values in a braced list are evaluated left to right, so the watch is started before
    // onBattery() is read.
    printer.print("watch", {{"started", assertions->startBatteryWatch()}, {"onBattery", assertions->onBattery()}});
    const auto apply = [&] {
        const bool result = assertions->apply(held.keepAwake, held.sharing, held.phone, held.away);
        printer.print("apply", {{"result", result},
                                {"system", assertions->systemAssertionHeld()},
                                {"display", assertions->displayAssertionHeld()}});
    };
    apply();

    HostDisplayWake wake(display);
    if (parsed->value("--wake-display")) {
        bool woken = false;
        // The flag is tested before each wait, so a callback that runs inside wake() itself does
        // not leave the loop below waiting.
        wake.wake([&] { woken = true; });
        while (!woken) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        printer.print("woken");
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // A closed input stays readable, so without this the notifier would keep firing.
            input.setEnabled(false);
            assertions->releaseAll();
            // Messages queued before this blocking call leave first.
            QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
            printer.print("released");
            QCoreApplication::exit(0);
            return;
        }
        // A read may end in the middle of a line. After "sharing on\naw" the first line is handled
        // and "aw" stays in pending until the rest arrives.
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
            std::string text = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (text == "apply") {
                apply();
                continue;
            }
            std::istringstream words(text);
            std::string which, state;
            words >> which >> state;
            bool* target = held.named(which);
            // A bad word or state prints an error and leaves the held inputs as they were; the
            // command keeps running.
            if (!target || (state != "on" && state != "off")) {
                printer.print("error", {{"line", text}});
                continue;
            }
            *target = state == "on";
            apply();
        }
    });
    return QCoreApplication::exec();
}

}  // namespace morlane::devtool
