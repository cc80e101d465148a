// `morlane-devtool guest panel`: the guest viewing panel on screen, driven by a real guest
// controller, until the Settings window embeds it. Relay frames the controller sends go to
// standard output as JSON lines ({"send": frame}); relay frames for it are read from standard
// input, one JSON line each. The owner context is made up for the run (its relay room may be
// given); "Copy link" puts the link on the X clipboard, marked secret. A script can press the
// panel's buttons with input lines {"panel": "create"|"copy"|"approve"|"end", "id": GUEST} and
// reads the panel's rows after every change as {"rows": [...], "message": TEXT}.
//
//   morlane-devtool guest panel [--origin ORIGIN] [--room ROOM]

// The media library's headers come before Qt's, whose keywords they would otherwise meet.
#include "RemoteHost/Guest/GuestMediaPeer.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <iostream>
#include <istream>
#include <ostream>
#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Pasteboard/X11Clipboard.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/Guest/GuestLinkClipboard.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"
#include "RemoteHost/Views/HostGuestPanel.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {
constexpr const char* kUsage =
    "usage: morlane-devtool guest panel [--origin ORIGIN] [--room ROOM]\n"
    "  Shows the guest viewing panel over a guest controller with a made-up owner context whose\n"
    "  guest page lives at ORIGIN (default http://127.0.0.1:8080) and whose relay room is ROOM\n"
    "  (64 hex digits; default a random one). Frames for the relay are written to standard\n"
    "  output as {\"send\": FRAME}; frames from the relay are read from standard input, one JSON\n"
    "  line each. A line {\"panel\": \"create\"|\"copy\"|\"approve\"|\"end\", \"id\": GUEST}\n"
    "  presses a button of the panel; after every change the rows are written as\n"
    "  {\"rows\": [{\"id\", \"fingerprint\", \"status\", \"pending\", \"linkReady\"}], \"message\": TEXT}.\n";
}  // namespace

int guestPanel(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    std::string origin = "http://127.0.0.1:8080";
    std::string room = hexEncode(crypto::randomBytes(32));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") {
            out << kUsage;
            return 0;
        }
        if (arguments[i] == "--origin" && i + 1 < arguments.size() && GuestValidation::origin(arguments[i + 1])) {
            origin = arguments[++i];
            continue;
        }
        if (arguments[i] == "--room" && i + 1 < arguments.size() && GuestValidation::token(arguments[i + 1])) {
            room = arguments[++i];
            continue;
        }
        err << "morlane-devtool guest panel: bad option " << arguments[i] << "\n" << kUsage;
        return 2;
    }

    std::string app = "morlane-devtool";
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv.data());
    QtMainExecutor main;
    auto clipboard = std::make_shared<X11Clipboard>();

    // The controller's times are seconds since 1970 (its wire times are milliseconds since 1970);
    // the wall date counts from 2001.
    const auto unixNow = [] { return Clock::system().wallDate() + kUnixToReferenceDateSeconds; };
    const double now = unixNow();
    const HostGuestContext context{room, hexEncode(crypto::randomBytes(32)), origin,
                                   hexEncode(crypto::randomBytes(32)), "1", "1", "display", now + 3600};

    HostGuestController::Environment environment;
    environment.main = &main;
    environment.clock = [] { return Clock::system().uptimeSeconds(); };
    environment.wallDate = unixNow;
    environment.random = [](std::size_t count) { return crypto::randomBytes(count); };
    environment.makePeer = [&main](const std::vector<ICEServerConfiguration>& servers,
                                   std::shared_ptr<GuestCaptureLease> lease) -> std::shared_ptr<GuestPeer> {
        return GuestMediaPeer::make(main, servers, std::move(lease));
    };
    environment.copySecret = [clipboard](const std::string& url) { copyGuestLink(*clipboard, url); };
    auto controller = HostGuestController::make(environment);

    HostGuestPanel::Actions actions;
    actions.createGuestLink = [&controller] { controller->create(); };
    actions.copyGuestLink = [&controller](const std::string& id) { controller->copyLink(id); };
    actions.approveGuest = [&controller](const std::string& id) { controller->approve(id); };
    actions.revokeGuest = [&controller](const std::string& id) { controller->end(id, true); };
    HostGuestPanel panel(actions);
    panel.setWindowTitle(QStringLiteral("Guest viewing"));

    controller->context = [context] { return context; };
    controller->send = [&out](const GuestRelayFrame& frame) {
        out << writeJson(Json{{"send", frame.toJson()}}) << "\n" << std::flush;
        return true;
    };
    controller->changed = [&panel, &controller, &out] {
        const auto rows = controller->rows();
        panel.showGuests(controller->available(), rows, controller->message());
        Json listed = Json::array();
        for (const auto& row : rows) {
            listed.push_back(Json{{"id", row.id}, {"fingerprint", row.fingerprint}, {"status", row.status},
                                  {"pending", row.pending}, {"linkReady", row.linkReady}});
        }
        out << writeJson(Json{{"rows", listed}, {"message", controller->message() ? Json(*controller->message()) : Json()}})
            << "\n" << std::flush;
    };
    // A button of the panel, pressed by a script.
    auto press = [&actions](const Json& line) {
        const std::string button = line.at("panel").get<std::string>();
        const std::string id = line.value("id", std::string());
        if (button == "create") actions.createGuestLink();
        else if (button == "copy") actions.copyGuestLink(id);
        else if (button == "approve") actions.approveGuest(id);
        else if (button == "end") actions.revokeGuest(id);
        else throw std::runtime_error("no button " + button);
    };
    controller->start();
    controller->changed();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            controller->endAll("the command's input closed");
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            try {
                const Json parsed = parseJson(line);
                if (parsed.is_object() && parsed.contains("panel")) {
                    press(parsed);
                    continue;
                }
                controller->receive(GuestRelayFrame::fromJson(parsed));
            } catch (const std::exception& e) {
                err << writeJson(Json{{"error", std::string("unreadable frame: ") + e.what()}}) << "\n" << std::flush;
            }
        }
    });

    panel.resize(520, 360);
    panel.show();
    const int status = QApplication::exec();
    controller.reset();
    return status;
}

}  // namespace morlane::devtool
