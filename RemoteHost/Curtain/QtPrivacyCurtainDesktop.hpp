#pragma once

#include <memory>
#include <string>

#include "Platform/Input/X11LocalKeyMonitor.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"

class QObject;

namespace morlane {

// The curtain's texts for a style: title and caption.
struct PrivacyCurtainTexts {
    const char* title;
    const char* caption;
};
PrivacyCurtainTexts privacyCurtainTexts(PrivacyCurtainStyle style);

// The desktop of a Qt application on X11: one frameless, stay-on-top, click-through cover
// window per QScreen, the local Escape watch through XInput2 and QGuiApplication's screen
// signals. Main (Qt GUI) thread; the key monitor calls back from its own thread.
class QtPrivacyCurtainDesktop final : public PrivacyCurtainDesktop {
public:
    QtPrivacyCurtainDesktop(std::string displayName, std::shared_ptr<OwnPostLedger> ledger);
    ~QtPrivacyCurtainDesktop() override;

    std::vector<Rect> screenFrames() override;
    bool screensSettled() override;
    std::unique_ptr<PrivacyCurtainWindow> makeWindow(const Rect& frame, PrivacyCurtainStyle style) override;
    bool startKeyMonitor(std::function<void(const LocalKeyPress&)> onKey) override;
    void stopKeyMonitor() override;
    void startScreenObserver(std::function<void()> onChange) override;
    void stopScreenObserver() override;

private:
    void watchScreen(QObject* screen);
    void screensChanged();

    const std::string displayName_;
    X11LocalKeyMonitor keyMonitor_;
    std::unique_ptr<QObject> screenWatch_;  // owns the signal connections
    std::function<void()> onScreenChange_;
    int notifying_ = 0;  // depth of screensChanged() calls running
};

}  // namespace morlane
