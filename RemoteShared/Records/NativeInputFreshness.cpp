/*
 * Tracks which input tokens are still good and decides from them what happens to an incoming
 * action. A token enters the issued list in capability, is matched by admit when an action
 * arrives, and is looked up again by postingDeadline when the action is about to be posted. The
 * first action admitted with a fresh token sets the upgraded flag, and from then on the other
 * methods judge by the stricter rules. The clock is passed in by the caller, so the values given
 * must come from one time base.
 */
#include "RemoteShared/Records/NativeInputFreshness.hpp"

#include <algorithm>
#include <limits>

#include "Foundation/Uuid.hpp"

namespace morlane {

NativeInteraction NativeInputFreshness::capability(std::uint64_t epoch, double now,
                                                   double doubleClickInterval) {
    // Written as a negated comparison so that an entry whose expiry equals now, or is NaN, is
    // dropped too.
    std::erase_if(issued, [&](const Issued& entry) { return entry.epoch != epoch || !(entry.expires > now); });
    const std::size_t before = issued.size();
    Issued entry{Uuid::random().uppercaseString(), epoch, now + lifetime};
    NativeInteraction interaction;
    interaction.version = 1;
    interaction.token = entry.value;
    interaction.doubleClickInterval = doubleClickInterval;
    issued.push_back(std::move(entry));
    // The new entry is already in the list, so its size is before + 1 and the subtraction stays
    // inside it: with limit 8 and 8 live tokens there are 9 entries, and the single oldest one
    // goes.
    if (before >= limit) {
        issued.erase(issued.begin(), issued.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return interaction;
}

NativeInputFreshness::Admission NativeInputFreshness::admit(const RemoteAction& action,
                                                            std::uint64_t epoch, double now) {
    if (action.epoch != epoch) return Admission::terminate;
    if (!action.interaction) return upgraded ? Admission::terminate : Admission::legacy;
    const auto& interaction = *action.interaction;
    if (!interaction.token || interaction.version != 1) return Admission::terminate;
    // A match does not consume the token, so several actions may carry the same one until it
    // expires.
    const bool fresh = std::any_of(issued.begin(), issued.end(), [&](const Issued& entry) {
        return entry.value == *interaction.token && entry.epoch == epoch && entry.expires > now;
    });
    if (!fresh) return Admission::terminate;
    upgraded = true;
    return Admission::upgraded;
}

// Does not look at the clock: the caller compares the result with its own now. A token that
// capability has since pruned gives -infinity.
double NativeInputFreshness::postingDeadline(const RemoteAction& action, std::uint64_t epoch) const {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!action.interaction) return upgraded ? -infinity : infinity;
    if (!action.interaction->token) return -infinity;
    for (const auto& entry : issued) {
        if (entry.value == *action.interaction->token && entry.epoch == epoch) return entry.expires;
    }
    return -infinity;
}

bool NativeInputFreshness::acceptsRelease(const RemoteAction& action, std::uint64_t epoch,
                                          const std::optional<std::string>& activeHold) const {
    if (action.action != "release") return false;
    // Before the upgrade only a bare release counts, and its epoch is not compared. Afterwards the
    // hold must name the active one, but no token is needed, so a release still works after its
    // token has run out.
    if (!upgraded) return !action.interaction.has_value();
    if (action.epoch != epoch || !activeHold || !action.interaction || action.interaction->version != 1) {
        return false;
    }
    return action.interaction->hold && *action.interaction->hold == *activeHold;
}

std::optional<RemoteAction> NativeInputFreshness::releaseNotice(
    std::uint64_t epoch, const std::optional<std::string>& releasedHold) const {
    if (upgraded && !releasedHold) return std::nullopt;
    RemoteAction notice;
    notice.action = "release";
    notice.x = 0;
    notice.y = 0;
    notice.epoch = epoch;
    if (upgraded) {
        NativeInteraction interaction;
        interaction.version = 1;
        interaction.hold = releasedHold;
        notice.interaction = interaction;
    }
    return notice;
}

std::optional<RemoteAction> NativeInputFreshness::rejectedDragDownNotice(
    const RemoteAction& action, const std::optional<std::string>& activeHold) const {
    if (!upgraded || action.action != "dragDown" || !action.interaction || !action.interaction->hold) {
        return std::nullopt;
    }
    const std::string& hold = *action.interaction->hold;
    // The named hold is the one in progress, so a release notice would wrongly report it as ended.
    if (activeHold && *activeHold == hold) return std::nullopt;
    return releaseNotice(action.epoch, hold);
}

}  // namespace morlane
