#pragma once

#include <QObject>

#include <memory>
#include <string>

#include "RemoteHost/App/HostAppOptions.hpp"

class QWidget;

namespace morlane {

class Defaults;
class HostActivityFeed;
class HostAssembly;
class HostMenuBarGlyph;
class HostSettingsWindow;
class HostPopoverWindow;
class HostSetupWindow;
class HostQuitSignals;
class HostSingleInstance;
class HostTerminationLifecycle;
class HostTray;

// The desktop application around the one host model: the tray item, the windows, the orderly
// quit and the answers to a second launch. Made after the Qt application, on its thread.
class HostApplication : public QObject {
public:
    HostApplication(const HostAppOptions& options, std::unique_ptr<HostSingleInstance> instance);
    ~HostApplication() override;

    // Opens what the launch calls for (after the event loop has started).
    void launched();

    void showSetup();
    void showSettings();
    HostTerminationLifecycle& lifecycle() { return *lifecycle_; }

private:
    void refresh();
    void reopen(const std::string& startupId);
    void bringForward(QWidget* window);

    HostAppOptions options_;
    std::unique_ptr<HostSingleInstance> instance_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<HostAssembly> assembly_;
    std::shared_ptr<HostTerminationLifecycle> lifecycle_;
    std::unique_ptr<HostQuitSignals> signals_;
    bool displayLost_ = false;  // the quit under way is for the display that went away
    HostActivityFeed* activity_ = nullptr;  // the model's
    std::unique_ptr<HostMenuBarGlyph> glyph_;
    std::unique_ptr<HostTray> tray_;
    std::unique_ptr<HostSetupWindow> setup_;
    std::unique_ptr<HostSettingsWindow> settings_;
    std::unique_ptr<HostPopoverWindow> popover_;
};

}  // namespace morlane
