#pragma once

#include <QWidget>

#include <functional>

#include "RemoteHost/Model/HostViewState.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morlane {

class HostButton;
class HostToggleRow;

// What the plain Settings window may ask of the host (a part of the host actions).
struct HostStandInActions {
    std::function<void(bool)> setControl;
    std::function<void(bool)> setAllowSystemAudio;
    std::function<void(bool)> setKeepAwake;
    std::function<void(bool)> setOpenAtLogin;
    std::function<void()> pauseOrResume;
    std::function<void()> stopSharing;
};

// The Settings window until the full one replaces it: the session switches and the sharing
// buttons.
class HostPlainSettingsWindow final : public QWidget {
public:
    explicit HostPlainSettingsWindow(HostStandInActions actions, QWidget* parent = nullptr);
    void apply(const HostViewState& state);
    // Adds a section under the sharing buttons (the window grows to fit it).
    void addSection(QWidget* section);

private:
    HostStandInActions actions_;
    QVBoxLayout* column_ = nullptr;
    QWidget* sections_ = nullptr;
    QLabel* status_ = nullptr;
    HostToggleRow* control_ = nullptr;
    HostToggleRow* audio_ = nullptr;
    HostToggleRow* awake_ = nullptr;
    HostToggleRow* login_ = nullptr;
    HostButton* pause_ = nullptr;
    HostButton* stop_ = nullptr;
};

}  // namespace morlane
