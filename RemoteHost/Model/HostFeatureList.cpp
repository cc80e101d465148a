/*
 * Builds the list of feature words the host offers a peer, limited to what that peer can take. The
 * base words are first extended and freed of duplicates; a peer with "features.32" then gets up to
 * 32 words in a preferred order, and other peers get at most 16 from a fixed list. Input order
 * matters only for words outside the preferred order.
 */
#include "RemoteHost/Model/HostFeatureList.hpp"

#include <algorithm>

#include "RemoteShared/Session/SessionFeature.hpp"

namespace morlane {

namespace {

bool has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

const std::vector<std::string>& HostFeatureList::older() {
    static const std::vector<std::string> words{
        "clipboard.text.1",  "pause.1",          "display.wake.1",     "curtain.1",   "pointer.absolute.1",
        "pointer.middle.1",  "keys.extended.1",  "display.select.1",   "capture.viewport.1", "ladder.1",
        "scroll.momentum.1", "pointer.aux.1",    "focus.secure.1",     "file.1",      "focus.rect.1",
        "vitals.1"};
    return words;
}

std::vector<std::string> HostFeatureList::features(std::vector<std::string> base, bool allowBigText, bool accessibility,
                                                   const std::set<std::string>& peerFeatures, SessionMode requestedMode) {
    if (allowBigText && accessibility) base.push_back("display.scale.2");
    std::vector<std::string> list;
    for (auto& word : base) {
        if (!has(list, word)) list.push_back(std::move(word));
    }

    if (peerFeatures.contains("features.32")) {
        std::vector<std::string> order = SessionFeature::host();
        order.push_back("couch.1");
        order.push_back("display.scale.2");
        std::vector<std::string> out;
        for (const auto& word : order) {
            if (has(list, word)) out.push_back(word);
        }
        // Words unknown to the preferred order go last, so the cut to 32 drops them first.
        for (const auto& word : list) {
            if (!has(out, word)) out.push_back(word);
        }
        // Removed before the cut, so the word does not take a place from another one.
        if (!peerFeatures.contains("input.causal.1")) {
            out.erase(std::remove(out.begin(), out.end(), "input.causal.1"), out.end());
        }
        if (out.size() > 32) out.resize(32);
        return out;
    }

    std::vector<std::string> kept;
    // Words missing from older(), such as "display.scale.2", never reach these peers.
    for (const auto& word : older()) {
        if (has(list, word)) kept.push_back(word);
    }
    if (requestedMode == SessionMode::couch && has(list, "couch.1")) {
        // Cutting to 15 makes room for "couch.1" within the limit of 16: if all 16 older words are
        // present, "vitals.1" is dropped.
        if (kept.size() > 15) kept.resize(15);
        kept.insert(kept.begin(), "couch.1");
        return kept;
    }
    if (kept.size() > 16) kept.resize(16);
    return kept;
}

}  // namespace morlane
