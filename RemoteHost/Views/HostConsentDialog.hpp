#pragma once

#include <QDialog>

#include <functional>

#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"

class QCloseEvent;
class QKeyEvent;
class QPaintEvent;

namespace morlane {

// The consent sheet: two switches on a working copy, then Cancel or "Keep current settings", and
// Continue. Without a cancel the sheet cannot be closed or rejected; Escape keeps the current
// settings.
class HostConsentDialog final : public QDialog {
    Q_OBJECT
public:
    HostConsentDialog(HostConsentChoices current, std::function<void(HostConsentChoices)> confirm,
                      std::function<void()> cancel, QWidget* parent = nullptr);
    const HostConsentSheet& sheet() const { return sheet_; }

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    HostConsentSheet sheet_;
};

}  // namespace morlane
