// morlane: the desktop application. One process per user with a tray item, the setup and
// Settings windows and the host model that serves the paired phone.

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <iostream>
#include <string>
#include <vector>

#include "Foundation/Heap.hpp"
#include "Foundation/LaunchTrace.hpp"
#include "RemoteHost/App/HostAppOptions.hpp"
#include "RemoteHost/App/HostApplication.hpp"
#include "RemoteHost/App/HostQuitSignals.hpp"
#include "RemoteHost/App/HostSingleInstance.hpp"
#include "RemoteHost/Views/HostMark.hpp"
#include "RemoteHost/Views/HostTheme.hpp"

#ifndef MORLANE_VERSION
#define MORLANE_VERSION "0"
#endif

int main(int argc, char** argv) {
    morlane::tuneHeapForLongRuns();
    // Before any thread exists: SIGTERM and SIGINT become requests to quit, read on the main
    // loop, without a blocked mask that every child would inherit.
    morlane::catchQuitSignals();
    const morlane::HeapTrimmer heapTrimmer(morlane::kHostHeapTrimPeriod);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const auto options = morlane::HostAppOptions::parse(arguments, error);
    if (!options) {
        std::cerr << "morlane: " << error << "\n" << morlane::HostAppOptions::usage();
        return 2;
    }
    if (options->help) {
        std::cout << morlane::HostAppOptions::usage();
        return 0;
    }
    if (options->version) {
        std::cout << "morlane " << MORLANE_VERSION << "\n";
        return 0;
    }
    // A launch of the application (not a question about it) is traced from here.
    morlane::markLaunchStep("main");

    const auto folder = morlane::HostSingleInstance::defaultFolder();
    auto claim = morlane::HostSingleInstance::claim(folder);
    if (claim.outcome == morlane::HostSingleInstance::Outcome::another) {
        // Launched again by hand: the running one comes forward. A login or recovery launch
        // leaves it as it is.
        if (!options->autostart && !options->recovered) {
            const char* startup = std::getenv("DESKTOP_STARTUP_ID");
            morlane::HostSingleInstance::sendReopen(folder, startup ? startup : "");
        }
        return 0;
    }
    if (claim.outcome == morlane::HostSingleInstance::Outcome::failed) {
        std::cerr << "morlane: " << claim.error << "\n";
        return 1;
    }

    QApplication app(argc, argv);
    morlane::markLaunchStep("toolkit up");
    QApplication::setApplicationName(QStringLiteral("Morlane"));
    QApplication::setDesktopFileName(QStringLiteral("com.tavrel.Quillbox.RemoteHost"));
    QApplication::setQuitOnLastWindowClosed(false);
    QIcon icon;
    for (const int side : {48, 128, 256}) icon.addPixmap(QPixmap::fromImage(morlane::HostTrayIcon::applicationImage(side)));
    QApplication::setWindowIcon(icon);
    morlane::HostFonts::registration();
    morlane::installHostAccessibility();

    morlane::markLaunchStep("fonts and icon");
    morlane::HostApplication application(*options, std::move(claim.instance));
    morlane::markLaunchStep("application built");
    QTimer::singleShot(0, &application, [&application] { application.launched(); });
    QApplication::exec();
    return 0;
}
