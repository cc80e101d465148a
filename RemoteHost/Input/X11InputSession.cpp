/*
 * Builds the chain from a submitted action to X events and runs it. submit() applies the freshness
 * rules and hands the action to the executor, which works the driver on the posting queue; the
 * driver calls the sink's closures, and those post through the poster. Closures made in open()
 * hold plain pointers to the sink and the poster, so both must outlive the queued work, which is
 * why the destructor drains first.
 */
#include "RemoteHost/Input/X11InputSession.hpp"

#include "RemoteHost/Input/DoubleClickInterval.hpp"

#include <chrono>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Platform/Capture/X11Screen.hpp"

namespace morlane {

std::unique_ptr<X11InputSession> X11InputSession::open(const std::string& display, std::uint32_t window, Executor& main,
                                                   std::string& error, std::shared_ptr<OwnPostLedger> ledger) {
    std::unique_ptr<X11InputSession> session(new X11InputSession);
    session->poster_ = XTestPoster::open(display, error, {}, std::move(ledger));
    if (!session->poster_) return nullptr;
    {
        // This second connection only reads the point space and the monitors; the block ends its
        // scope before the input chain is built.
        const auto connection = X11Connection::open(display);
        if (!connection) {
            error = "cannot open display " + (display.empty() ? std::string("$DISPLAY") : display);
            return nullptr;
        }
        session->space_ = X11Screen::pointSpace(*connection);
        const auto monitor = X11Screen::mainMonitor(X11Screen::monitors(*connection));
        if (!monitor) {
            error = "the display has no monitor";
            return nullptr;
        }
        const auto [x, y] = session->space_.toPoints(monitor->x, monitor->y);
        session->displayFrame_ = Rect(x, y, session->space_.toPoints(monitor->width), session->space_.toPoints(monitor->height));
    }
    session->sink_ = std::make_unique<X11EventSink>(*session->poster_, session->space_);

    const Clock& clock = Clock::system();
    auto uptime = [&clock] { return clock.uptimeSeconds(); };
    RemoteInputDriver::Environment environment;
    environment.mediaTime = uptime;
    // Read once here, on the main thread: the driver asks from its posting queue.
    const double doubleClick = desktopDoubleClickInterval().value_or(kDefaultDoubleClickInterval);
    environment.doubleClickInterval = [doubleClick] { return doubleClick; };
    environment.windowBounds = [sink = session->sink_.get()](std::uint32_t id) { return sink->windowBounds(id); };
    auto driver = std::make_unique<RemoteInputDriver>(session->sink_->sink(), [] { return true; }, environment);

    session->queue_ = std::make_unique<SerialQueue>("morlane.input.post");
    session->executor_ = HostInputExecutor::create(std::move(driver), *session->queue_, main, uptime, clock, [] { return true; });
    session->executor_->setSettle([poster = session->poster_.get()] { poster->sync(); });
    // Window 0 means no window scope. A window target carries no rectangle, because its frame can
    // be asked for by id through windowBounds; a display target carries the frame just read.
    if (window != 0) {
        session->executor_->configure(InputCaptureTarget{InputCaptureTarget::Style::window, std::nullopt, window});
        session->executor_->setViewOnly(true);
    } else {
        session->executor_->configure(
            InputCaptureTarget{InputCaptureTarget::Style::display, session->displayFrame_, {}});
    }
    // Enabled last, once the target and the view-only state are in place.
    session->executor_->setEnabled(true);
    return session;
}

X11InputSession::~X11InputSession() {
    // When open() fails early there is no executor or queue yet, and drain() uses both.
    if (executor_) drain();
}

bool X11InputSession::submit(RemoteAction action, std::uint64_t epoch, std::function<void(HostInputExecutor::Receipt)> done) {
    const double now = Clock::system().uptimeSeconds();
    const auto admission = freshness_.admit(action, epoch, now);
    // The action is dropped here and `done` is not called; false is the only answer.
    if (admission == NativeInputFreshness::Admission::terminate) {
        executor_->release();
        return false;
    }
    // A lease counts as over at its exact deadline. Held input is let go and the lease cleared,
    // but the new action still goes on to the executor.
    if (const auto deadline = executor_->leaseDeadline(); deadline && now >= *deadline) {
        executor_->release();
        executor_->clearLease();
    }
    // Worked out before the action is moved into submit().
    const double expires = freshness_.postingDeadline(action, epoch);
    return executor_->submit(std::move(action), admission == NativeInputFreshness::Admission::upgraded, expires,
                             executor_->currentGeneration(), nullptr, nullptr, std::move(done));
}

void X11InputSession::drain() {
    queue_->sync([] {});
    // Coasting is polled every 10 ms for at most 300 rounds, so about 3 seconds; after that
    // drain() goes on even if it has not stopped. The second sync waits for work queued in the
    // meantime.
    for (int i = 0; i < 300 && executor_->coasting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue_->sync([] {});
    executor_->withDriver([this](RemoteInputDriver&) { poster_->restoreKeyboardMapping(); });
}

}  // namespace morlane
