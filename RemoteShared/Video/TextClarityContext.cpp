/*
 * Stamps screen changes and reports stillness from 0.5 s on: changed at 10.0, it is false at 10.4,
 * true at 10.5.
 */
#include "RemoteShared/Video/TextClarityContext.hpp"

namespace morlane {

void TextClarityContext::screenChanged() {
    if (!enabled_) return;
    const double now = clock_();
    std::lock_guard guard(lock_);
    changedAt_ = now;
}

bool TextClarityContext::isStill() const {
    const double now = clock_();
    std::lock_guard guard(lock_);
    return changedAt_ && now - *changedAt_ >= 0.5;
}

}  // namespace morlane
