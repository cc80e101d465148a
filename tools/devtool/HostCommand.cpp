// morlane-devtool host: a headless development host. It wires the session coordinator, the
// signalling transports and the keyring on an X display until the host application exists,
// prints what happens as JSON lines and takes the owner's answers ("approve", "decline",
// "stop") as lines on standard input. Test and development infrastructure only.

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Net/QtLocalStreamNetwork.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Session/RemoteCoordinator.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/HostSessionServices.hpp"

namespace morlane::devtool {

namespace {

constexpr std::string_view kHostUsage =
    "usage: morlane-devtool host --relay URL [--lan] [--display :N] [--codec h264|hevc] [--name NAME] [--ca FILE]\n"
    "                            [--files DIR] [--offer FILE] [--loopback]\n"
    "  Runs a headless host: pairs a phone (printing the pairing code and the comparison code),\n"
    "  then serves its sessions: the display's picture, the phone's input and clipboard. Events are\n"
    "  JSON lines on standard output; standard input takes \"approve\", \"decline\" and \"stop\".\n"
    "  The trust is kept in the keyring. --files DIR stores the files the phone sends; --offer FILE\n"
    "  is sent when the phone asks for a file. --loopback lets the media use loopback addresses (tests).\n";

struct HostOptions {
    std::string relay;
    bool lan = false;
    std::optional<std::string> display;
    std::string codec = "h264";
    std::string name = "Morlane host";
    std::optional<std::string> caFile;
    bool loopback = false;
    std::optional<std::filesystem::path> files;
    std::optional<std::filesystem::path> offer;
};

// Reads the options; nothing (after naming the fault on `err`) when they are wrong.
std::optional<HostOptions> parse(std::span<const std::string> arguments, std::ostream& err) {
    HostOptions options;
    bool relay = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--lan" || option == "--loopback") {
            (option == "--lan" ? options.lan : options.loopback) = true;
            continue;
        }
        const bool takesValue =
            option == "--relay" || option == "--display" || option == "--codec" || option == "--name" || option == "--ca" ||
            option == "--files" || option == "--offer";
        if (!takesValue) {
            err << "host: unknown option " << option << "\n" << kHostUsage;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            err << "host: " << option << " needs a value\n" << kHostUsage;
            return std::nullopt;
        }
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
        } else {
            options.caFile = value;
        }
    }
    if (!relay) {
        err << "host: --relay is required\n" << kHostUsage;
        return std::nullopt;
    }
    return options;
}

// The coordinator and what it is built on, on the Qt main thread.
class DevelopmentHost {
public:
    DevelopmentHost(const HostOptions& options, std::optional<QList<QSslCertificate>> trusted, std::ostream& out)
        : options_(options),
          printer_(out),
          keychain_(Keychain::system(Keychain::defaultFileFolder())),
          services_(main_, printer_,
                    HostSessionServices::Options{options.display.value_or(qEnvironmentVariable("DISPLAY").toStdString()),
                                                 options.codec == "hevc", options.loopback, options.files, options.offer}) {
        cloud_ = std::make_shared<SignalingClient>(main_, Clock::system(), SignalingKeepalive::Timing::host(),
                                                   std::move(trusted));
        auto local = std::make_shared<LocalSignalingTransport>(defaults_, main_, Clock::system(),
                                                               QtLocalStreamNetwork::shared());
        RemoteCoordinator::Environment environment{
            main_,
            proofQueue_,
            Clock::system(),
            defaults_,
            std::make_shared<PairStore>(std::string(PairStore::hostAccount), keychain_),
            std::make_shared<HostIdentityStore>(
                std::make_shared<PairStore>(std::string(PairStore::hostIdentityAccount), keychain_)),
            cloud_,
            local,
            std::make_shared<SystemRenewalScheduler>(main_, Clock::system()),
            services_.mediaEngine(),
            linkProofBuilder(main_)};
        coordinator_ = std::make_unique<RemoteCoordinator>(environment);
        // Observers run before the new value is stored: read it on the next turn.
        coordinator_->observe([this](RemoteCoordinator::Published which) {
            main_.post([this, which] { published(which); });
        });
        coordinator_->onAuthenticated = [this] {
            printer_.print("session", {{"state", "authenticated"}, {"route", routeWord()}});
            services_.begin();
        };
        coordinator_->onEnded = [this] {
            services_.end();
            printer_.print("session", {{"state", "ended"}});
        };
        coordinator_->onControl = [this](const Bytes& bytes) {
            try {
                services_.control(RemoteAction::fromJson(parseJson(toString(bytes))));
            } catch (const std::exception& error) {
                printer_.print("control", {{"refused", error.what()}});
            }
        };
        coordinator_->fileReceive = [this](const Bytes& bytes) { services_.fileBytes(bytes); };
        coordinator_->fileWake = [this] { services_.fileWake(); };
        services_.sendControl = [this](const RemoteAction& action) { return coordinator_->sendControl(action); };
        services_.route = [this] { return routeWord(); };
    }

    ~DevelopmentHost() {
        services_.end();
        coordinator_->stop();
    }

    // Restores a stored pairing, or makes a new one and shows its code; then registers.
    void start() {
        printer_.print("keyring", {{"backend", keychain_->backendName()}});
        coordinator_->restore();
        coordinator_->setLocalOnly(options_.lan);
        const auto& pair = coordinator_->hostPair();
        if (pair && pair->paired) {
            printer_.print("paired", {{"phone", pair->phoneName.value_or("")}, {"restored", true}});
            paired_ = true;
        } else {
            const PairInvitation shown = coordinator_->createPair(options_.relay, options_.name);
            const std::string code = shown.pairingCode();
            printer_.print("pairing", {{"code", code}, {"qr", code}, {"expires", shown.expires}});
        }
        coordinator_->start(true);
    }

    // One line of the owner's answers.
    void command(const std::string& line) {
        if (line == "approve") {
            coordinator_->approve();
        } else if (line == "decline") {
            coordinator_->decline();
        } else if (line == "stop") {
            coordinator_->stop();
            QCoreApplication::exit(0);
        } else if (!line.empty()) {
            printer_.print("error", {{"unknown", line}});
        }
    }

private:
    // "lan" for a session over the proven local route, else "relay".
    std::string routeWord() const { return coordinator_->routeIsLocal() ? "lan" : "relay"; }

    void published(RemoteCoordinator::Published which) {
        RemoteCoordinator& c = *coordinator_;
        switch (which) {
        case RemoteCoordinator::Published::status:
            if (c.status() != lastStatus_) {
                lastStatus_ = c.status();
                printer_.print("status", {{"status", lastStatus_}});
            }
            break;
        case RemoteCoordinator::Published::awaitingApproval:
        case RemoteCoordinator::Published::pairingComparisonCode:
            if (c.awaitingApproval() && c.pairingComparisonCode() && shownComparison_ != c.pairingComparisonCode()) {
                shownComparison_ = c.pairingComparisonCode();
                printer_.print("comparison", {{"code", *shownComparison_},
                                              {"phone", c.pendingPairingPhoneName().value_or("")}});
            }
            break;
        case RemoteCoordinator::Published::hostRegistered:
            if (c.hostRegistered()) printer_.print("registered", {{"route", c.localOnly() ? "lan" : "relay"}});
            break;
        case RemoteCoordinator::Published::reconnecting:
            if (c.reconnecting()) printer_.print("reconnecting", {{"retry", c.retryCount()}});
            break;
        case RemoteCoordinator::Published::connected:
            printer_.print("session", {{"state", c.connected() ? "connected" : "disconnected"}});
            break;
        default:
            break;
        }
        const auto& pair = c.hostPair();
        if (!paired_ && pair && pair->paired) {
            paired_ = true;
            printer_.print("paired", {{"phone", pair->phoneName.value_or("")}, {"restored", false}});
        }
    }

    HostOptions options_;
    tools::EventPrinter printer_;
    QtMainExecutor main_;
    SerialQueue proofQueue_{"morlane.local-proof"};
    MemoryDefaults defaults_;
    std::shared_ptr<Keychain> keychain_;
    std::shared_ptr<SignalingClient> cloud_;
    HostSessionServices services_;
    std::unique_ptr<RemoteCoordinator> coordinator_;
    std::string lastStatus_;
    std::optional<std::string> shownComparison_;
    bool paired_ = false;
};

}  // namespace

int host(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            out << kHostUsage;
            return 0;
        }
    }
    const auto options = parse(arguments, err);
    if (!options) return 2;
    if (options->display) qputenv("DISPLAY", QByteArray::fromStdString(*options->display));

    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::optional<QList<QSslCertificate>> trusted;
    if (options->caFile) {
        QFile file(QString::fromStdString(*options->caFile));
        const auto certificates =
            file.open(QIODevice::ReadOnly) ? QSslCertificate::fromData(file.readAll(), QSsl::Pem) : QList<QSslCertificate>{};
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
        DevelopmentHost developmentHost(*options, trusted, out);
        // The owner's answers, one a line; the end of input stops the host.
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        std::string pending;
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[512];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input.setEnabled(false);
                developmentHost.command("stop");
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                developmentHost.command(line);
            }
        });
        developmentHost.start();
        return QCoreApplication::exec();
    } catch (const RemoteError& error) {
        err << "host: " << error.errorDescription() << "\n";
        return 1;
    }
}

}  // namespace morlane::devtool
