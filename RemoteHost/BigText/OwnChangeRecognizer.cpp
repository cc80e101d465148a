/*
 * Tells a display change made by big text from one made by something else. observe turns
 * reconfiguration events into flags, and screenChangeVerdict weighs these with the live displays,
 * frames and mode ids against the snapshot in before. The snapshot answers two questions: whether
 * nothing has changed, and whether exactly the requested mode switch has happened.
 */
#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"

#include <cmath>

namespace morlane {
namespace {

// Strictly less than one point, so a difference of exactly 1 already counts as a change.
bool within1(double a, double b) { return std::abs(a - b) < 1; }

// Keys are unique on both sides, so equal sizes with every map key online mean the same set of
// displays.
template <typename Map>
bool keysEqual(const Map& map, const OnlineDisplays& online) {
    if (map.size() != online.size()) return false;
    for (const auto& [key, value] : map) {
        if (online.count(key) == 0) return false;
    }
    return true;
}

std::optional<std::int64_t> modeOf(const DisplayModeIDs& ids, std::uint32_t display) {
    const auto it = ids.find(display);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool BigTextScreenSnapshot::matches(const OnlineDisplays& online, const DisplayFrames& liveFrames,
                                    const DisplayModeIDs& liveModeIDs) const {
    if (!keysEqual(frames, online) || !keysEqual(liveFrames, online) || !keysEqual(modeIDs, online)) {
        return false;
    }
    if (liveModeIDs != modeIDs) return false;
    for (const auto& [display, old] : frames) {
        const auto live = liveFrames.find(display);
        if (live == liveFrames.end()) return false;
        const ScreenRect& now = live->second;
        if (!within1(now.width, old.width) || !within1(now.height, old.height) || !within1(now.x, old.x) ||
            !within1(now.y, old.y)) {
            return false;
        }
    }
    return true;
}

bool BigTextScreenSnapshot::matchesChange(std::uint32_t display, const DisplayModeInfo& target,
                                          const OnlineDisplays& online, const DisplayFrames& liveFrames,
                                          const DisplayModeIDs& liveModeIDs) const {
    if (!keysEqual(frames, online) || !keysEqual(liveFrames, online) || !keysEqual(liveModeIDs, online)) {
        return false;
    }
    if (frames.empty()) return false;
    const auto oldIt = frames.find(display);
    const auto newIt = liveFrames.find(display);
    if (oldIt == frames.end() || newIt == liveFrames.end()) return false;
    // A display with no live mode id fails here too, since an empty optional never equals a value.
    if (modeOf(liveModeIDs, display) != target.ioModeID) return false;
    const ScreenRect& oldFrame = oldIt->second;
    const ScreenRect& newFrame = newIt->second;
    // The switched display must keep its origin and take the target's logical size, not its pixel
    // size.
    if (!within1(newFrame.x, oldFrame.x) || !within1(newFrame.y, oldFrame.y)) return false;
    if (!within1(newFrame.width, target.width) || !within1(newFrame.height, target.height)) return false;
    // Neighbours may stay put or follow the edge that moved. If 1920×1080 at the origin becomes
    // 1280×720, dW is -640 and dH is -360: a display at x 1920 may remain there or move to 1280,
    // and one at y 1080 may remain or move to 720.
    const double dW = newFrame.width - oldFrame.width;
    const double dH = newFrame.height - oldFrame.height;
    for (const auto& [other, old] : frames) {
        if (other == display) continue;
        // Two missing ids compare equal, but a mode that appeared, vanished or differs on another
        // display rules the change out.
        if (modeOf(liveModeIDs, other) != modeOf(modeIDs, other)) return false;
        const auto live = liveFrames.find(other);
        if (live == liveFrames.end()) return false;
        const ScreenRect& now = live->second;
        if (!within1(now.width, old.width) || !within1(now.height, old.height)) return false;
        const bool right = old.x >= oldFrame.maxX() - 1;
        if (!within1(now.x, old.x) && !(right && within1(now.x, old.x + dW))) return false;
        const bool below = old.y >= oldFrame.maxY() - 1;
        if (!within1(now.y, old.y) && !(below && within1(now.y, old.y + dH))) return false;
    }
    return true;
}

void OwnChangeRecognizer::observe(const DisplayReconfigurationEvent& event) {
    if ((event.flags & DisplayReconfigurationEvent::beginConfiguration) != 0) return;
    if (event.structural()) {
        // Nothing in observe resets this flag, so one such event makes every later verdict foreign
        // until it is cleared elsewhere.
        sawStructuralChange = true;
        return;
    }
    // While preparing, the switch has not been made yet, so an event that gets this far can't be
    // its result, even on the same display.
    if (preparing) {
        sawStructuralChange = true;
        return;
    }
    if ((event.flags & DisplayReconfigurationEvent::setMode) != 0) {
        if (event.display == display) {
            sawSetMode = true;
        } else {
            sawStructuralChange = true;
        }
    }
}

OwnChangeRecognizer::Verdict OwnChangeRecognizer::screenChangeVerdict(double now, const OnlineDisplays& online,
                                                                      const DisplayFrames& liveFrames,
                                                                      const DisplayModeIDs& liveModeIDs) const {
    if (sawStructuralChange) return Verdict::foreign;
    if (online != onlineBefore) return Verdict::foreign;
    if (!before) return Verdict::foreign;
    // Before the switch, own means that the screen still equals the snapshot.
    if (preparing) return before->matches(online, liveFrames, liveModeIDs) ? Verdict::own : Verdict::foreign;
    // Tested ahead of the time limit, so a finished switch is recognized however late it is seen.
    if (before->matchesChange(display, target, online, liveFrames, liveModeIDs)) return Verdict::own;
    // Exactly at the limit still counts as in time; the negated form makes a NaN time foreign.
    if (!(now - startedAt <= timeLimitSeconds)) return Verdict::foreign;
    const std::optional<std::int64_t> beforeMode = modeOf(before->modeIDs, display);
    if (const auto liveMode = modeOf(liveModeIDs, display)) {
        // Past this check the display reports its old mode or none at all, so the two tests below
        // only deal with state that lags behind.
        if (!beforeMode || *beforeMode != *liveMode) return Verdict::foreign;
    }
    // Fills in the old id where the live one is missing, so that a display briefly without a mode
    // but with unchanged frames counts as in progress.
    DisplayModeIDs stillOld = liveModeIDs;
    if (beforeMode) {
        stillOld[display] = *beforeMode;
    } else {
        stillOld.erase(display);
    }
    if (before->matches(online, liveFrames, stillOld)) return Verdict::inProgress;
    // Covers the opposite lag: the frames already show the target's size while the mode id is
    // still old or absent.
    DisplayModeIDs alreadyNew = liveModeIDs;
    alreadyNew[display] = target.ioModeID;
    if (before->matchesChange(display, target, online, liveFrames, alreadyNew)) return Verdict::inProgress;
    return Verdict::foreign;
}

}  // namespace morlane
