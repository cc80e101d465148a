#include "Platform/Session/LinuxPermissionProbes.hpp"

#include "Foundation/Log.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "Platform/Capture/X11Connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>

namespace morlane {

namespace {

constexpr std::chrono::seconds kRefreshInterval{1};

const Log& log() {
    static const Log instance("permissions");
    return instance;
}

}  // namespace

PermissionChecks PermissionChecks::live(std::string display, double busTimeoutSeconds) {
    PermissionChecks checks;
    checks.display = [display]() -> std::optional<DisplayPermissions> {
        auto connection = X11Connection::open(display);
        if (!connection) return std::nullopt;
        Display* d = connection->display();
        int major = 0, minor = 0, eventBase = 0, errorBase = 0;
        Bool pixmaps = False;
        DisplayPermissions found;
        found.screenCapture = XShmQueryVersion(d, &major, &minor, &pixmaps) &&
                              XCompositeQueryExtension(d, &eventBase, &errorBase);
        found.inputPosting = XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor);
        return found;
    };
    checks.accessibilityBus = [busTimeoutSeconds] { return AtspiAccessibility::connect(busTimeoutSeconds) != nullptr; };
    return checks;
}

LinuxPermissionProbes::LinuxPermissionProbes(PermissionChecks checks, const Clock& clock)
    : checks_(std::move(checks)), clock_(clock), lastRequest_(clock.uptime()) {
    if (checks_.display) {
        if (const auto found = checks_.display()) {
            screenCapture_ = found->screenCapture;
            inputPosting_ = found->inputPosting;
        }
    }
    worker_ = std::thread([this] { run(); });
}

LinuxPermissionProbes::~LinuxPermissionProbes() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void LinuxPermissionProbes::requestRefresh() const {
    const auto now = clock_.uptime();
    auto last = lastRequest_.load();
    if (now - last < kRefreshInterval) return;
    // One caller wins the second; the others keep the cached answer.
    if (!lastRequest_.compare_exchange_strong(last, now)) return;
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

void LinuxPermissionProbes::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        requested_ = false;
        lock.unlock();
        if (checks_.accessibilityBus) {
            const bool answers = checks_.accessibilityBus();
            if (answers != accessibility_.load() || !accessibilityAnswered_.load()) {
                log().info("the accessibility bus {}", {pub(answers ? "answers" : "does not answer")});
            }
            accessibility_ = answers;
        }
        accessibilityAnswered_ = true;
        if (checks_.display && !(screenCapture_.load() && inputPosting_.load())) {
            if (const auto found = checks_.display()) {
                screenCapture_ = found->screenCapture;
                inputPosting_ = found->inputPosting;
            }
        }
        lock.lock();
    }
}

bool LinuxPermissionProbes::screenCaptureAllowed() const {
    requestRefresh();
    return screenCapture_.load();
}

bool LinuxPermissionProbes::inputPostingAllowed() const {
    requestRefresh();
    return inputPosting_.load();
}

bool LinuxPermissionProbes::accessibilityAvailable() const {
    requestRefresh();
    return accessibility_.load();
}

bool LinuxPermissionProbes::openSystemSettings(const std::string& pane) {
    {
        std::lock_guard lock(mutex_);
        requestedPane_ = pane;
    }
    log().notice("no settings place for {} on this desktop; the host explains it instead", {pub(pane)});
    return false;
}

std::string LinuxPermissionProbes::requestedPane() const {
    std::lock_guard lock(mutex_);
    return requestedPane_;
}

}  // namespace morlane
