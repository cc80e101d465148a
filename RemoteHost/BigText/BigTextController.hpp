#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Executor.hpp"
#include "Foundation/Log.hpp"
#include "RemoteHost/BigText/BigTextRestoreRecord.hpp"
#include "RemoteHost/BigText/BigTextWindowKeeper.hpp"
#include "RemoteHost/BigText/DisplayModeSwitching.hpp"
#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"
#include "RemoteShared/Records/DisplayDescriptor.hpp"
#include "RemoteShared/Records/ScaleStep.hpp"

namespace morlane {

// What big text can offer for one display now: its normal mode, the ladder and the live mode.
struct BigTextOffer {
    DisplayModeInfo baseline;
    std::vector<DisplayModeInfo> steps;
    DisplayModeInfo current;
    bool operator==(const BigTextOffer&) const = default;
};

// The host model's side, held weakly. Everything is called on the main executor.
class BigTextHost {
public:
    virtual ~BigTextHost() = default;
    // Phase, display, baseline or current changed.
    virtual void bigTextStateChanged() = 0;
    // Resumes capture on the display after a change; `done(true)` when it resumed on a screen the
    // controller owns. Must call `done` exactly once, on the main executor.
    virtual void bigTextResume(std::uint32_t display, std::function<void(bool)> done) = 0;
    // Stops capture, guests and remote input for the time of a change.
    virtual void bigTextQuiesce() = 0;
    virtual std::vector<int> bigTextRunningAppPIDs() = 0;
    virtual ScreenRect bigTextDisplayBounds(std::uint32_t display) = 0;
    // Sends the phone its display list with the error (none: success) and the request id.
    virtual void bigTextReply(std::optional<BigTextError> error, std::optional<std::string> requestID) = 0;
    // A change turned out to be somebody else's.
    virtual void bigTextForeignChange() = 0;
};

// Switches the shared display to a larger-text mode for the phone, keeps its windows where they
// were, and puts the normal mode and the windows back. One request at a time; confined to the
// main executor.
class BigTextController {
public:
    enum class Phase { idle, changing, applied, restoring };
    enum class RestoreReason { sessionEnded, displaySwitched, sessionOff, restoreButton };
    static std::optional<RestoreReason> restoreReason(std::string_view word);
    static const char* word(RestoreReason reason);

    struct ApplyRequest {
        std::uint32_t display = 0;
        double looksLikeWidth = 0;
        std::optional<std::string> requestID;
        bool operator==(const ApplyRequest&) const = default;
    };
    struct RestoreRequest {
        RestoreReason reason = RestoreReason::sessionEnded;
        std::optional<std::uint32_t> reply;  // the display whose outcome the phone is told
        std::optional<std::string> requestID;
        bool operator==(const RestoreRequest&) const = default;
    };
    struct Request {
        std::optional<ApplyRequest> apply;
        std::optional<RestoreRequest> restore;
        static Request forApply(ApplyRequest r) { return {std::move(r), std::nullopt}; }
        static Request forRestore(RestoreRequest r) { return {std::nullopt, std::move(r)}; }
        bool operator==(const Request&) const = default;
    };

    static constexpr double graceSeconds = 20;
    static constexpr double pollSeconds = 0.1;
    static constexpr double settleSeconds = 0.3;

    // `now` gives monotonic seconds; timers run on `main`. `verifiedCompletion` is off only with the
    // developer switch "disableBigTextVerifiedCompletion".
    // `restoreRecord` (may be null) keeps how to undo a big-text mode should the host be killed.
    BigTextController(DisplayModeSwitching& switcher, BigTextWindowKeeping& windows, Executor& main,
                      std::function<double()> now, bool verifiedCompletion = true,
                      BigTextRestoreStore* restoreRecord = nullptr);
    ~BigTextController();
    BigTextController(const BigTextController&) = delete;
    BigTextController& operator=(const BigTextController&) = delete;

    void setHost(std::weak_ptr<BigTextHost> host) { host_ = std::move(host); }

    Phase phase() const { return phase_; }
    std::optional<std::uint32_t> display() const { return display_; }
    const std::optional<DisplayModeInfo>& baseline() const { return baseline_; }
    const std::optional<DisplayModeInfo>& current() const { return current_; }
    bool restorePending() const { return restorePending_; }
    // While changing or restoring: the display being switched and the mode it goes to.
    struct ChangeTarget {
        std::uint32_t display = 0;
        DisplayModeInfo mode;
    };
    std::optional<ChangeTarget> changeTarget() const;
    bool isEngaged() const { return phase_ != Phase::idle || current_ || restorePending_; }
    bool ownsLiveConfiguration();
    OwnChangeRecognizer::Verdict screenChangeVerdict();

    std::optional<BigTextOffer> offer(std::uint32_t display);
    void enqueue(Request request);
    void observe(const DisplayReconfigurationEvent& event);
    void sessionEnded(RestoreReason reason);
    void connectionLost();
    void cancelGrace();
    // Synchronous best-effort restore when the application quits.
    void restoreForTermination();

    // The descriptor with its scale fields filled from the offer; unchanged without one.
    static DisplayDescriptor describe(DisplayDescriptor descriptor, const std::optional<BigTextOffer>& offer);

private:
    enum class Outcome { done, foreign, switchFailed, cancelled };
    using Done = std::function<void()>;

    std::shared_ptr<BigTextHost> host() const { return host_.lock(); }
    void run(Request request);
    void next();
    void reply(std::uint32_t display, std::optional<BigTextError> error);
    void stateChanged();
    void apply(double width, std::uint32_t display, Done done);
    void applyOn(double width, std::uint32_t display, Done done);
    void changeFor(const BigTextOffer& offer, const DisplayModeInfo& target, std::uint32_t display, Done done);
    void handleForeignApply(const DisplayModeInfo& target, std::uint32_t display);
    void restore(RestoreReason reason, std::optional<std::uint32_t> replyTo, Done done);
    void beginChange(const DisplayModeInfo& mode, std::uint32_t display);
    void change(const DisplayModeInfo& mode, std::uint32_t display, std::function<void(Outcome)> done);
    void poll(std::uint64_t token, std::function<void(Outcome)> done);
    void settle(std::uint64_t token, std::function<void(Outcome)> done);
    void after(double seconds, std::function<void()> task);
    BigTextScreenSnapshot screenSnapshot();
    bool configurationIsOurs(bool applied);
    bool liveModeIs(std::uint32_t display, const std::optional<DisplayModeInfo>& mode);
    void forget();
    bool nothingToUndo() const;

    DisplayModeSwitching& switcher_;
    BigTextWindowKeeping& windows_;
    Executor& main_;
    std::function<double()> now_;
    bool verifiedCompletion_;
    BigTextRestoreStore* restoreRecord_;
    std::weak_ptr<BigTextHost> host_;
    Log log_{"big-text"};

    Phase phase_ = Phase::idle;
    std::optional<std::uint32_t> display_;
    std::optional<DisplayModeInfo> baseline_;
    std::optional<DisplayModeInfo> current_;
    bool restorePending_ = false;
    std::optional<OwnChangeRecognizer> recognizer_;
    std::optional<BigTextScreenSnapshot> completedSnapshot_;
    std::optional<std::string> activeRequestID_;
    std::optional<Request> pending_;
    bool working_ = false;
    // The worker's run: bumped when quitting cancels it, so its late continuations stop.
    std::uint64_t workerToken_ = 0;
    std::uint64_t graceToken_ = 0;
    bool graceRunning_ = false;
    // Continuations hold this weakly: they do nothing once the controller is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace morlane
