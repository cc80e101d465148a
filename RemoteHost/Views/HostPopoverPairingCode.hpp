#pragma once

#include <QWidget>

#include <functional>

#include "RemoteHost/Model/HostViewState.hpp"

class QVBoxLayout;

namespace morlane {

class HostButton;

// The pairing code panel: the bone square with the QR symbol (revealed through an ordered dither
// when it first comes on screen), the countdown with its twelve dots, and the copy or new-code
// button. Modules are whole device pixels, at least two, so that a camera (or zbarimg) reads them.
class HostPopoverPairingCode final : public QWidget {
    Q_OBJECT
public:
    HostPopoverPairingCode(const HostPairingState& pairing, std::function<void()> copy, std::function<void()> newCode,
                           bool reduceMotion, QWidget* parent = nullptr);
    void setPairing(const HostPairingState& pairing);
    void setNow(double wallNow);
    // The button Return presses (New Code while expired), or none.
    HostButton* defaultButton() const { return newCode_; }
    double reveal() const;

private:
    void rebuild();

    HostPairingState pairing_;
    std::function<void()> copy_;
    std::function<void()> newCode_fn_;
    bool reduceMotion_;
    double now_ = 0;
    QVBoxLayout* layout_;
    QWidget* square_ = nullptr;
    QWidget* countdown_ = nullptr;
    HostButton* newCode_ = nullptr;
    QWidget* copyButton_ = nullptr;
};

}  // namespace morlane
