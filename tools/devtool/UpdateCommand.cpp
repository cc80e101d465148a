/*
 * Runs one update check through HostUpdateController and reports it as JSON events. The options
 * are filled from the command line and the information file, then moved into the controller, which
 * decides whether a check may start. If it may, the handlers are installed first and the check is
 * started from the event loop, so that its outcome arrives while exec() runs. --exit makes the run
 * windowless and ends it after the outcome.
 */
#include <QApplication>
#include <QFile>
#include <QTimer>

#include <istream>
#include <vector>

#include "RemoteHost/App/HostUpdate.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

int update(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool update check",
        .summary = "Runs the application's \"Check for Updates…\" against a bundle information file (JSON).",
        .options = {{"--info", "FILE", "the bundle information (Info.json) with updateFeedURL and updatePublicKey", true},
                    {"--feed-address", "URL", "the feed address fixed for the application; default: the build's"},
                    {"--version", "V", "the version that runs; default: the file's \"version\""},
                    {"--ca", "FILE", "certificate authorities (PEM) trusted besides the system's"},
                    {"--exit", "", "quit once the check has ended instead of showing its outcome"}},
        .details = "Prints {\"event\":\"update\",\"canCheck\":...}; when a check may start, starts one as the\n"
                   "command's item would and prints {\"event\":\"outcome\",\"kind\":\"offer\"|\"upToDate\"|\"failed\",\n"
                   "\"version\",\"message\"}. Without --exit the offer window or the message stays open until it\n"
                   "is closed. The status is 1 when no check could start.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;

    std::string app = "morlane-devtool";
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    // Must precede the QApplication, which picks its platform plugin while it is built. Offscreen
    // lets the check run without a display.
    if (parsed->has("--exit")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv.data());
    QApplication::setApplicationName(QStringLiteral("morlane-devtool"));

    HostUpdateController::Options options;
    options.infoFile = *parsed->value("--info");
    options.fixedFeed = parsed->value("--feed-address").value_or(std::string(hostUpdateFeedAddress()));
    // The counterpart of --exit: the controller presents the outcome only if the command stays
    // open for it.
    options.present = !parsed->has("--exit");
    // An explicit --version wins over the file. For example, with --version 2.0 and a file that
    // says 1.5, currentVersion is 2.0 and the file is not read here.
    if (const auto version = parsed->value("--version")) {
        options.currentVersion = *version;
    } else {
        QFile info(QString::fromStdString(options.infoFile.string()));
        if (info.open(QIODevice::ReadOnly)) {
            // A file that cannot be opened or parsed, or whose "version" is not a string, leaves
            // currentVersion at its default; no message is printed at this point.
            try {
                const Json j = parseJson(info.readAll().toStdString());
                if (j.is_object() && j.contains("version") && j["version"].is_string()) options.currentVersion = j["version"];
            } catch (const std::exception&) {
            }
        }
    }
    if (const auto ca = parsed->value("--ca")) {
        QFile file(QString::fromStdString(*ca));
        // Unlike the version lookup above, an unreadable certificate file ends the command, since
        // the user asked for it by name.
        if (!file.open(QIODevice::ReadOnly)) return line.failure(err, "--ca: cannot read " + *ca);
        options.trusted = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    }
    HostUpdateController controller(std::move(options));
    tools::EventPrinter printer(out);
    printer.print("update", {{"canCheck", controller.canCheck()}});
    // The "update" line is already printed, so the reader learns of canCheck: false before the
    // command ends with status 1.
    if (!controller.canCheck()) return exitFailure;
    controller.onOutcome = [&](const HostUpdateController::Outcome& outcome) {
        // Any kind other than offer and upToDate is printed as "failed".
        const char* kind = outcome.kind == HostUpdateController::Outcome::Kind::offer      ? "offer"
                           : outcome.kind == HostUpdateController::Outcome::Kind::upToDate ? "upToDate"
                                                                                          : "failed";
        printer.print("outcome", {{"kind", kind},
                                  {"version", outcome.release ? Json(outcome.release->version) : Json(nullptr)},
                                  {"message", outcome.message}});
        // Queued so that the controller's call to this handler can return before the event loop
        // ends.
        if (parsed->has("--exit")) QTimer::singleShot(0, &application, [] { QApplication::quit(); });
    };
    // Same event name as the first line, so a reader handles the initial value and later changes
    // alike.
    controller.onCanCheckChanged = [&printer](bool can) { printer.print("update", {{"canCheck", can}}); };
    // Runs once the event loop is up, after both handlers are set. Naming the controller as
    // context drops the call if the controller is gone.
    QTimer::singleShot(0, &controller, [&controller] { controller.checkForUpdates(); });
    return QApplication::exec();
}

}  // namespace morlane::devtool
