#pragma once

// The owner's control surface for guest viewing, one section of Settings: create an invite
// link, copy it, review a recipient's full key fingerprint before approving, decline, end. It
// holds no guest logic: it draws from the guest fields of the view snapshot and acts through
// the four actions. Its one piece of state is the row whose approval dialog is open; the dialog
// passes the approval on only while that exact row is still pending.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Model/HostViewState.hpp"

class QAbstractButton;
class QMessageBox;
class QVBoxLayout;

namespace morlane {

class HostSettingsSection;

class HostGuestPanel final : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> createGuestLink;
        std::function<void(const std::string&)> copyGuestLink;
        std::function<void(const std::string&)> approveGuest;
        std::function<void(const std::string&)> revokeGuest;
    };

    static const QString explanation;
    static const QString dialogTitle;

    explicit HostGuestPanel(Actions actions, QWidget* parent = nullptr);

    // Redraws from the snapshot's guest fields.
    void showGuests(bool guestViewingAvailable, const std::vector<HostGuestRow>& rows,
              const std::optional<std::string>& message);

    QAbstractButton* createButton() const { return create_; }
    QString footerText() const;
    // The approval dialog: open while `confirming` is set.
    const std::optional<HostGuestRow>& confirming() const { return confirming_; }
    QMessageBox* dialog() const { return dialog_; }
    void review(const HostGuestRow& row);
    // "Approve viewing": approves only when the same id is still pending with the same
    // fingerprint; closes the dialog either way.
    void approveConfirmed();
    void cancelConfirmation();

private:
    void rebuildRows();

    Actions actions_;
    HostSettingsSection* section_;
    QAbstractButton* create_;
    QWidget* rowsBox_;
    QVBoxLayout* rowsLayout_;
    QMessageBox* dialog_ = nullptr;
    bool available_ = false;
    std::vector<HostGuestRow> rows_;
    std::optional<HostGuestRow> confirming_;
};

}  // namespace morlane
