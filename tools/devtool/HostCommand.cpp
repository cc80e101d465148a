// morlane-devtool host: a development host. It runs the host model on an X display until the
// host application exists, prints what happens as JSON lines and takes the owner's commands as
// lines on standard input. Test and development infrastructure only.

// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include <iostream>
#include <map>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/Heap.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/App/HostAssembly.hpp"
#include "RemoteHost/Model/HostPlatform.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Printed in full by --help and after every fault that parse names. Faults found later in host,
// such as an unusable certificate file or relay address, print one line without it. The command
// words listed here are matched by hand in DevelopmentHost::command and setting.
constexpr std::string_view kHostUsage =
    "usage: morlane-devtool host --relay URL [--lan] [--display :N] [--codec h264|hevc] [--name NAME] [--ca FILE]\n"
    "                            [--files DIR] [--offer FILE] [--loopback] [--defaults FILE]\n"
    "  Runs the host model: pairs a phone (printing the pairing code and the comparison code),\n"
    "  then serves its sessions: the display's picture, the phone's input and clipboard. Events are\n"
    "  JSON lines on standard output; standard input takes one command a line: pair, approve,\n"
    "  decline, copy-code, revoke, stop-sharing, pause SECONDS, resume, local-only on|off,\n"
    "  select-display ID, state, remove-room, cancel-removal, diagnostics, copy-hook-setup,\n"
    "  curtain on|off, refresh-scopes (prints a scopes line), select-scope ID,\n"
    "  control|audio|chime|keep-awake|big-text|agent-alerts|compatibility-encoder|newest-frame-wins|\n"
    "  recovery|open-at-login on|off, consent on|off on|off, quit (also stop; SIGTERM and the end\n"
    "  of input quit too). Agent alerts listen on 127.0.0.1 as $XDG_DATA_HOME/Morlane says.\n"
    "  --defaults FILE keeps the settings in FILE (JSON); without it they last for the run.\n"
    "  --name NAME is the computer's name in the pairing (default: the computer's own name).\n"
    "  The trust is kept in the keyring. --files DIR stores the files the phone sends; --offer FILE\n"
    "  is sent when the phone asks for a file. --loopback lets the media use loopback addresses (tests).\n";

// What the command line asked for. An empty optional means the option was not given, which the
// code below tells apart from an empty value; for example, without `display` the DISPLAY variable
// is used.
struct HostOptions {
    std::string relay;
    bool lan = false;
    std::optional<std::string> display;
    std::string codec = "h264";
    std::optional<std::string> name;  // none: the computer's name
    std::optional<std::string> caFile;
    bool loopback = false;
    std::optional<std::filesystem::path> files;
    std::optional<std::filesystem::path> offer;
    std::optional<std::filesystem::path> defaults;
};

// Reads the options; nothing (after naming the fault on `err`) when they are wrong.
std::optional<HostOptions> parse(std::span<const std::string> arguments, std::ostream& err) {
    HostOptions options;
    // Records that --relay was given, separately from its text. An empty address therefore passes
    // here and is left to the address check in host.
    bool relay = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--lan" || option == "--loopback") {
            (option == "--lan" ? options.lan : options.loopback) = true;
            continue;
        }
        // Known options are sorted out before a value is looked for, so an unknown word at the end
        // of the line is called unknown rather than said to lack a value.
        const bool takesValue =
            option == "--relay" || option == "--display" || option == "--codec" || option == "--name" || option == "--ca" ||
            option == "--files" || option == "--offer" || option == "--defaults";
        if (!takesValue) {
            err << "host: unknown option " << option << "\n" << kHostUsage;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            err << "host: " << option << " needs a value\n" << kHostUsage;
            return std::nullopt;
        }
        // The next word is taken as it stands, even if it looks like an option: `--name --lan`
        // names the computer "--lan". When an option is repeated, the last value wins.
        const std::string& value = arguments[++i];
        if (option == "--relay") {
            options.relay = value;
            relay = true;
        } else if (option == "--display") {
            options.display = value;
        } else if (option == "--codec") {
            if (value != "h264" && value != "hevc") {
                err << "host: --codec takes h264 or hevc\n" << kHostUsage;
                return std::nullopt;
            }
            options.codec = value;
        } else if (option == "--name") {
            options.name = value;
        } else if (option == "--files") {
            options.files = value;
        } else if (option == "--offer") {
            options.offer = value;
        } else if (option == "--defaults") {
            options.defaults = value;
        } else {
            // Only --ca is left at this point. An option added to takesValue without a branch of
            // its own would end up here and overwrite the certificate path.
            options.caFile = value;
        }
    }
    if (!relay) {
        err << "host: --relay is required\n" << kHostUsage;
        return std::nullopt;
    }
    return options;
}

// The media engine with the command's codec.
class CodecMediaEngine final : public SessionMediaEngine {
public:
    CodecMediaEngine(std::shared_ptr<SessionMediaEngine> inner, bool hevc) : inner_(std::move(inner)), hevc_(hevc) {}

    void prepare() override { inner_->prepare(); }

    std::shared_ptr<SessionMedia> create(const SessionMediaConfiguration& configuration) override {
        // The configuration arrives const and belongs to the caller, so a copy is changed. 4:4:4
        // is turned off as well, which leaves plain H.264 or plain HEVC as the outcomes.
        SessionMediaConfiguration chosen = configuration;
        chosen.hevc = hevc_;
        chosen.hevc444 = false;
        return inner_->create(chosen);
    }
    RelayDecision decide(const std::vector<ICEServerConfiguration>& servers, const std::optional<std::string>& policy,
                         bool localForce) const override {
        return inner_->decide(servers, policy, localForce);
    }
    bool hasRelay(const std::vector<ICEServerConfiguration>& servers) const override { return inner_->hasRelay(servers); }

private:
    const std::shared_ptr<SessionMediaEngine> inner_;
    const bool hevc_;
};

constexpr auto kStatisticsInterval = std::chrono::seconds(1);

// One entry of the "displays" line. The `id` is the number that select-display takes, and the
// width and height are in pixels.
Json displayJson(const HostDisplay& display) {
    return {{"id", display.id}, {"name", display.name}, {"x", display.x},       {"y", display.y},
            {"width", display.pixelWidth}, {"height", display.pixelHeight}, {"main", display.main}};
}

// The host model over the development host's services, on the Qt main thread.
class DevelopmentHost {
public:
    DevelopmentHost(const HostOptions& options, std::optional<QList<QSslCertificate>> trusted, std::ostream& out)
        : options_(options),
          printer_(out),
          defaults_(options.defaults ? makeSettingsStore(*options.defaults) : std::make_unique<MemoryDefaults>()) {
        // --lan only ever turns the setting on. A run without it leaves whatever the store already
        // holds.
        if (options.lan) defaults_->set("localNetworkOnly", true);
        // The development host's owner lets the phone steer unless the settings say otherwise.
        if (!defaults_->boolValue("allowControl")) defaults_->set("allowControl", true);
        HostAssembly::Options assembly;
        assembly.display = options.display.value_or(qEnvironmentVariable("DISPLAY").toStdString());
        // The assembly gets plain pointers to both settings stores; this object keeps owning them.
        assembly.defaults = defaults_.get();
        assembly.mediaDefaults = &mediaDefaults_;
        assembly.serviceAddress = options.relay;
        assembly.trusted = std::move(trusted);
        assembly.files = options.files;
        assembly.offer = options.offer;
        assembly.name = options.name;
        assembly.allowLoopback = options.loopback;
        assembly.mediaOverride = [hevc = options.codec == "hevc"](std::shared_ptr<SessionMediaEngine> engine) {
            return std::make_shared<CodecMediaEngine>(std::move(engine), hevc);
        };
        assembly.quitApplication = [this] {
            // Queued, so the stop runs on a later turn of the event loop and not inside the model
            // code that asked for it.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { quit(); }, Qt::QueuedConnection);
        };
        assembly_ = std::make_unique<HostAssembly>(std::move(assembly));
        model_ = assembly_->sharedModel();
        printer_.print("keyring", {{"backend", assembly_->keychain().backendName()}});
        RemoteCoordinator& c = model_->connection();
        model_->onSessionReport = [this](std::string_view kind, const Json& fields) { sessionReport(kind, fields); };
        // Observers run before the new value is stored: read it on the next turn.
        c.observe([this](RemoteCoordinator::Published which) {
            assembly_->main().post([this, which] { published(which); });
        });
        model_->onEvent = [this](const HostEventLog::Entry& entry) {
            printer_.print("event", {{"kind", HostEventLog::rawValue(entry.kind)}, {"message", entry.message}});
        };
        // Entries logged while the assembly was being built came before onEvent was set. They are
        // replayed through it, so the output holds them too.
        for (const auto& entry : model_->events().entries()) model_->onEvent(entry);
        model_->observe([this] { modelChanged(); });
        const auto& pair = c.hostPair();
        // A pairing already in the store is reported here as restored; one made during the run is
        // reported by `published`. Setting `paired_` now keeps the same pairing from being printed
        // twice.
        paired_ = pair && pair->paired;
        if (paired_) printer_.print("paired", {{"phone", pair->phoneName.value_or("")}, {"restored", true}});
        pairWhenReady_ = !paired_;
        // Called once by hand to print the starting state. If a display is ready and nothing is
        // paired, it also starts the first pairing at once.
        modelChanged();
    }

    // Covers the paths that leave without a quit command; after an earlier quit the call does
    // nothing.
    ~DevelopmentHost() { quit(); }

    // One line of the owner's commands.
    void command(const std::string& line) {
        RemoteHostModel& m = *model_;
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "approve") {
            m.approvePhone();
        } else if (verb == "decline") {
            m.declinePhone();
        } else if (verb == "pair") {
            m.requestPairing();
            m.beginPairing();
        } else if (verb == "copy-code") {
            m.copyPairingCode();
        } else if (verb == "revoke") {
            m.revoke();
        } else if (verb == "stop-sharing") {
            m.stopSharing();
        } else if (verb == "pause") {
            m.pauseSharing(std::atof(argument.c_str()));
        } else if (verb == "resume") {
            m.resumeSharing();
        } else if (verb == "local-only" && (argument == "on" || argument == "off")) {
            m.setLocalOnly(argument == "on");
        } else if (verb == "select-display" && !argument.empty()) {
            m.selectDisplay(static_cast<std::uint32_t>(std::strtoul(argument.c_str(), nullptr, 10)));
        } else if (verb == "refresh-scopes") {
            m.refreshCaptureScopes();
        } else if (verb == "select-scope" && !argument.empty()) {
            m.selectCaptureScope(argument);
        } else if (verb == "state") {
            printer_.print("state", toJson(m.viewState()));
        } else if (verb == "remove-room") {
            m.removeServerRoom();
        } else if (verb == "cancel-removal") {
            m.cancelServerRemoval();
        } else if (verb == "diagnostics") {
            m.copyDiagnostics();
            printer_.print("diagnostics", {{"report", m.diagnosticsReport()}});
        } else if (verb == "copy-hook-setup") {
            m.copyAgentHookSetup();
            printer_.print("hookSetup", {{"text", m.agentHookSetup()}});
        } else if (setting(m, verb, argument)) {
        } else if (verb == "quit" || verb == "stop") {
            quit();
        } else if (!line.empty()) {
            printer_.print("error", {{"unknown", line}});
        }
    }

    // One settings line: a setter's word with on or off, or `consent OPEN KEEP`.
    static bool setting(RemoteHostModel& m, const std::string& verb, const std::string& argument) {
        const auto on = [](const std::string& word) -> std::optional<bool> {
            if (word == "on") return true;
            if (word == "off") return false;
            return std::nullopt;
        };
        if (verb == "consent") {
            const auto space = argument.find(' ');
            if (space == std::string::npos) return false;
            const auto open = on(argument.substr(0, space));
            const auto keep = on(argument.substr(space + 1));
            if (!open || !keep) return false;
            m.confirmBackgroundChoices(*open, *keep);
            return true;
        }
        const auto value = on(argument);
        if (!value) return false;
        // A table of member functions that all take one bool. A new on/off setting needs a row
        // here and its word in the usage text, but no branch in `command`.
        static const std::map<std::string, void (RemoteHostModel::*)(bool), std::less<>> setters = {
            {"control", &RemoteHostModel::setControl},
            {"curtain", &RemoteHostModel::setPrivacyCurtain},
            {"audio", &RemoteHostModel::setAllowSystemAudio},
            {"chime", &RemoteHostModel::setChimeOnConnect},
            {"keep-awake", &RemoteHostModel::setKeepAwake},
            {"big-text", &RemoteHostModel::setAllowBigText},
            {"agent-alerts", &RemoteHostModel::setAgentAlerts},
            {"compatibility-encoder", &RemoteHostModel::setCompatibilityVideoEncoder},
            {"newest-frame-wins", &RemoteHostModel::setNewestFrameWins},
            {"recovery", &RemoteHostModel::setAutomaticRecovery},
            {"open-at-login", &RemoteHostModel::setOpenAtLogin},
        };
        const auto found = setters.find(verb);
        if (found == setters.end()) return false;
        (m.*(found->second))(*value);
        return true;
    }

    // Quit: the model's orderly stop, then the end of the event loop.
    void quit() {
        if (quitting_) return;
        quitting_ = true;
        statisticsTimer_.cancel();
        model_->stopForTermination();  // once per process
        QCoreApplication::exit(0);
    }

private:
    // The session's lines; an authenticated session also prints statistics each second.
    void sessionReport(std::string_view kind, Json fields) {
        if (kind == "session" && fields.value("state", "") == "authenticated") {
            fields["route"] = routeWord();
            // The first statistics line comes one second after authentication. `statistics` then
            // sets the timer again itself, so the chain runs until the session ends or the host
            // quits.
            statisticsTimer_ = assembly_->main().postAfter(kStatisticsInterval, [this] { statistics(); });
        }
        if (kind == "session" && fields.value("state", "") == "ended") statisticsTimer_.cancel();
        printer_.print(std::string(kind), fields);
    }

    void statistics() {
        const auto& counters = model_->sessionCounters();
        Json line{{"feedbackAcks", counters.feedbackAcks},
                  {"feedbackRefreshes", counters.feedbackRefreshes},
                  {"inputPosted", counters.inputPosted},
                  {"route", routeWord()}};
        // The frame counts exist only when the session's media is the peer connection kind. With
        // no media, or another kind, the cast gives null and the line simply lacks those two
        // fields.
        if (const auto media = std::dynamic_pointer_cast<PeerSessionMedia>(model_->connection().media())) {
            const auto& peer = media->peer();
            line["pushedFrames"] = peer->counters()->withLock([](StreamCounters::State& s) { return s.pushedFramesTotal; });
            line["encodedFrames"] = peer->counters()->encodedFramesTotal();
        }
        printer_.print("stats", line);
        printFrameTrace(printer_);
        statisticsTimer_ = assembly_->main().postAfter(kStatisticsInterval, [this] { statistics(); });
    }

    // "lan" for a session over the proven local route, else "relay".
    std::string routeWord() const { return model_->connection().routeIsLocal() ? "lan" : "relay"; }

    // The model says that something changed but not what, so each part is compared with what was
    // last printed and only differences are written. On the first call the remembered JSON values
    // are null, so the removal and displays lines always appear once; the detail line appears only
    // if there is a detail.
    void modelChanged() {
        RemoteHostModel& m = *model_;
        if (m.detail() != shownDetail_) {
            shownDetail_ = m.detail();
            // A detail that has been cleared is printed as null, so a reader of the output can
            // tell that it is gone.
            printer_.print("detail", {{"text", shownDetail_ ? Json(*shownDetail_) : Json(nullptr)}});
        }
        Json removal{{"pending", m.serverRemovalPending()},
                     {"busy", m.serverRemovalBusy()},
                     {"message", m.serverRemovalMessage() ? Json(*m.serverRemovalMessage()) : Json(nullptr)}};
        if (removal != shownRemoval_) {
            shownRemoval_ = removal;
            printer_.print("removal", removal);
        }
        Json displays = Json::array();
        for (const auto& display : m.displays()) displays.push_back(displayJson(display));
        Json shown{{"displays", displays}, {"selected", m.selected()}, {"asleep", m.displayAsleep()}};
        if (shown != shownDisplays_) {
            shownDisplays_ = shown;
            printer_.print("displays", shown);
        }
        // Code and expiry are compared together, because a code can expire without its text
        // changing. A code that is removed without having expired prints nothing.
        if (m.pairingCode() != shownCode_ || m.pairingExpired() != shownExpired_) {
            shownCode_ = m.pairingCode();
            shownExpired_ = m.pairingExpired();
            if (!shownCode_.empty() && !shownExpired_) {
                paired_ = false;  // a new code: the next enrolment is reported again
                // The expiry time is dereferenced on the strength of the condition above: a code
                // that is present and not expired has one.
                printer_.print("pairing", {{"code", shownCode_}, {"qr", shownCode_}, {"expires", *m.pairingExpires()}});
            } else if (shownExpired_) {
                printer_.print("pairing", {{"expired", true}});
            }
        }
        // A host without a pairing shows a code as soon as it has a display to share.
        if (pairWhenReady_ && m.canPair()) {
            // Cleared before beginPairing, so that a change notification arriving during that call
            // does not start a second pairing. It is not set again: after the code expires, a new
            // one takes the owner's `pair` command.
            pairWhenReady_ = false;
            m.beginPairing();
        }
    }

    // Runs one turn after the coordinator's notification, so it reads current values, not the
    // value that caused the call. Two quick changes can therefore both show the later value, which
    // is why the status is compared with the last one printed.
    void published(RemoteCoordinator::Published which) {
        RemoteCoordinator& c = model_->connection();
        switch (which) {
        case RemoteCoordinator::Published::status:
            if (c.status() != lastStatus_) {
                lastStatus_ = c.status();
                printer_.print("status", {{"status", lastStatus_}});
            }
            break;
        case RemoteCoordinator::Published::awaitingApproval:
        case RemoteCoordinator::Published::pairingComparisonCode:
            // The approval request and the comparison code are published separately, in either
            // order. The line is printed by whichever notification finds both present, and
            // remembering the code keeps the other from printing it again.
            if (c.awaitingApproval() && c.pairingComparisonCode() && shownComparison_ != c.pairingComparisonCode()) {
                shownComparison_ = c.pairingComparisonCode();
                printer_.print("comparison", {{"code", *shownComparison_},
                                              {"phone", c.pendingPairingPhoneName().value_or("")}});
            }
            break;
        case RemoteCoordinator::Published::hostRegistered:
            // Only the turn to true is printed; losing the registration gives no line here. The
            // same holds for `reconnecting` below.
            if (c.hostRegistered()) printer_.print("registered", {{"route", c.localOnly() ? "lan" : "relay"}});
            break;
        case RemoteCoordinator::Published::reconnecting:
            if (c.reconnecting()) printer_.print("reconnecting", {{"retry", c.retryCount()}});
            break;
        case RemoteCoordinator::Published::connected:
            printer_.print("session", {{"state", c.connected() ? "connected" : "disconnected"}});
            break;
        case RemoteCoordinator::Published::lastSessionFailure:
            if (c.lastSessionFailure()) printer_.print("failure", {{"message", *c.lastSessionFailure()}});
            break;
        default:
            break;
        }
        // Tested after every notification, including those that fall to the default case, because
        // the pairing has no case of its own in the switch.
        const auto& pair = c.hostPair();
        if (!paired_ && pair && pair->paired) {
            paired_ = true;
            printer_.print("paired", {{"phone", pair->phoneName.value_or("")}, {"restored", false}});
        }
    }

    // Members are destroyed from the last to the first, so the order matters: the model and the
    // assembly go before the two settings stores they were given, and before the printer that
    // their callbacks write to.
    HostOptions options_;
    tools::EventPrinter printer_;
    MemoryDefaults mediaDefaults_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<HostAssembly> assembly_;
    std::shared_ptr<RemoteHostModel> model_;
    TimerHandle statisticsTimer_;
    std::string lastStatus_;
    std::optional<std::string> shownComparison_;
    std::optional<std::string> shownDetail_;
    Json shownRemoval_;
    Json shownDisplays_;
    std::string shownCode_;
    bool shownExpired_ = false;
    bool paired_ = false;
    // True only from a start without a pairing until the first code is requested.
    bool pairWhenReady_ = false;
    bool quitting_ = false;
};

}  // namespace

// Prepares the process in a fixed order (display, signal mask, application, certificates, host),
// then runs the event loop. Returns 2 for unusable arguments, 1 when a RemoteError stops the host,
// and otherwise the loop's own status, which is 0 after a quit.
int host(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    // Looked for before parsing, so help is shown even when the other options are wrong or --relay
    // is missing.
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            out << kHostUsage;
            return 0;
        }
    }
    const auto options = parse(arguments, err);
    if (!options) return 2;
    // Has to be set before QApplication is constructed, since that is when Qt connects to the
    // display.
    if (options->display) qputenv("DISPLAY", QByteArray::fromStdString(*options->display));

    // QApplication keeps references to argc and argv, so these locals must outlive it. Qt sees
    // only the program name; the command's own options are not passed on.
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    // SIGTERM quits like the "quit" command: read from a signal descriptor on the main loop.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Blocked before the application and the host start any threads, because new threads inherit
    // the mask. A thread that did not block SIGTERM could take it with the default action, which
    // ends the process without the orderly stop.
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    const int signalDescriptor = signalfd(-1, &terminate, SFD_CLOEXEC | SFD_NONBLOCK);
    const HeapTrimmer heapTrimmer(kHostHeapTrimPeriod);
    QApplication app(argc, argv);
    std::optional<QList<QSslCertificate>> trusted;
    if (options->caFile) {
        QFile file(QString::fromStdString(*options->caFile));
        const auto certificates =
            file.open(QIODevice::ReadOnly) ? QSslCertificate::fromData(file.readAll(), QSsl::Pem) : QList<QSslCertificate>{};
        // A file that cannot be opened and a file without a PEM certificate both give an empty
        // list, so one message covers both. Without --ca `trusted` stays empty, which is different
        // from an empty list.
        if (certificates.isEmpty()) {
            err << "host: --ca: no certificate in " << *options->caFile << "\n";
            return 2;
        }
        trusted = certificates;
    }
    if (!PairInvitation::validServer(options->relay)) {
        err << "host: --relay must be wss://HOST[:PORT]/signal (ws:// only to this machine)\n";
        return 2;
    }

    try {
        // Created after `app` and inside the try block, so it is destroyed while the application
        // still exists, and a RemoteError from its constructor is reported below. The notifiers
        // are declared after it and go first, so their handlers cannot reach a destroyed host.
        DevelopmentHost developmentHost(*options, trusted, out);
        // The owner's answers, one a line; the end of input stops the host.
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        // Holds the part of a line that has not ended yet. If one read gives "pau" and the next
        // "se 5\n", the command runs once, as "pause 5". Text without a final newline when the
        // input closes is never run.
        std::string pending;
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[512];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // At the end of input the descriptor stays readable, so the notifier would go on
                // firing while the host stops.
                input.setEnabled(false);
                developmentHost.quit();
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // One read may bring several commands; they run in order, and each is removed from
            // `pending` before it runs.
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                developmentHost.command(line);
            }
        });
        std::optional<QSocketNotifier> terminated;
        if (signalDescriptor >= 0) {
            terminated.emplace(signalDescriptor, QSocketNotifier::Read);
            QObject::connect(&*terminated, &QSocketNotifier::activated, [&] {
                signalfd_siginfo info;
                // The descriptor does not block, so the loop reads until nothing is left. Anything
                // left unread would make the notifier fire again.
                while (::read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                }
                developmentHost.quit();
            });
        }
        return QCoreApplication::exec();
    } catch (const RemoteError& error) {
        err << "host: " << error.errorDescription() << "\n";
        return 1;
    }
}

}  // namespace morlane::devtool
