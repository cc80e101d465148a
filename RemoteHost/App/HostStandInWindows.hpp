#pragma once

#include <QWidget>

#include <functional>

#include "RemoteHost/Model/HostViewState.hpp"

class QLabel;
class QPushButton;

namespace morlane {

class HostButton;
class HostToggleRow;

// What the plain windows may ask of the host (a part of the host actions).
struct HostStandInActions {
    std::function<void()> beginPairing;
    std::function<void()> copyPairingCode;
    std::function<void()> approvePhone;
    std::function<void()> declinePhone;
    std::function<void(bool)> setControl;
    std::function<void(bool)> setAllowSystemAudio;
    std::function<void(bool)> setKeepAwake;
    std::function<void(bool)> setOpenAtLogin;
    std::function<void()> pauseOrResume;
    std::function<void()> stopSharing;
    std::function<void()> finishSetup;
};

// The window the application opens for setup until the full setup window replaces it: the
// host's status, the pairing code as a QR symbol (or "Copy code instead"), and the phone's
// comparison code with Allow and Decline. Enough to pair from the application.
class HostPlainSetupWindow final : public QWidget {
public:
    explicit HostPlainSetupWindow(HostStandInActions actions, QWidget* parent = nullptr);
    void apply(const HostViewState& state);

private:
    HostStandInActions actions_;
    QLabel* status_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* comparison_ = nullptr;
    HostButton* pair_ = nullptr;
    HostButton* copy_ = nullptr;
    HostButton* allow_ = nullptr;
    HostButton* decline_ = nullptr;
    HostButton* done_ = nullptr;
    std::string shownCode_;
};

// The Settings window until the full one replaces it: the session switches and the sharing
// buttons.
class HostPlainSettingsWindow final : public QWidget {
public:
    explicit HostPlainSettingsWindow(HostStandInActions actions, QWidget* parent = nullptr);
    void apply(const HostViewState& state);

private:
    HostStandInActions actions_;
    QLabel* status_ = nullptr;
    HostToggleRow* control_ = nullptr;
    HostToggleRow* audio_ = nullptr;
    HostToggleRow* awake_ = nullptr;
    HostToggleRow* login_ = nullptr;
    HostButton* pause_ = nullptr;
    HostButton* stop_ = nullptr;
};

}  // namespace morlane
