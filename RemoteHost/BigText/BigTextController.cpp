/*
 * Switches a display to a mode with larger text and later brings it back to the mode it had
 * before. Requests run one at a time with at most one waiting; each goes through apply or restore
 * to change, which issues the switch and polls until the screen shows it. recognizer_ describes
 * the change under way and completedSnapshot_ the last accepted arrangement, and comparing the
 * live screen with them tells the controller's own changes from foreign ones. display_, baseline_
 * and current_ hold what must be undone. Asynchronous steps check alive_ and workerToken_ first,
 * so steps left from a dropped chain do nothing.
 */
#include "RemoteHost/BigText/BigTextController.hpp"

#include <chrono>
#include <cmath>

#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

namespace {

// Indexed by the numeric value of RestoreReason in both directions, so the order here must follow
// the enum's order.
constexpr const char* reasonWords[] = {"sessionEnded", "displaySwitched", "sessionOff", "restoreButton"};

std::string errorWord(const std::optional<BigTextError>& error) {
    if (!error) return "none";
    return std::string(EnumWords<BigTextError>::words[static_cast<std::size_t>(*error)]);
}

}  // namespace

std::optional<BigTextController::RestoreReason> BigTextController::restoreReason(std::string_view word) {
    for (std::size_t i = 0; i < std::size(reasonWords); ++i) {
        if (word == reasonWords[i]) return static_cast<RestoreReason>(i);
    }
    return std::nullopt;
}

const char* BigTextController::word(RestoreReason reason) { return reasonWords[static_cast<std::size_t>(reason)]; }

BigTextController::BigTextController(DisplayModeSwitching& switcher, BigTextWindowKeeping& windows, Executor& main,
                                     std::function<double()> now, bool verifiedCompletion,
                                     BigTextRestoreStore* restoreRecord)
    : switcher_(switcher),
      windows_(windows),
      main_(main),
      now_(std::move(now)),
      verifiedCompletion_(verifiedCompletion),
      restoreRecord_(restoreRecord) {}

// Runs before the members are destroyed; from here on, delayed tasks fail to lock their weak
// pointer and do not touch the controller.
BigTextController::~BigTextController() { alive_.reset(); }

void BigTextController::after(double seconds, std::function<void()> task) {
    // A posted task is not withdrawn, it only becomes idle once the controller is gone. A task
    // that can go stale earlier has to check a token of its own.
    main_.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                    [weak = std::weak_ptr<int>(alive_), task = std::move(task)] {
                        if (weak.lock()) task();
                    });
}

// MARK: - Reading the screen

BigTextScreenSnapshot BigTextController::screenSnapshot() { return switcher_.snapshot(); }

bool BigTextController::liveModeIs(std::uint32_t display, const std::optional<DisplayModeInfo>& mode) {
    const auto live = switcher_.liveMode(display);
    // A mode that cannot be read is never a match, so a display that has disappeared counts as no
    // longer showing the expected mode.
    if (!live || !mode) return false;
    return live->ioModeID == mode->ioModeID;
}

// Compares the live screen with what this change should give: with applied true, the old
// arrangement with the target mode on the one display; with false, the old arrangement untouched.
// Without a change under way the answer is false.
bool BigTextController::configurationIsOurs(bool applied) {
    if (!recognizer_) return false;
    const BigTextScreenSnapshot live = screenSnapshot();
    OnlineDisplays online;
    for (const auto& [display, frame] : live.frames) online.insert(display);
    // A display added or removed rules out ownership, even if the mode on the target display is
    // right.
    if (recognizer_->sawStructuralChange || online != recognizer_->onlineBefore) return false;
    if (!recognizer_->before) return true;
    if (applied) {
        return recognizer_->before->matchesChange(recognizer_->display, recognizer_->target, online, live.frames,
                                                  live.modeIDs);
    }
    return recognizer_->before->matches(online, live.frames, live.modeIDs);
}

bool BigTextController::ownsLiveConfiguration() {
    // During a change either arrangement may be live, so the mode now on the display decides which
    // one to compare with.
    if (recognizer_) return configurationIsOurs(liveModeIs(recognizer_->display, recognizer_->target));
    if (!completedSnapshot_) return false;
    const BigTextScreenSnapshot live = screenSnapshot();
    OnlineDisplays online;
    for (const auto& [display, frame] : live.frames) online.insert(display);
    return completedSnapshot_->matches(online, live.frames, live.modeIDs);
}

OwnChangeRecognizer::Verdict BigTextController::screenChangeVerdict() {
    const BigTextScreenSnapshot live = screenSnapshot();
    OnlineDisplays online;
    for (const auto& [display, frame] : live.frames) online.insert(display);
    if (recognizer_) return recognizer_->screenChangeVerdict(now_(), online, live.frames, live.modeIDs);
    // After a change, late notices about it still count as own as long as the screen matches the
    // accepted arrangement.
    if (completedSnapshot_ && completedSnapshot_->matches(online, live.frames, live.modeIDs)) {
        return OwnChangeRecognizer::Verdict::own;
    }
    return OwnChangeRecognizer::Verdict::foreign;
}

std::optional<BigTextOffer> BigTextController::offer(std::uint32_t display) {
    const auto live = switcher_.liveMode(display);
    if (!live) return std::nullopt;
    BigTextOffer offer;
    offer.current = *live;
    // Once a display is switched, its live mode is already a step. Steps are still computed from
    // the remembered baseline: with a baseline of 1920 and a current width of 1600, the offer
    // stays based on 1920.
    offer.baseline = display_ == display && baseline_ ? *baseline_ : *live;
    offer.steps = BigTextSteps::steps(offer.baseline, switcher_.modes(display));
    return offer;
}

DisplayDescriptor BigTextController::describe(DisplayDescriptor descriptor, const std::optional<BigTextOffer>& offer) {
    // Without an offer the descriptor goes back unchanged, with no scale fields filled in here.
    if (!offer) return descriptor;
    std::vector<ScaleStep> steps;
    for (const auto& step : offer->steps) {
        steps.push_back({static_cast<double>(step.width), static_cast<double>(step.height)});
    }
    descriptor.scaleSteps = std::move(steps);
    descriptor.scaleBaselineWidth = static_cast<double>(offer->baseline.width);
    descriptor.scaleCurrentWidth = static_cast<double>(offer->current.width);
    return descriptor;
}

// MARK: - Requests

void BigTextController::enqueue(Request request) {
    if (!working_) {
        // Set before run, because a request can finish synchronously and next then clears the
        // flag; setting it afterwards would leave the controller busy for good.
        working_ = true;
        run(std::move(request));
        return;
    }
    // A newer request replaces the waiting one. If the replaced request expects an answer it gets
    // busy; a restore without a reply display is dropped silently.
    if (pending_ && (pending_->apply || (pending_->restore && pending_->restore->reply))) {
        const auto id = pending_->apply ? pending_->apply->requestID : pending_->restore->requestID;
        const std::uint32_t display = pending_->apply ? pending_->apply->display : *pending_->restore->reply;
        // reply sends activeRequestID_, so the displaced request's id is put in for this one
        // answer and the running request's id is put back after it.
        const auto saved = activeRequestID_;
        activeRequestID_ = id;
        reply(display, BigTextError::busy);
        activeRequestID_ = saved;
    }
    pending_ = std::move(request);
}

void BigTextController::run(Request request) {
    const std::uint64_t token = workerToken_;
    auto done = [this, token, weak = std::weak_ptr<int>(alive_)] {
        // restoreForTermination raises workerToken_, so a late completion from before it can
        // neither clear the recognizer nor start another request.
        if (!weak.lock() || token != workerToken_) return;
        // The recognizer lives until the whole request is finished, since the final checks after
        // the switch still compare against it.
        recognizer_.reset();
        next();
    };
    if (request.apply) {
        activeRequestID_ = request.apply->requestID;
        apply(request.apply->looksLikeWidth, request.apply->display, done);
    } else {
        activeRequestID_ = request.restore->requestID;
        restore(request.restore->reason, request.restore->reply, done);
    }
}

void BigTextController::next() {
    if (!pending_) {
        working_ = false;
        return;
    }
    // Taken out and cleared before running: if the request finishes synchronously, next is called
    // again and must not find the same request.
    Request request = std::move(*pending_);
    pending_.reset();
    run(std::move(request));
}

void BigTextController::reply(std::uint32_t display, std::optional<BigTextError> error) {
    const auto live = switcher_.liveMode(display);
    log_.info("scale result display={} error={} currentWidth={}",
              {pub(std::to_string(display)), pub(errorWord(error)), pub(std::to_string(live ? live->width : 0))});
    // The answer carries activeRequestID_, so it must belong to the request being answered. The
    // width in the log is 0 if the display cannot be read.
    if (auto h = host()) h->bigTextReply(error, activeRequestID_);
}

void BigTextController::stateChanged() {
    if (auto h = host()) h->bigTextStateChanged();
}

// Gives up the undo state without touching the display's mode, and clears the stored record so
// that a later start has nothing to undo. recognizer_ stays, because callers still use it for
// their closing checks.
void BigTextController::forget() {
    windows_.discard();
    completedSnapshot_.reset();
    current_.reset();
    baseline_.reset();
    display_.reset();
    restorePending_ = false;
    phase_ = Phase::idle;
    if (restoreRecord_) restoreRecord_->clear();
}

bool BigTextController::nothingToUndo() const {
    // A running request counts as something to undo even before current_ is set, because its
    // switch may still go through.
    return phase_ == Phase::idle && !current_ && !restorePending_ && !working_;
}

// MARK: - Apply

void BigTextController::apply(double width, std::uint32_t d, Done done) {
    // The mode was changed from outside since the last step. That choice stands, and the live mode
    // becomes the starting point for this request.
    if (display_ && current_ && !liveModeIs(*display_, current_)) {
        forget();
        stateChanged();
    }
    // One display at a time can be enlarged, as there is one baseline. A request for another
    // display first restores the old one and applies in the completion.
    if (display_ && *display_ != d) {
        restore(RestoreReason::displaySwitched, std::nullopt,
                [this, width, d, done, token = workerToken_, weak = std::weak_ptr<int>(alive_)] {
                    if (!weak.lock() || token != workerToken_) return;
                    recognizer_.reset();
                    // A display still remembered here means its restore did not complete. Its
                    // baseline is still needed, so the new request fails instead of overwriting
                    // it.
                    if (display_) {
                        reply(d, BigTextError::failed);
                        done();
                        return;
                    }
                    applyOn(width, d, done);
                });
        return;
    }
    applyOn(width, d, std::move(done));
}

void BigTextController::applyOn(double width, std::uint32_t d, Done done) {
    const auto offered = offer(d);
    if (!offered) {
        reply(d, BigTextError::failed);
        done();
        return;
    }
    const auto target = BigTextSteps::nearest(width, offered->steps);
    if (!target) {
        // With no matching step, a width at or above the baseline is answered as success without a
        // switch, and a smaller one as unsupported.
        reply(d, width >= offered->baseline.width ? std::nullopt : std::optional(BigTextError::unsupported));
        done();
        return;
    }
    // The wanted mode is already live, so success is reported without interrupting capture or
    // moving windows.
    if (target->ioModeID == offered->current.ioModeID) {
        reply(d, std::nullopt);
        done();
        return;
    }
    changeFor(*offered, *target, d, std::move(done));
}

void BigTextController::changeFor(const BigTextOffer& offered, const DisplayModeInfo& target, std::uint32_t d,
                                  Done done) {
    // True when going from the baseline to a step, false between two steps. Later steps keep the
    // original baseline, so one restore goes all the way back.
    const bool first = !current_;
    // Written before the switch can go out, so that a killed host's successor can undo it.
    if (restoreRecord_) restoreRecord_->save(d, first ? offered.baseline : *baseline_, target);
    // Takes its snapshot of the screen before anything moves. Capture is quiesced next, then the
    // windows are recorded, and the switch itself goes out last.
    beginChange(target, d);
    phase_ = Phase::changing;
    stateChanged();
    if (auto h = host()) h->bigTextQuiesce();
    const std::uint64_t token = workerToken_;
    auto afterWindows = [this, target, d, first, done, token, weak = std::weak_ptr<int>(alive_)] {
        if (!weak.lock() || token != workerToken_) return;
        change(target, d, [this, target, d, first, done, token, weak](Outcome outcome) {
            if (!weak.lock() || token != workerToken_) return;
            switch (outcome) {
                case Outcome::done:
                    // The windows are recorded again in the new mode before capture resumes. This
                    // takes time, so the arrangement is checked once more when it is finished.
                    windows_.recordSettled([this, target, d, done, token, weak] {
                        if (!weak.lock() || token != workerToken_) return;
                        if (!configurationIsOurs(true)) {
                            handleForeignApply(target, d);
                            done();
                            return;
                        }
                        // current_ is set only after the switch is confirmed; until then the old
                        // value, or none, is what a failure falls back to.
                        current_ = target;
                        restorePending_ = false;
                        phase_ = Phase::applied;
                        auto resumed = [this, target, d, done, token, weak](bool ok) {
                            if (!weak.lock() || token != workerToken_) return;
                            // Resuming capture is asynchronous too, and the screen may have been
                            // changed in the meantime.
                            if (!configurationIsOurs(true)) {
                                handleForeignApply(target, d);
                                done();
                                return;
                            }
                            completedSnapshot_ = screenSnapshot();
                            if (ok) {
                                reply(d, std::nullopt);
                            } else {
                                log_.error("mode applied; capture resume unverified display={}",
                                           {pub(std::to_string(d))});
                                // The mode stays applied either way. With verifiedCompletion_ the
                                // confirmed mode is enough for success; otherwise an unconfirmed
                                // capture resume is reported as failed.
                                reply(d, verifiedCompletion_ ? std::nullopt
                                                             : std::optional(BigTextError::failed));
                            }
                            stateChanged();
                            done();
                        };
                        if (auto h = host()) {
                            h->bigTextResume(d, resumed);
                        } else {
                            // Without a host nobody can confirm that capture resumed, so this
                            // takes the unverified path.
                            resumed(false);
                        }
                    });
                    return;
                case Outcome::foreign:
                    handleForeignApply(target, d);
                    break;
                case Outcome::switchFailed: {
                    // After a failed first switch there is nothing to undo. After a failed later
                    // step the previous one is still live, so the stored record, already written
                    // for the new target, goes back to current_.
                    if (first) {
                        forget();
                    } else {
                        phase_ = Phase::applied;
                        if (restoreRecord_ && current_) restoreRecord_->save(d, *baseline_, *current_);
                    }
                    auto finish = [this, d, done, token, weak](bool) {
                        if (!weak.lock() || token != workerToken_) return;
                        // The screen should still look as it did before the attempt. If so, that
                        // arrangement is accepted, so that later notices about it count as own.
                        if (configurationIsOurs(false)) completedSnapshot_ = screenSnapshot();
                        reply(d, BigTextError::failed);
                        stateChanged();
                        done();
                    };
                    if (auto h = host()) {
                        h->bigTextResume(d, finish);
                    } else {
                        finish(false);
                    }
                    return;
                }
                case Outcome::cancelled:
                    return;
            }
            done();
        });
    };
    if (first) {
        // Set before the asynchronous window snapshot, so that restoreForTermination knows the
        // baseline even while the first change is still being prepared.
        display_ = d;
        baseline_ = offered.baseline;
        auto h = host();
        windows_.snapshot(h ? h->bigTextDisplayBounds(d) : ScreenRect{},
                          h ? h->bigTextRunningAppPIDs() : std::vector<int>{}, afterWindows);
    } else {
        windows_.prepareStep(afterWindows);
    }
}

void BigTextController::handleForeignApply(const DisplayModeInfo& target, std::uint32_t d) {
    windows_.discard();
    const auto live = switcher_.liveMode(d);
    // If the switch never went out, or another mode is live, the previous step is kept only when
    // it is the live one; otherwise the undo state is dropped.
    if (!recognizer_ || recognizer_->preparing || (live && live->ioModeID != target.ioModeID)) {
        if (current_ && live && live->ioModeID == current_->ioModeID) {
            phase_ = Phase::applied;
        } else {
            forget();
        }
    } else {
        // The target mode was reached, or the display cannot be read, while something else changed
        // around it. It is still recorded as applied so that a restore can undo it.
        current_ = target;
        phase_ = Phase::applied;
    }
    reply(d, BigTextError::failed);
    if (auto h = host()) h->bigTextForeignChange();
    stateChanged();
}

// MARK: - Changing the mode

std::optional<BigTextController::ChangeTarget> BigTextController::changeTarget() const {
    // Both tests matter: the recognizer remains until the request is done, by which time the phase
    // may already be applied or idle.
    if ((phase_ != Phase::changing && phase_ != Phase::restoring) || !recognizer_) return std::nullopt;
    return ChangeTarget{recognizer_->display, recognizer_->target};
}

void BigTextController::beginChange(const DisplayModeInfo& mode, std::uint32_t display) {
    const BigTextScreenSnapshot snapshot = screenSnapshot();
    // From here the recognizer judges screen changes, and the old accepted arrangement must not
    // vouch for them any more.
    completedSnapshot_.reset();
    OwnChangeRecognizer recognizer;
    recognizer.display = display;
    recognizer.target = mode;
    for (const auto& [d, frame] : snapshot.frames) recognizer.onlineBefore.insert(d);
    recognizer.startedAt = now_();
    // Marks that no switch has been issued yet. change clears this and restarts startedAt, so the
    // time spent on windows does not count against the time limit.
    recognizer.preparing = true;
    recognizer.before = snapshot;
    recognizer_ = recognizer;
}

void BigTextController::change(const DisplayModeInfo& mode, std::uint32_t display,
                               std::function<void(Outcome)> done) {
    const std::uint64_t token = workerToken_;
    if (!recognizer_) return done(Outcome::cancelled);
    // Catches a change made from outside during the preparation, before a switch is laid on top of
    // it.
    if (!configurationIsOurs(false)) return done(Outcome::foreign);
    // The display already has the target mode, so there is no switch to issue and no notice to
    // wait for.
    if (liveModeIs(display, mode)) {
        recognizer_->preparing = false;
        recognizer_->startedAt = now_();
        return done(Outcome::done);
    }
    // Cleared before the switch goes out, because notices can arrive during the call and observe
    // handles them differently while preparing.
    recognizer_->preparing = false;
    recognizer_->startedAt = now_();
    if (!switcher_.apply(mode, display).applied) return done(Outcome::switchFailed);
    poll(token, std::move(done));
}

void BigTextController::poll(std::uint64_t token, std::function<void(Outcome)> done) {
    if (!recognizer_ || token != workerToken_) return done(Outcome::cancelled);
    const BigTextScreenSnapshot live = screenSnapshot();
    OnlineDisplays online;
    for (const auto& [display, frame] : live.frames) online.insert(display);
    if (recognizer_->screenChangeVerdict(now_(), online, live.frames, live.modeIDs) ==
        OwnChangeRecognizer::Verdict::foreign) {
        return done(Outcome::foreign);
    }
    // With verifiedCompletion_ the live arrangement itself is proof enough, and no mode notice has
    // to arrive first.
    if (verifiedCompletion_ && !recognizer_->preparing && configurationIsOurs(true)) {
        return settle(token, std::move(done));
    }
    if (recognizer_->sawStructuralChange || online != recognizer_->onlineBefore) return done(Outcome::foreign);
    const auto it = live.modeIDs.find(recognizer_->display);
    // Otherwise the mode id alone is not enough: the recognizer must also have seen the set-mode
    // notice.
    if (it != live.modeIDs.end() && recognizer_->sawSetMode && it->second == recognizer_->target.ioModeID) {
        return settle(token, std::move(done));
    }
    // A switch that was accepted but never showed up in time ends as foreign, not as switchFailed,
    // since the screen's state is then uncertain.
    if (now_() - recognizer_->startedAt > OwnChangeRecognizer::timeLimitSeconds) return done(Outcome::foreign);
    after(pollSeconds, [this, token, done = std::move(done)]() mutable { poll(token, std::move(done)); });
}

void BigTextController::settle(std::uint64_t token, std::function<void(Outcome)> done) {
    // The first match may not last, so the arrangement is compared again after a pause; a change
    // within that pause turns the result into foreign.
    after(settleSeconds, [this, token, done = std::move(done)] {
        if (!recognizer_ || token != workerToken_) return done(Outcome::cancelled);
        done(configurationIsOurs(true) ? Outcome::done : Outcome::foreign);
    });
}

// MARK: - Restore

void BigTextController::restore(RestoreReason reason, std::optional<std::uint32_t> replyTo, Done done) {
    // The display no longer has the mode set here, so restoring would override someone else's
    // choice. The undo state is dropped and the request then ends as having nothing to do.
    if (display_ && current_ && !liveModeIs(*display_, current_)) {
        forget();
        stateChanged();
    }
    // Having nothing to restore counts as success. restorePending_ lets an earlier restore that
    // did not go through be tried again.
    if (!(display_ && baseline_ && (current_ || restorePending_))) {
        if (replyTo) reply(*replyTo, std::nullopt);
        done();
        return;
    }
    const std::uint32_t d = *display_;
    const DisplayModeInfo target = *baseline_;
    // For these two reasons capture is paused around the switch and resumed afterwards. The other
    // restores leave capture alone.
    const bool flagged = reason == RestoreReason::sessionOff || reason == RestoreReason::restoreButton;
    beginChange(target, d);
    phase_ = Phase::restoring;
    stateChanged();
    if (flagged) {
        if (auto h = host()) h->bigTextQuiesce();
    }
    const std::uint64_t token = workerToken_;
    const std::weak_ptr<int> weak = alive_;
    change(target, d, [this, d, flagged, replyTo, done, token, weak](Outcome outcome) {
        if (!weak.lock() || token != workerToken_) return;
        auto answer = [this, replyTo](std::optional<BigTextError> error) {
            if (replyTo) reply(*replyTo, error);
        };
        switch (outcome) {
            case Outcome::done: {
                // The baseline is back, so the undo state and the stored record go before the
                // windows are moved; a termination from here on finds nothing left to restore.
                current_.reset();
                baseline_.reset();
                display_.reset();
                restorePending_ = false;
                phase_ = Phase::idle;
                if (restoreRecord_) restoreRecord_->clear();
                windows_.restore(nullptr);
                // Asked after the window restore. If something else changed the screen meanwhile,
                // the remaining window data is discarded and the host is told.
                const bool ours = configurationIsOurs(true);
                if (!ours) {
                    windows_.discard();
                    if (auto h = host()) h->bigTextForeignChange();
                }
                auto finish = [this, answer, done, token, weak](bool bad) {
                    if (!weak.lock() || token != workerToken_) return;
                    if (configurationIsOurs(!bad)) completedSnapshot_ = screenSnapshot();
                    answer(bad ? std::optional(BigTextError::failed) : std::nullopt);
                    stateChanged();
                    done();
                };
                if (flagged) {
                    auto resumed = [this, d, ours, finish](bool ok) {
                        if (!ok) {
                            log_.error("restore complete; capture resume unverified display={}",
                                       {pub(std::to_string(d))});
                        }
                        // A restore fails if the arrangement is not the expected one, or if
                        // capture did not resume and verifiedCompletion_ is off.
                        finish(!ours || (!ok && !verifiedCompletion_));
                    };
                    if (auto h = host()) {
                        h->bigTextResume(d, resumed);
                    } else {
                        resumed(false);
                    }
                } else {
                    finish(!ours);
                }
                return;
            }
            case Outcome::foreign: {
                const auto live = switcher_.liveMode(d);
                // If the step is no longer live there is nothing left to undo. If it is still
                // live, or the display cannot be read, the restore stays pending for a later
                // request.
                if (!current_ || (live && live->ioModeID != current_->ioModeID)) {
                    forget();
                } else {
                    restorePending_ = true;
                    phase_ = Phase::idle;
                }
                if (flagged) {
                    answer(BigTextError::failed);
                    if (auto h = host()) h->bigTextForeignChange();
                    stateChanged();
                } else {
                    if (configurationIsOurs(true)) completedSnapshot_ = screenSnapshot();
                    answer(std::nullopt);
                    stateChanged();
                }
                break;
            }
            case Outcome::switchFailed: {
                // The display is still enlarged. An unflagged restore is marked pending, which
                // keeps nothingToUndo false so that a later event can retry; a flagged one goes
                // back to applied unless a restore was already pending.
                if (!flagged) restorePending_ = true;
                phase_ = restorePending_ ? Phase::idle : Phase::applied;
                auto finish = [this, answer, done, token, weak](bool) {
                    if (!weak.lock() || token != workerToken_) return;
                    if (configurationIsOurs(false)) completedSnapshot_ = screenSnapshot();
                    answer(BigTextError::failed);
                    stateChanged();
                    done();
                };
                if (flagged) {
                    auto resumed = [this, d, finish](bool ok) {
                        if (!ok) {
                            log_.error("restore complete; capture resume unverified display={}",
                                       {pub(std::to_string(d))});
                        }
                        finish(ok);
                    };
                    if (auto h = host()) {
                        h->bigTextResume(d, resumed);
                    } else {
                        resumed(false);
                    }
                } else {
                    finish(false);
                }
                return;
            }
            case Outcome::cancelled:
                return;
        }
        done();
    });
}

// MARK: - Notices

void BigTextController::observe(const DisplayReconfigurationEvent& event) {
    if (recognizer_) {
        // Before the switch goes out, a notice that changes nothing in the arrangement is dropped,
        // so it cannot be mistaken for the switch's own notice.
        if (recognizer_->preparing && !event.structural() && configurationIsOurs(false)) return;
        if (verifiedCompletion_) {
            // Notices about the target display and structural ones go to the recognizer. Those
            // about other displays are ignored while the arrangement is still the expected one.
            if (event.display == recognizer_->display || event.structural()) {
                recognizer_->observe(event);
                return;
            }
            if (configurationIsOurs(!recognizer_->preparing)) return;
        }
        recognizer_->observe(event);
        return;
    }
    if (phase_ == Phase::changing || phase_ == Phase::restoring) return;
    // A begin notice comes before the change takes effect, so the live mode would still be the old
    // one; the notice that follows is used instead.
    if ((event.flags & DisplayReconfigurationEvent::beginConfiguration) != 0) return;
    if (!display_ || !current_) return;
    const auto live = switcher_.liveMode(*display_);
    if (!live) return;
    // Someone picked another mode while a step was applied. It is left in place and the undo state
    // is dropped, so no later restore overrides it.
    if (live->ioModeID != current_->ioModeID) {
        forget();
        stateChanged();
    }
}

// MARK: - Session events

void BigTextController::sessionEnded(RestoreReason reason) {
    log_.info("restore requested reason={}", {pub(word(reason))});
    // Stops a running grace timer, which would otherwise queue a second restore later.
    cancelGrace();
    if (nothingToUndo()) return;
    // Only the restore button gets an answer, addressed to the enlarged display; restores for
    // other reasons run without one.
    enqueue(Request::forRestore(
        {reason, reason == RestoreReason::restoreButton ? display_ : std::nullopt, std::nullopt}));
}

void BigTextController::connectionLost() {
    log_.info("unexpected disconnect; restore grace={}s", {pub("20.0")});
    cancelGrace();
    if (nothingToUndo()) return;
    graceRunning_ = true;
    // The delayed task keeps this number. A cancel or a second disconnect raises the counter, so
    // an older task that still fires finds a mismatch and does nothing.
    const std::uint64_t token = ++graceToken_;
    after(graceSeconds, [this, token] {
        if (token != graceToken_ || !graceRunning_) return;
        graceRunning_ = false;
        sessionEnded(RestoreReason::sessionEnded);
    });
}

void BigTextController::cancelGrace() {
    ++graceToken_;
    graceRunning_ = false;
}

void BigTextController::restoreForTermination() {
    // Cuts off the running request: its callbacks hold the old token and return early. The rest of
    // this method works synchronously, without polling or waiting for windows.
    ++workerToken_;
    working_ = false;
    cancelGrace();
    pending_.reset();
    std::optional<std::int64_t> issued;
    // A switch may have gone out without being confirmed, so that current_ does not show it yet.
    // Its target id is read here because the next line discards the recognizer.
    if (recognizer_ && !recognizer_->preparing) issued = recognizer_->target.ioModeID;
    recognizer_.reset();
    if (!display_ || !baseline_) return;
    const auto live = switcher_.liveMode(*display_);
    // Restores only a mode that was set here. With baseline 10, current 12 and issued 14, a live
    // 12 or 14 is switched back, 10 needs nothing, and 17 is someone else's choice and stays.
    if (live && ((current_ && live->ioModeID == current_->ioModeID) || (issued && live->ioModeID == *issued)) &&
        live->ioModeID != baseline_->ioModeID) {
        phase_ = Phase::restoring;
        stateChanged();
        switcher_.apply(*baseline_, *display_);
    }
    // Also clears the stored record, whether or not a switch was needed; the result of the switch
    // above is not looked at.
    forget();
}

}  // namespace morlane
