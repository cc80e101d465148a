#include "RemoteHost/Transfer/QtFilePicker.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

namespace morlane {

QtFilePicker::~QtFilePicker() { cancel(); }

void QtFilePicker::present(Completion completion) {
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Send to your iPhone"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Send"));
    // The message goes into the dialog itself, which only Qt's own dialog allows.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* message = new QLabel(QStringLiteral("Choose one file to send to your iPhone. It is saved in Files \u203a Morlane."));
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    dialog->setWindowModality(Qt::NonModal);
    // Above the popover and Settings (which may be open when the phone asks): the owner is
    // looking at the phone, and the picker must not open out of sight.
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        std::optional<std::filesystem::path> picked;
        const auto files = dialog->selectedFiles();
        if (result == QDialog::Accepted && files.size() == 1) picked = files.front().toStdString();
        completion(std::move(picked));
    });
    dialog_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void QtFilePicker::cancel() {
    if (!dialog_) return;
    QFileDialog* dialog = dialog_;
    dialog_.clear();
    QObject::disconnect(dialog, &QFileDialog::finished, nullptr, nullptr);
    dialog->close();
}

HostFilePickerFactory QtFilePicker::factory() {
    return [] { return std::make_unique<QtFilePicker>(); };
}

}  // namespace morlane
