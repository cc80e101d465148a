/*
 * Builds the display, bus and Qt application that session tests share, and turns the Qt loop while
 * they wait.
 */
#include "SessionServicesSupport.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace morlane::testing {

SessionServices::SessionServices() {
    if (!x.running()) return;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt reads both variables while this constructor runs, so they must be set before it. Without
    // a display, app stays null.
    app = std::make_unique<QGuiApplication>(argc, argv);
    if (bus.running()) logind = std::make_unique<MockLogind>(bus);
}

SessionServices& sessionServices() {
    static SessionServices instance;
    return instance;
}

bool runLoopUntil(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace morlane::testing
