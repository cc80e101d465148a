#pragma once

#include <functional>
#include <memory>

#include <QGuiApplication>

#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testing {

// One Xvfb, one private system bus with logind imitated on it, and the Qt application on that
// display, shared by the tests of one program (made on first use).
struct SessionServices {
    PrivateXServer x{1280, 800};
    PrivateSystemBus bus;
    std::unique_ptr<MockLogind> logind;
    int argc = 1;
    char name[16] = "session-tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QGuiApplication> app;

    SessionServices();
};
SessionServices& sessionServices();

// Runs the Qt loop until `done` holds (at most 20 s).
bool runLoopUntil(const std::function<bool()>& done);

}  // namespace morlane::testing
