/*
 * Works out whether the X server and session type allow screen capture and input posting, and
 * whether the accessibility bus answers, and keeps the results for cheap reads. The constructor
 * reads the display itself; after that one worker thread runs the checks. A read returns the
 * cached flag and may wake the worker, so a changed answer shows in a later read. The flags are
 * atomics, while the reasons, the requested pane and the worker's wake-up flags are guarded by
 * mutex_.
 */
#include "Platform/Session/LinuxPermissionProbes.hpp"

#include "Foundation/Log.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "Platform/Capture/X11Connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

namespace morlane {

namespace {

constexpr std::chrono::seconds kRefreshInterval{1};

const Log& log() {
    static const Log instance("permissions");
    return instance;
}

// Joins names as in a sentence: one gives "XTEST", two give "XTEST and XInput 2", three give
// "DAMAGE, XFIXES and RANDR".
std::string missing(const std::vector<const char*>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += names[i];
    }
    return list;
}

}  // namespace

DisplayPermissions displayPermissions(const DisplayExtensions& e, const std::string& sessionType) {
    DisplayPermissions found;
    std::vector<const char*> capture;
    if (!e.mitShm) capture.push_back("MIT-SHM");
    if (!e.composite) capture.push_back("Composite");
    if (!e.damage) capture.push_back("DAMAGE");
    if (!e.xfixes) capture.push_back("XFIXES");
    if (!e.randr) capture.push_back("RANDR");
    // Wayland is tested first because extensions cannot help there, so its reason hides the list
    // of lacking ones. Posting below does not depend on the session type.
    if (sessionType == "wayland") {
        found.screenCaptureReason = "This is a Wayland session. Log in with an X11 (Xorg) session to share the screen.";
    } else if (!capture.empty()) {
        found.screenCaptureReason = "The X server lacks " + missing(capture) + ", needed to see the screen.";
    }
    // Derived from the reason, so a denial cannot lack its text and a grant cannot carry one.
    found.screenCapture = found.screenCaptureReason.empty();
    std::vector<const char*> posting;
    if (!e.xtest) posting.push_back("XTEST");
    if (!e.xinput2) posting.push_back("XInput 2");
    if (!posting.empty()) found.inputPostingReason = "The X server lacks " + missing(posting) + ", needed to click and type.";
    found.inputPosting = found.inputPostingReason.empty();
    return found;
}

PermissionChecks PermissionChecks::live(std::string display, double busTimeoutSeconds) {
    PermissionChecks checks;
    checks.display = [display]() -> std::optional<DisplayPermissions> {
        // Each check opens its own connection, so the constructor's thread and the worker do not
        // share one.
        auto connection = X11Connection::open(display);
        if (!connection) return std::nullopt;
        Display* d = connection->display();
        int major = 0, minor = 0, eventBase = 0, errorBase = 0;
        Bool pixmaps = False;
        DisplayExtensions e;
        e.mitShm = XShmQueryVersion(d, &major, &minor, &pixmaps);
        e.composite = XCompositeQueryExtension(d, &eventBase, &errorBase);
        e.damage = XDamageQueryExtension(d, &eventBase, &errorBase);
        e.xfixes = XFixesQueryExtension(d, &eventBase, &errorBase);
        e.randr = XRRQueryExtension(d, &eventBase, &errorBase);
        e.xtest = XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor);
        int opcode = 0;
        if (XQueryExtension(d, "XInputExtension", &opcode, &eventBase, &errorBase)) {
            // These go in as the version wanted and come back as the one the server supports, so
            // both the status and the returned number are tested.
            int xiMajor = 2, xiMinor = 0;
            e.xinput2 = XIQueryVersion(d, &xiMajor, &xiMinor) == Success && xiMajor >= 2;
        }
        const char* session = std::getenv("XDG_SESSION_TYPE");
        return displayPermissions(e, session != nullptr ? session : "");
    };
    // One connection is kept and asked each time; a new one is made only when it stops answering
    // (the bus went away or was never there), so a check once a second costs a round trip.
    auto kept = std::make_shared<std::unique_ptr<AtspiAccessibility>>();
    // std::function needs a copyable callable and a unique_ptr is not; behind the shared pointer,
    // copies of the checks also share the one connection.
    checks.accessibilityBus = [busTimeoutSeconds, kept] {
        if (*kept && (*kept)->answers()) return true;
        *kept = AtspiAccessibility::connect(busTimeoutSeconds);
        return *kept != nullptr;
    };
    return checks;
}

// No lock is needed for the reasons here, as the worker starts last, when the members it uses are
// ready. Reads ask for no refresh in the first second, but requested_ starts true, so the bus is
// asked at once.
LinuxPermissionProbes::LinuxPermissionProbes(PermissionChecks checks, const Clock& clock)
    : checks_(std::move(checks)), clock_(clock), lastRequest_(clock.uptime()) {
    if (checks_.display) {
        if (const auto found = checks_.display()) {
            screenCapture_ = found->screenCapture;
            inputPosting_ = found->inputPosting;
            screenCaptureReason_ = found->screenCaptureReason;
            inputPostingReason_ = found->inputPostingReason;
        }
    }
    worker_ = std::thread([this] { run(); });
}

LinuxPermissionProbes::~LinuxPermissionProbes() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep. The join then waits for a check already running.
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void LinuxPermissionProbes::requestRefresh() const {
    const auto now = clock_.uptime();
    auto last = lastRequest_.load();
    // With the last request at 10.0 s, a read at 10.4 s changes nothing and one at 11.2 s wakes
    // the worker.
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
        // Released during the checks, which may block; the reason getters and requestRefresh()
        // would otherwise wait for them.
        lock.unlock();
        if (checks_.accessibilityBus) {
            const bool answers = checks_.accessibilityBus();
            if (answers != accessibility_.load() || !accessibilityAnswered_.load()) {
                log().info("the accessibility bus {}", {pub(answers ? "answers" : "does not answer")});
            }
            accessibility_ = answers;
        }
        // Set after accessibility_, so whoever sees true here also finds the real answer there.
        accessibilityAnswered_ = true;
        // Once both are granted the display is not read again. If it cannot be opened, the earlier
        // flags and reasons stay.
        if (checks_.display && !(screenCapture_.load() && inputPosting_.load())) {
            if (const auto found = checks_.display()) {
                screenCapture_ = found->screenCapture;
                inputPosting_ = found->inputPosting;
                std::lock_guard reasons(mutex_);
                screenCaptureReason_ = found->screenCaptureReason;
                inputPostingReason_ = found->inputPostingReason;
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

// Unlike the flag getters, this asks for no refresh.
std::string LinuxPermissionProbes::screenCaptureReason() const {
    std::lock_guard lock(mutex_);
    return screenCaptureReason_;
}

std::string LinuxPermissionProbes::inputPostingReason() const {
    std::lock_guard lock(mutex_);
    return inputPostingReason_;
}

std::string LinuxPermissionProbes::requestedPane() const {
    std::lock_guard lock(mutex_);
    return requestedPane_;
}

}  // namespace morlane
