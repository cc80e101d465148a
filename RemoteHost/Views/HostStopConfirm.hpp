#pragma once

#include <QWidget>

#include <functional>
#include <string>

namespace morlane {

class HostButton;

// The card that replaces the action buttons while stopping a live session waits for a yes.
class HostStopConfirm final : public QWidget {
    Q_OBJECT
public:
    HostStopConfirm(const std::string& phoneName, std::function<void()> keep, std::function<void()> stop,
                    QWidget* parent = nullptr);
    HostButton* keepButton() const { return keep_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostButton* keep_;
};

}  // namespace morlane
