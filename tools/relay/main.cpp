// morlane-relay: a development signalling and push service for local runs and tests.
//
//   morlane-relay [--listen ADDRESS:PORT] [--cert FILE --key FILE] [--push-log FILE]
//                 [--event-log FILE] [--ice URL]...
//
// Listens on a loopback address (default 127.0.0.1, port 0 = any free port) and prints one
// line "morlane-relay listening on <ws|wss>://ADDRESS:PORT/signal" once it accepts
// connections. The same port answers POST /v1/rooms/forget and /v1/push/event (https when a
// certificate and key are given). Each accepted push is appended as one JSON line to the push
// log. --event-log appends one JSON line per accepted signalling connection and per host
// connection closed through POST /v1/dev/close-host. --ice adds an ICE server URL to the "ice" and "renewed" messages.

#include <chrono>
#include <cstdio>
#include <iostream>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "tools/relay/RelayHttp.hpp"
#include "tools/relay/RelayServer.hpp"

using morlane::relay::RelayHttp;
using morlane::relay::RelayServer;

namespace {

int usage(const char* problem) {
    if (problem) std::cerr << "morlane-relay: " << problem << "\n";
    std::cerr << "usage: morlane-relay [--listen ADDRESS:PORT] [--cert FILE --key FILE] [--push-log FILE] "
                 "[--event-log FILE] [--ice URL]...\n";
    return 2;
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
    QString certPath;
    QString keyPath;

    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") return usage(nullptr);
        const auto next = value();
        if (!next) return usage("missing value");
        if (arg == "--listen") {
            const qsizetype colon = next->lastIndexOf(':');
            QString host = next->left(colon);
            if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
            bool portOk = false;
            const uint port = next->mid(colon + 1).toUInt(&portOk);
            if (colon < 0 || !portOk || port > 65535 || !options.address.setAddress(host)) {
                return usage("--listen needs ADDRESS:PORT");
            }
            options.port = static_cast<quint16>(port);
        } else if (arg == "--cert") {
            certPath = *next;
        } else if (arg == "--key") {
            keyPath = *next;
        } else if (arg == "--push-log") {
            options.pushLogPath = next->toStdString();
        } else if (arg == "--event-log") {
            options.eventLogPath = next->toStdString();
        } else if (arg == "--ice") {
            options.rooms.iceServers.push_back({{next->toStdString()}, std::nullopt, std::nullopt});
        } else {
            return usage("unknown option");
        }
    }
    if (!options.address.isLoopback()) return usage("the relay listens on loopback addresses only");
    if (certPath.isEmpty() != keyPath.isEmpty()) return usage("--cert and --key go together");
    if (!certPath.isEmpty()) {
        bool ok = false;
        const QSslCertificate certificate(readAll(certPath, ok), QSsl::Pem);
        if (!ok || certificate.isNull()) return usage("cannot read the certificate");
        const QByteArray keyBytes = readAll(keyPath, ok);
        QSslKey key(keyBytes, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
        if (!ok || key.isNull()) return usage("cannot read the key");
        options.certificate = certificate;
        options.key = key;
    }

    if (options.pushLogPath && !RelayHttp::canAppend(*options.pushLogPath)) {
        std::cerr << "morlane-relay: cannot write the push log " << *options.pushLogPath
                  << "; push events are refused with 503 until it can be written\n";
    }
    RelayServer server(std::move(options));
    QString error;
    if (!server.listen(error)) {
        std::cerr << "morlane-relay: " << error.toStdString() << "\n";
        return 1;
    }
    std::printf("morlane-relay listening on %s\n", server.signalUrl().toStdString().c_str());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
