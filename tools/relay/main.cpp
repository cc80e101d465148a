// morlane-relay: a development signalling and push service for local runs and tests.
//
//   morlane-relay [--listen ADDRESS:PORT] [--cert FILE --key FILE] [--push-log FILE]
//                 [--event-log FILE] [--ice URL]... [--ice-username NAME --ice-credential SECRET]
//                 [--ice-policy all|relay] [--guest-page FOLDER]
//
// Listens on a loopback address (default 127.0.0.1, port 0 = any free port) and prints one
// line "morlane-relay listening on <ws|wss>://ADDRESS:PORT/signal" once it accepts
// connections. The same port answers POST /v1/rooms/forget and /v1/push/event (https when a
// certificate and key are given). Each accepted push is appended as one JSON line to the push
// log. --ice adds an ICE server URL to the "ice" and "renewed" messages, each with the TURN
// credentials given; --ice-policy relay tells both sides to use relayed candidates only (tests
// of relayed sessions against a TURN server of their own). GET /guest serves the
// guest page that invite links open (from --guest-page, by default the bundled one).

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>

#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/relay/RelayHttp.hpp"
#include "tools/relay/RelayServer.hpp"

using morlane::relay::RelayHttp;
using morlane::relay::RelayServer;

namespace {

const morlane::devtool::CommandLine& commandLine() {
    static const morlane::devtool::CommandLine line({
        .command = "morlane-relay",
        .summary = "A development signalling and push service for local runs and tests. Prints\n"
                   "  \"morlane-relay listening on <ws|wss>://ADDRESS:PORT/signal\" once it accepts connections.",
        .options =
            {
                {"--listen", "ADDRESS:PORT",
                 "a loopback address and a port 0 to 65535 (default 127.0.0.1:0, 0 = any free port)"},
                {"--cert", "FILE", "PEM certificate: serve wss:// and https:// (needs --key)"},
                {"--key", "FILE", "PEM private key (EC or RSA) of the certificate"},
                {"--push-log", "FILE", "append each accepted push as one JSON line"},
                {"--event-log", "FILE", "append host accepts and closes with their monotonic times (tests)"},
                {"--ice", "URL", "an ICE server URL for the \"ice\" and \"renewed\" messages; repeatable", false, true},
                {"--ice-username", "NAME", "the TURN user name given with every --ice server (needs --ice-credential)"},
                {"--ice-credential", "SECRET", "the TURN password given with every --ice server"},
                {"--ice-policy", "all|relay", "the relay policy of the \"ice\" messages (default all; relay: relayed "
                                              "candidates only)"},
                {"--guest-page", "FOLDER", "the guest page served at /guest (index.html, guest.js, guest.css; "
                                           "default: the bundled page)"},
            },
    });
    return line;
}

QByteArray readAll(const QString& path, bool& ok) {
    QFile file(path);
    ok = file.open(QIODevice::ReadOnly);
    return ok ? file.readAll() : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    RelayServer::Options options;
    options.rooms.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };

    const morlane::devtool::CommandLine& line = commandLine();
    const std::vector<std::string> words(argv + 1, argv + argc);
    int status = morlane::devtool::exitSuccess;
    const auto parsed = line.parse(words, std::cout, std::cerr, status);
    if (!parsed) return status;
    if (const auto listen = parsed->value("--listen")) {
        const QString text = QString::fromStdString(*listen);
        const qsizetype colon = text.lastIndexOf(':');
        QString host = text.left(colon);
        if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
        bool portOk = false;
        const uint port = text.mid(colon + 1).toUInt(&portOk);
        if (colon < 0 || !portOk || port > 65535 || !options.address.setAddress(host)) {
            return line.usageError(std::cerr, "bad value for --listen: " + *listen + " (ADDRESS:PORT)");
        }
        options.port = static_cast<quint16>(port);
    }
    const QString certPath = QString::fromStdString(parsed->value("--cert").value_or(""));
    const QString keyPath = QString::fromStdString(parsed->value("--key").value_or(""));
    if (const auto log = parsed->value("--push-log")) options.pushLogPath = *log;
    if (const auto log = parsed->value("--event-log")) options.eventLogPath = *log;
    const auto iceUser = parsed->value("--ice-username");
    const auto iceSecret = parsed->value("--ice-credential");
    if (iceUser.has_value() != iceSecret.has_value()) {
        return line.usageError(std::cerr, "--ice-username and --ice-credential go together");
    }
    for (const std::string& url : parsed->values("--ice")) options.rooms.iceServers.push_back({{url}, iceUser, iceSecret});
    if (const auto policy = parsed->value("--ice-policy")) {
        if (*policy != "all" && *policy != "relay") return line.usageError(std::cerr, "--ice-policy is all or relay");
        if (*policy == "relay" && options.rooms.iceServers.empty()) {
            return line.usageError(std::cerr, "--ice-policy relay needs a TURN server (--ice turn:...)");
        }
        options.rooms.icePolicy = *policy;
    }
    if (!options.address.isLoopback()) return line.usageError(std::cerr, "the relay listens on loopback addresses only");
    if (certPath.isEmpty() != keyPath.isEmpty()) return line.usageError(std::cerr, "--cert and --key go together");
    if (!certPath.isEmpty()) {
        bool ok = false;
        const QSslCertificate certificate(readAll(certPath, ok), QSsl::Pem);
        if (!ok || certificate.isNull()) return line.failure(std::cerr, "cannot read the certificate " + certPath.toStdString());
        const QByteArray keyBytes = readAll(keyPath, ok);
        QSslKey key(keyBytes, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
        if (!ok || key.isNull()) return line.failure(std::cerr, "cannot read the key " + keyPath.toStdString());
        options.certificate = certificate;
        options.key = key;
    }

    const auto guestFolder = parsed->value("--guest-page");
    options.guestPage = morlane::relay::RelayGuestPage::load(guestFolder.value_or(MORLANE_GUEST_PAGE));
    if (!options.guestPage) {
        if (guestFolder) return line.failure(std::cerr, "cannot read the guest page in " + *guestFolder);
        std::cerr << "morlane-relay: the bundled guest page is missing; /guest is not served\n";
    }
    if (options.pushLogPath && !RelayHttp::canAppend(*options.pushLogPath)) {
        std::cerr << "morlane-relay: cannot write the push log " << *options.pushLogPath
                  << "; push events are refused with 503 until it can be written\n";
    }
    RelayServer server(std::move(options));
    QString error;
    if (!server.listen(error)) return line.failure(std::cerr, error.toStdString());
    std::printf("morlane-relay listening on %s\n", server.signalUrl().toStdString().c_str());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
