#pragma once

// The "Browser access" section of Settings: start and stop, the display, whether the browser may
// steer, the enrollment code, a waiting enrollment with the browser key's full fingerprint and
// the owner's approval (with the highest mode), revocation, and the one-line notice.

#include <QWidget>

#include <memory>
#include <vector>

#include "RemoteHost/Capture/HostCaptureScope.hpp"

class QComboBox;
class QLabel;

namespace morlane {

class BrowserMediaSession;
class BrowserPeerController;
class HostButton;
class HostSettingsSection;
class HostToggleRow;

class BrowserAccessSection final : public QWidget {
    Q_OBJECT
public:
    // Takes over the controller's and the session's `changed` callbacks. `endpoint` is the
    // service's host link ("ws://127.0.0.1:8788/host").
    BrowserAccessSection(std::shared_ptr<BrowserPeerController> controller, std::shared_ptr<BrowserMediaSession> session,
                         std::vector<HostDisplay> displays, std::string endpoint, QWidget* parent = nullptr);
    ~BrowserAccessSection() override;

    // Brings every row up to date with the controller and the session.
    void refresh();

    QLabel* fingerprint() const { return fingerprint_; }
    QLabel* code() const { return code_; }
    QLabel* notice() const { return notice_; }
    // The page's origin of the waiting request, and what the enrolled browser was approved for.
    QLabel* requestOrigin() const { return requestOrigin_; }
    QLabel* enrolled() const { return enrolled_; }
    HostButton* newCodeButton() const { return newCode_; }
    HostButton* approveButton() const { return approve_; }
    HostButton* declineButton() const { return decline_; }
    HostButton* revokeButton() const { return revoke_; }
    QComboBox* modeChoice() const { return mode_; }
    QComboBox* displayChoice() const { return display_; }
    HostToggleRow* accessToggle() const { return access_; }
    HostToggleRow* controlToggle() const { return control_; }

private:
    std::shared_ptr<BrowserPeerController> controller_;
    std::shared_ptr<BrowserMediaSession> session_;
    std::vector<HostDisplay> displays_;
    std::string endpoint_;
    HostSettingsSection* section_ = nullptr;
    HostToggleRow* access_ = nullptr;
    HostToggleRow* control_ = nullptr;
    QComboBox* display_ = nullptr;
    QLabel* code_ = nullptr;
    HostButton* newCode_ = nullptr;
    QWidget* pending_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    QLabel* requestOrigin_ = nullptr;
    QLabel* enrolled_ = nullptr;
    QComboBox* mode_ = nullptr;
    HostButton* approve_ = nullptr;
    HostButton* decline_ = nullptr;
    HostButton* revoke_ = nullptr;
    QLabel* notice_ = nullptr;
};

}  // namespace morlane
