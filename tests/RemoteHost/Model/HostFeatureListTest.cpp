/*
 * Checks how the host's feature words are chosen, ordered and cut for a given phone and session
 * mode. A phone that does not announce features.32 gets the fixed older list, whatever the base
 * list holds. One that does gets the base list filtered, with repeats removed and limited to 32
 * words.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Model/HostFeatureList.hpp"
#include "RemoteShared/Session/SessionFeature.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Words = std::vector<std::string>;

// Known words come before unknown ones: zeta.1 stands first in its base list but ends up behind
// pause.1 and file.1, and appears once.
TEST(HostFeatureList, FormatsTheListForEachKindOfPhone) {
    Words all = SessionFeature::host();
    all.push_back("couch.1");
    all.push_back("session.end.1");
    all.push_back("wake.helper.1");
    const Words older = HostFeatureList::older();
    Words couchFirst{"couch.1"};
    // couch.1 takes the first of 16 places, leaving room for 15 older words. The older list must
    // hold at least that many, or the iterator runs past its end.
    couchFirst.insert(couchFirst.end(), older.begin(), older.begin() + 15);

    struct Case {
        const char* name;
        Words base;
        bool bigText;
        bool accessibility;
        std::set<std::string> peer;
        SessionMode mode;
        Words expected;
    };
    Words full32 = SessionFeature::host();
    // Relies on host() containing input.causal.1, since erasing the end iterator is undefined. The
    // word is expected only when the phone names it too.
    full32.erase(std::find(full32.begin(), full32.end(), "input.causal.1"));
    full32.push_back("couch.1");
    // This word is not in the base list; big text and accessibility together bring it in. Its
    // place is between couch.1 and session.end.1, not at the end.
    full32.push_back("display.scale.2");
    full32.push_back("session.end.1");
    full32.push_back("wake.helper.1");
    Words withCausal = SessionFeature::host();
    withCausal.push_back("couch.1");
    withCausal.push_back("display.scale.2");
    withCausal.push_back("session.end.1");
    withCausal.push_back("wake.helper.1");
    // The row depends on the length of host(): a word added there pushes extra.1 past the limit,
    // and this expectation has to change with it.
    withCausal.push_back("extra.1");  // the 32nd word; "extra.2" is cut
    Words allAndExtra = all;
    allAndExtra.push_back("extra.1");
    allAndExtra.push_back("extra.2");
    const Case cases[] = {
        {"an older phone gets the older list", all, true, true, {}, SessionMode::picture, older},
        {"an older phone asking for couch gets couch.1 first", all, false, false, {}, SessionMode::couch, couchFirst},
        {"features.32 without causal input", all, true, true, {"features.32"}, SessionMode::picture, full32},
        {"features.32 keeps 32 words", allAndExtra, true, true, {"features.32", "input.causal.1"}, SessionMode::picture, withCausal},
        {"big text needs accessibility", {"pause.1", "couch.1"}, true, false, {"features.32"}, SessionMode::picture,
         {"pause.1", "couch.1"}},
        {"repeated words and unknown ones keep their order", {"zeta.1", "pause.1", "zeta.1", "file.1"}, false, false,
         {"features.32"}, SessionMode::picture, {"pause.1", "file.1", "zeta.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostFeatureList::features(c.base, c.bigText, c.accessibility, c.peer, c.mode), c.expected);
    }
}

}  // namespace
}  // namespace morlane
