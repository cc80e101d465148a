/*
 * Supplies the host's fixed list of feature words as one shared, read-only vector.
 */
#include "RemoteShared/Session/SessionFeature.hpp"

namespace morlane {

const std::vector<std::string>& SessionFeature::host() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    // Reordering the words changes the order of announcement.
    static const std::vector<std::string> words{
        "audio.listen.1",     "clipboard.sync.1",  "input.causal.1",     "viewOnlyLive.2",   "capture-scope-v1",
        "input.receipt.1",    "input.pencil.1",    "video.ltr.1",        "video.refine.1",   "video.timing.1",
        "scroll.momentum.2",  "clipboard.text.1",  "pause.1",            "display.wake.1",   "curtain.1",
        "pointer.absolute.1", "pointer.middle.1",  "keys.extended.1",    "display.select.1", "capture.viewport.1",
        "ladder.1",           "scroll.momentum.1", "pointer.aux.1",      "focus.secure.1",   "file.1",
        "focus.rect.1",       "vitals.1"};
    return words;
}

}  // namespace morlane
