#pragma once

#include <memory>
#include <string>

#include "Platform/Input/X11LocalKeyMonitor.hpp"
#include "Platform/Window/X11TopmostKeeper.hpp"
#include "RemoteHost/Curtain/PrivacyCurtainController.hpp"

class QObject;

namespace morlane {

// The curtain's texts for a style: title and caption.
struct PrivacyCurtainTexts {
    const char* title;
    const char* caption;
};
PrivacyCurtainTexts privacyCurtainTexts(PrivacyCurtainStyle style);

// The desktop of a Qt application on X11: one frameless, click-through cover window per QScreen,
// the local Escape watch through XInput2 and QGuiApplication's screen signals. The covers bypass
// the window manager (override-redirect), so that no layer it keeps for full-screen windows,
// panels or notifications can lie above them, and a watch of the root window's children raises
// them again whenever anything else is stacked above one. Main (Qt GUI) thread; the key monitor
// and the watch call back from their own threads.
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
    void startKeepingOnTop(std::set<std::uint32_t> windows, std::function<void()> onLost) override;
    void stopKeepingOnTop() override;

private:
    void watchScreen(QObject* screen);
    void screensChanged();

    const std::string displayName_;
    X11LocalKeyMonitor keyMonitor_;
    X11TopmostKeeper topmost_;
    std::unique_ptr<QObject> screenWatch_;  // owns the signal connections
    std::function<void()> onScreenChange_;
    int notifying_ = 0;  // depth of screensChanged() calls running
};

}  // namespace morlane
