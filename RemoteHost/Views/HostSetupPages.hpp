#pragma once

// The setup window's four pages: hello, permissions, pairing and ready.

#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"

namespace morlane {

HostSetupPageView* makeHostSetupHelloPage(QWidget* parent);
HostSetupPageView* makeHostSetupPermissionsPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                                QWidget* parent);
HostSetupPageView* makeHostSetupPairingPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                            QWidget* parent);
HostSetupPageView* makeHostSetupReadyPage(const HostViewState& state, const HostActions& actions, QWidget* parent);

}  // namespace morlane
