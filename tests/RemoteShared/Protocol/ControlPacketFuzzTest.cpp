// The fuzz property over a fixed, reproducible corpus: seed packets, structured mutations of
// their JSON and byte-level damage.

#include <gtest/gtest.h>

#include <random>

#include "bench/fuzz/ControlPacketFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"
#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::ControlFuzzOutcome;

// Builds 13 packets: one for each of the ten actions, then a timed one, a video feedback one and
// one with every field. The last must stay last, because the test exempts seeds.back() from having
// to be accepted.
std::vector<Json> seedPackets() {
    const char* actions[] = {
        R"({"action":"moveTo","x":120.5,"y":80})",
        R"({"action":"click","inputRequestID":"$ID","interaction":{"version":1,"clickCount":1}})",
        R"({"action":"heartbeat","clock":{"phoneMs":1},"screenPixels":{"width":1170,"height":2532},"phoneLoad":{}})",
        R"({"action":"capture","liveViewOnly":false,"hostStream":{"captureFPS":30,"targetFPS":60},"busy":{"level":"ok","fps":60,"longEdge":1920,"reason":""},"features":["ladder.1"],"away":"off"})",
        R"({"action":"sessionEnd","epoch":9})",
        R"({"action":"text","text":"h\u00e9llo \ud83d\ude00","textFocusProbe":"$ID","textFocusGeometry":true,"interaction":{"version":1}})",
        R"({"action":"wakeRequest","epoch":7,"wakeRequest":{"targetID":"$UUID","requestID":"$ID"}})",
        R"({"action":"inputApplied","inputAppliedReceipt":{"requestID":"$ID","kind":"key","accepted":true}})",
        R"({"action":"pointer","pointerSync":{"version":1,"x":10,"y":20,"visible":true,"videoCursor":false,"sample":1,"shape":"arrow"}})",
        R"({"action":"displays","displays":[{"id":1,"name":"Main","width":1440,"height":900,"main":true}],"display":1})",
    };
    std::vector<Json> seeds;
    std::uint64_t sequence = 1;
    for (const char* action : actions) {
        Json packet = Json::object();
        packet["version"] = 1;
        packet["session"] = std::string(64, 'a');
        packet["sequence"] = sequence++;
        // Going through RemoteAction fills in the fields that the short texts leave out, so each
        // seed has the form that the encoder writes.
        packet["action"] = test::actionFrom(action).toJson();
        seeds.push_back(packet);
    }
    Json timed = seeds[0];
    timed["inputTiming"] = parseJson(R"({"sendHostMs":10.25,"uncertaintyMs":1})");
    seeds.push_back(timed);
    // A heartbeat that carries only video feedback, so that the feedback's own checks are reached.
    Json feedback = seeds[0];
    feedback["action"] = test::actionFrom(
        R"({"action":"heartbeat","videoFeedback":{"version":1,"operation":"ltrAck","generation":"$ID","nonce":"$ID","token":4,"scopeEpoch":1}})")
                             .toJson();
    seeds.push_back(feedback);
    Json full = seeds[0];
    // Put in as raw JSON. It combines fields that belong to different actions, so the test does
    // not demand that it is accepted.
    full["action"] = test::everyFieldJson();
    seeds.push_back(full);
    return seeds;
}

// Draws every choice from one generator, so a run repeats as long as the seed and the order of
// calls stay the same. Adding a call to below() changes all later packets. The standard leaves the
// distribution's algorithm open, so another standard library may give another corpus.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : random_(seed) {}

    // Both ends of the distribution are inclusive, hence n - 1. n must not be 0, since 0 - 1 wraps
    // to the largest size_t; callers check for emptiness first.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // The pool holds JSON texts, not C++ values, so that forms such as -0.0 and 1e13 and the
    // limits of 64-bit integers go through the parser as written.
    Json value() {
        static const char* pool[] = {"0", "-0.0", "-1", "1", "20000", "20000.5", "1e13", "1.5", "18446744073709551615",
                                     "-9223372036854775808", "\"\"", "\"x\"", "\"$ID\"", "\"command\"", "true", "false",
                                     "null", "[]", "{}", "[\"a\"]", "{\"version\":1}"};
        return parseJson(test::expand(pool[below(std::size(pool))]));
    }

    // Replaces, removes or adds one member somewhere in the object tree.
    void mutate(Json& node) {
        // Two times in three a filled object has an existing member changed; otherwise it falls
        // through to the last line, which adds one. An empty object goes straight there.
        if (node.is_object() && !node.empty() && below(3) != 0) {
            auto it = node.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
            // A nested object or array is entered half of the time. Otherwise it is treated like a
            // scalar: erased one time in four, replaced three times in four. For a container that
            // makes 1/2 entered, 1/8 erased and 3/8 replaced.
            if ((it->is_object() || it->is_array()) && below(2) == 0) {
                mutate(*it);
            } else if (below(4) == 0) {
                node.erase(it);
            } else {
                *it = value();
            }
            return;
        }
        // Picks one element and recurses. If that element is a scalar, no branch matches and the
        // round changes nothing.
        if (node.is_array() && !node.empty()) {
            mutate(node[below(node.size())]);
            return;
        }
        // The name is that of an action field at whatever level the object sits, so it can land in
        // the envelope or in a nested object, and it may overwrite a member that is already there.
        if (node.is_object()) node[RemoteAction::fieldKeys()[below(RemoteAction::fieldCount)]] = value();
    }

    // Needs a non-empty text. The packet's root stays an object through all mutations, so even the
    // smallest text is "{}".
    std::string damage(std::string text) {
        switch (below(3)) {
        case 0: text[below(text.size())] = static_cast<char>(below(256)); break;
        // Asks for 1 to 8 bytes; near the end of the text, erase stops at the last byte.
        case 1: text.erase(below(text.size()), 1 + below(8)); break;
        // The literal has 11 characters, so below(11) cannot pick its terminating zero.
        default: text.insert(below(text.size()), 1, "{}[]\",:0e-\\"[below(11)]); break;
        }
        return text;
    }

private:
    std::mt19937 random_;
};

ControlFuzzOutcome run(const std::string& text) {
    return fuzz::controlPacketFuzzBody(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(ControlPacketFuzz, DeterministicCorpus) {
    const auto seeds = seedPackets();
    Mutator mutator(20261214);
    int accepted = 0;
    int rejected = 0;
    for (const auto& seed : seeds) {
        const std::string text = writeJson(seed);
        // The index comes from the element's address, so the loop must go by reference; a copied
        // seed would give a meaningless difference.
        test::exportFuzzSeed("control_packet", "seed-" + std::to_string(&seed - seeds.data()), text);
        const auto outcome = run(text);
        if (seed != seeds.back()) {
            EXPECT_EQ(outcome, ControlFuzzOutcome::accepted) << text;
        }
    }
    for (int i = 0; i < 20000; ++i) {
        // Starts from a fresh copy, so damage from one iteration does not build up in the next.
        Json packet = seeds[mutator.below(seeds.size())];
        const std::size_t rounds = 1 + mutator.below(3);
        for (std::size_t r = 0; r < rounds; ++r) mutator.mutate(packet);
        std::string text = writeJson(packet);
        // Byte damage comes after serialising, because it can produce text that no Json value
        // would write.
        if (mutator.below(4) == 0) text = mutator.damage(text);
        const auto outcome = run(text);
        // Tested before counting, so that what is not accepted below is a true rejection. The text
        // is printed so that a failing packet can be replayed alone.
        ASSERT_NE(outcome, ControlFuzzOutcome::mismatch) << text;
        (outcome == ControlFuzzOutcome::accepted ? accepted : rejected)++;
    }
    // Both sides of the property are exercised.
    EXPECT_GT(accepted, 1000);
    // With too few packets on either side, the loop could pass while it tests almost nothing, for
    // example if each mutation broke the JSON.
    EXPECT_GT(rejected, 1000);
}

}  // namespace
}  // namespace morlane
