#pragma once

// The setup window's four pages: hello, permissions, pairing and ready.

#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"

class QWidget;

namespace morlane {

class HostSetupPageView;  // declared with the window (HostSetupWindow.hpp)

HostSetupPageView* makeHostSetupHelloPage(QWidget* parent);
HostSetupPageView* makeHostSetupPermissionsPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                                QWidget* parent);
HostSetupPageView* makeHostSetupPairingPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                            QWidget* parent);
HostSetupPageView* makeHostSetupReadyPage(const HostViewState& state, const HostActions& actions, QWidget* parent);

}  // namespace morlane
