// morlane-devtool agent-bridge: the coding-agent bridge alone. Prints {"event":"listening",
// "port":P} once it listens, then {"event":"agentAlert","agentAlert":FRAME,"sessionHash":H} for
// each alert, and answers every alert with the chosen disposition. Runs until standard input
// closes.

#include <QCoreApplication>
#include <QMetaObject>

#include <iostream>
#include <mutex>
#include <thread>

#include "RemoteHost/AgentBridge/AgentAlertBridge.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

// Parses the options, starts the bridge and then sits in a Qt event loop until the reader thread
// sees the end of the input. Returns exitUsage for an unknown disposition and exitFailure when the
// bridge cannot start.
int agentBridge(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool agent-bridge",
        .summary = "run the coding-agent bridge alone; print each alert as a JSON line",
        .options = {{"--folder", "DIR", "the alerts folder (created 0700; holds agent-bridge.json)", true},
                    {"--answer", "WORD", "the disposition every alert gets (default forwarded)"}},
        .details = "Prints {\"event\":\"listening\",\"port\":P}, then one line per alert. Stops when standard "
                   "input closes.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const auto answer = fromRaw<AgentAlertDisposition>(parsed->value("--answer").value_or("forwarded"));
    if (!answer) {
        err << "morlane-devtool agent-bridge: --answer is not a disposition\n";
        return exitUsage;
    }

    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Keeps the JSON lines whole when the alert handler and this function write at the same time.
    // Declared before the bridge, whose handler uses it, so that it outlives the bridge.
    std::mutex outMutex;
    AgentAlertBridge bridge(*parsed->value("--folder"), 3, [&, answer](AgentAlert alert, AgentAlertBridge::Reply reply) {
        {
            std::lock_guard lock(outMutex);
            Json j;
            j["event"] = "agentAlert";
            j["agentAlert"] = alert.frame().toJson();
            j["sessionHash"] = alert.sessionHash;
            out << j.dump() << std::endl;
        }
        // Replies after the lock is released, so that the reply does not hold up other output.
        reply(*answer);
    });
    try {
        const auto port = bridge.start();
        std::lock_guard lock(outMutex);
        out << R"({"event":"listening","port":)" << port << "}" << std::endl;
    } catch (const std::exception& e) {
        err << "morlane-devtool agent-bridge: could not start: " << e.what() << "\n";
        return exitFailure;
    }
    // getline blocks, so it gets its own thread while this one runs the event loop. The lines
    // themselves are ignored.
    std::thread reader([&] {
        std::string ignored;
        while (std::getline(in, ignored)) {
        }
        // Queued, so that quit runs in the application's thread. If the input ends before exec()
        // starts, the call waits in the queue and still ends the loop; a direct quit at that
        // moment would have no effect.
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    // The reader uses app and in, so it must finish before this function returns.
    reader.join();
    bridge.stop();
    return exitSuccess;
}

}  // namespace morlane::devtool
