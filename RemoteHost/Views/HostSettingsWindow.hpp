#pragma once

// The Settings window (960 × 720): the header with its status pill, the status panel, the lock
// warning, then two columns of sections in a scroll view. The widgets draw what the view-model
// in Rules/HostSettingsViewModel.hpp says; a new snapshot rebuilds only a section whose rows
// changed shape and updates the others in place. Also the three sheets it presents: the notices,
// the wake-target registration and (from the setup window) the consent sheet.

#include <QDialog>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/Rules/HostSettingsViewModel.hpp"
#include "RemoteHost/Views/Rules/HostWakeRegistration.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QHBoxLayout;
class QVBoxLayout;

namespace morlane {

class HostButton;
class HostConsentDialog;
class HostGuestPanel;
class HostSettingsSectionView;
class HostWakeTargetStore;

// The notices sheet: "Third-Party Notices", the text in a monospaced scroll view, and Done.
class HostNoticesDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* fallback = "Third-party notices are unavailable in this build.";
    // share/morlane/ThirdPartyNotices.txt beside the executable (the build tree), then
    // ../share/morlane/ThirdPartyNotices.txt (an installed bin/ beside share/).
    static std::vector<std::filesystem::path> searchPaths();
    // The whole file as UTF-8; the fallback when it is missing, unreadable or not valid UTF-8.
    static QString load(const std::vector<std::filesystem::path>& paths);

    explicit HostNoticesDialog(const std::vector<std::filesystem::path>& paths, QWidget* parent = nullptr);
    QString text() const;

private:
    QLabel* text_;
};

// The wake-target registration sheet, with Done (and Escape) to close it.
class HostWakeRegistrationDialog final : public QDialog {
    Q_OBJECT
public:
    HostWakeRegistrationDialog(std::string helperHostID, std::string ownerPairID, Defaults& defaults,
                               HostWakeRegistration::InterfaceCheck usable, std::string firstInterface,
                               QWidget* parent = nullptr);
    ~HostWakeRegistrationDialog() override;
    HostWakeRegistration& model() { return model_; }
    QMessageBox* confirmation() const { return confirm_; }

private:
    void refresh();

    std::unique_ptr<HostWakeTargetStore> store_;
    HostWakeRegistration model_;
    QVBoxLayout* list_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* interface_ = nullptr;
    HostButton* register_ = nullptr;
    QLabel* error_ = nullptr;
    QMessageBox* confirm_ = nullptr;
};

class HostSettingsWindow final : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Where the notices are read; empty: HostNoticesDialog::searchPaths().
        std::vector<std::filesystem::path> notices;
        // The wake sheet's interface check; empty: the system's interfaces.
        HostWakeRegistration::InterfaceCheck wakeInterfaces;
        std::vector<std::string> interfaceNames;  // empty: the system's
        // A fixed wall time (seconds) for the status panel and the away line; none: the clock.
        std::optional<double> now;
    };

    // `defaults` keeps the full-colour switch and the wake targets.
    HostSettingsWindow(HostViewState state, HostActions actions, Defaults& defaults, Options options = {},
                       QWidget* parent = nullptr);
    ~HostSettingsWindow() override;

    void apply(HostViewState state);

    const HostSettingsPresenter& presenter() const { return presenter_; }
    // How many widgets the window has created for rows and sections (for the benchmark and tests).
    int widgetsMade() const { return made_; }
    void countMade(int n = 1) { made_ += n; }
    HostSettingsPresenter& presenterForRows() { return presenter_; }
    // After a control ran: opens what a flag now asks for.
    void syncFlags();
    // The preview of a report, saved through a file dialog.
    void exportReport(const std::string& id);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshHeader();
    void refreshPanel();
    void refreshLockWarning();
    void refreshColumns();
    void refreshFullColor();
    void openDialog(HostSettingsDialog dialog);
    double now() const;

    HostSettingsPresenter presenter_;
    Defaults& defaults_;
    Options options_;
    int made_ = 0;

    QHBoxLayout* header_ = nullptr;
    QWidget* mark_ = nullptr;
    bool markLit_ = false;
    QWidget* pill_ = nullptr;
    QWidget* pillDot_ = nullptr;
    QLabel* pillText_ = nullptr;

    QWidget* panel_ = nullptr;
    QWidget* panelIcon_ = nullptr;
    std::string panelSymbol_;
    QLabel* panelTitle_ = nullptr;
    QLabel* panelCaption_ = nullptr;
    QLabel* panelMessage_ = nullptr;
    QWidget* panelButtons_ = nullptr;
    std::vector<HostSettingsStatusButton> shownButtons_;

    QVBoxLayout* lockSlot_ = nullptr;
    QWidget* lockBlock_ = nullptr;
    std::optional<HostLockWarning> shownWarning_;
    bool shownWarningAway_ = false;

    QVBoxLayout* left_ = nullptr;
    QVBoxLayout* right_ = nullptr;
    std::map<std::string, HostSettingsSectionView*> sections_;
    HostGuestPanel* guests_ = nullptr;
    QCheckBox* fullColor_ = nullptr;

    QMessageBox* confirmation_ = nullptr;
    HostConsentDialog* consent_ = nullptr;
    HostNoticesDialog* notices_ = nullptr;
    QDialog* wake_ = nullptr;
};

}  // namespace morlane
