/*
 * Puts windows back where they stood before big text, using two maps: before_ holds the frames
 * from ahead of the first change, after_ those measured once the latest change settled. The
 * expected order is snapshot, then recordSettled after each change with prepareStep ahead of each
 * further one, and at the end restore or discard. Window access runs on queue_ without lock_ held,
 * since the lock covers just the maps and generation_; discard and the getters therefore don't
 * wait for the window manager.
 */
#include "RemoteHost/BigText/BigTextWindowKeeper.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

namespace WindowRestorePlan {

bool close(const ScreenRect& a, const ScreenRect& b) {
    return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.width - b.width) <= 2 &&
           std::abs(a.height - b.height) <= 2;
}

std::vector<std::pair<WindowRef, ScreenRect>> moves(const WindowFrames& before, const WindowFrames& after,
                                                    const WindowFrames& now) {
    std::vector<std::pair<WindowRef, ScreenRect>> plan;
    for (const auto& [window, was] : before) {
        const auto settled = after.find(window);
        const auto current = now.find(window);
        if (settled == after.end() || current == now.end()) continue;
        // Taking x alone: a window that was at 100, settled at 50 and is now at 51 goes back to
        // 100. Found at 300 it has been moved since and stays there. One that big text barely
        // shifted, from 100 to 101, needs no move.
        if (close(current->second, settled->second) && !close(current->second, was)) plan.emplace_back(window, was);
    }
    std::stable_sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) {
        return a.second.width * a.second.height > b.second.width * b.second.height;
    });
    return plan;
}

}  // namespace WindowRestorePlan

BigTextWindowKeeper::BigTextWindowKeeper(WindowAccess& access, Executor& queue, Executor& main)
    : access_(access), queue_(queue), main_(main) {}

WindowFrames BigTextWindowKeeper::framesOf(const std::vector<WindowRef>& windows) {
    WindowFrames frames;
    for (WindowRef window : windows) {
        // An unreadable window gets no entry, and the later steps treat a missing entry as a
        // window to leave alone.
        if (auto frame = access_.frame(window)) frames[window] = *frame;
    }
    return frames;
}

void BigTextWindowKeeper::finish(std::function<void()> done) {
    // The completion runs even when a discard has voided the work, so it says that the step is
    // over, not that anything was recorded.
    if (done) main_.post(std::move(done));
}

void BigTextWindowKeeper::snapshot(const ScreenRect& within, const std::vector<int>& pids,
                                   std::function<void()> done) {
    std::uint64_t generation = 0;
    {
        MutexLock hold(lock_);
        // Read at the call, not when the queued work runs: a discard in between raises
        // generation_, and the comparison below then drops the result.
        generation = generation_;
    }
    queue_.post([this, within, pids, generation, done = std::move(done)]() mutable {
        WindowFrames frames = framesOf(access_.standardWindows(within, pids));
        {
            MutexLock hold(lock_);
            if (generation_ == generation) {
                before_ = std::move(frames);
                // Settled frames of an earlier round must not be compared with the new before_
                // frames.
                after_.clear();
            }
        }
        finish(std::move(done));
    });
}

void BigTextWindowKeeper::prepareStep(std::function<void()> done) {
    std::uint64_t generation = 0;
    {
        MutexLock hold(lock_);
        generation = generation_;
    }
    queue_.post([this, generation, done = std::move(done)]() mutable {
        WindowFrames settled;
        {
            MutexLock hold(lock_);
            settled = after_;
        }
        std::vector<WindowRef> windows;
        for (const auto& [window, frame] : settled) windows.push_back(window);
        const WindowFrames now = framesOf(windows);
        {
            MutexLock hold(lock_);
            if (generation_ == generation) {
                // Dropping a window here means restore won't touch it. This relies on
                // recordSettled having run since the snapshot: with after_ empty, no window counts
                // as untouched and before_ ends up empty.
                for (auto it = before_.begin(); it != before_.end();) {
                    const auto a = settled.find(it->first);
                    const auto n = now.find(it->first);
                    const bool untouched = a != settled.end() && n != now.end() &&
                                           WindowRestorePlan::close(n->second, a->second);
                    it = untouched ? std::next(it) : before_.erase(it);
                }
                for (auto it = after_.begin(); it != after_.end();) {
                    it = before_.count(it->first) != 0 ? std::next(it) : after_.erase(it);
                }
            }
        }
        finish(std::move(done));
    });
}

void BigTextWindowKeeper::recordSettled(std::function<void()> done) {
    std::uint64_t generation = 0;
    {
        MutexLock hold(lock_);
        generation = generation_;
    }
    queue_.post([this, generation, done = std::move(done)]() mutable {
        std::vector<WindowRef> windows;
        {
            MutexLock hold(lock_);
            for (const auto& [window, frame] : before_) windows.push_back(window);
        }
        // Only windows from the snapshot are measured, so one opened during big text is never
        // moved by restore.
        WindowFrames now = framesOf(windows);
        {
            MutexLock hold(lock_);
            if (generation_ == generation) after_ = std::move(now);
        }
        finish(std::move(done));
    });
}

void BigTextWindowKeeper::restore(std::function<void(int)> done) {
    queue_.post([this, done = std::move(done)]() mutable {
        WindowFrames before;
        WindowFrames after;
        {
            MutexLock hold(lock_);
            // Swapping takes the records out, so a second restore moves nothing and reports 0. The
            // same happens when a discard ran first, which is why no generation is needed here.
            before.swap(before_);
            after.swap(after_);
        }
        int moved = 0;
        if (!before.empty()) {
            std::vector<WindowRef> windows;
            for (const auto& [window, frame] : before) windows.push_back(window);
            const WindowFrames now = framesOf(windows);
            for (const auto& [window, frame] : WindowRestorePlan::moves(before, after, now)) {
                if (access_.setFrame(window, frame)) ++moved;
            }
        }
        if (done) main_.post([done = std::move(done), moved] { done(moved); });
    });
}

void BigTextWindowKeeper::discard() {
    MutexLock hold(lock_);
    before_.clear();
    after_.clear();
    // Raised under the same lock as the clearing, so queued work can't slip its old frames in
    // between the two.
    ++generation_;
}

WindowFrames BigTextWindowKeeper::before() const {
    MutexLock hold(lock_);
    return before_;
}

WindowFrames BigTextWindowKeeper::after() const {
    MutexLock hold(lock_);
    return after_;
}

}  // namespace morlane
