#pragma once

#include <QPointer>

#include "RemoteHost/Transfer/HostFilePicker.hpp"

class QFileDialog;

namespace morlane {

// The picker as a non-modal Qt file dialog: one existing file, no folders. Main thread.
class QtFilePicker final : public HostFilePicker {
public:
    QtFilePicker() = default;
    ~QtFilePicker() override;
    void present(Completion completion) override;
    void cancel() override;

    static HostFilePickerFactory factory();

private:
    QPointer<QFileDialog> dialog_;
};

}  // namespace morlane
