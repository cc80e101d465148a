/*
 * Feeds valid, damaged and random inputs to the record decoders through recordsFuzzBody, which
 * reads a selector byte and then the input. Rejecting an input is a normal outcome; a mismatch is
 * what stops a test. The first test runs handwritten seeds, exports them to the fuzz corpus and
 * then cuts and alters them. The second draws raw bytes and JSON-like text from a fixed random
 * seed.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/fuzz/RecordsFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::RecordsFuzzOutcome;

// The selector picks the decoder and is kept apart from the input, so that cuts and byte changes
// never touch it.
struct Seed {
    std::uint8_t selector;
    std::string input;
};

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
// Built from the constant above, so it must stay below it: these strings are initialized in the
// order they are written.
const std::string kHex64 = kHex32 + kHex32;
const std::string kKey = [] {
    // The 65 bytes become 88 base64 characters, because 22 groups of three, the last one padded,
    // give four characters each.
    Bytes key(65, 0x11);
    key[0] = 0x04;
    return base64Encode(key);
}();

// Valid and edge-case inputs for every decoder, taken from the records' tables.
std::vector<Seed> seeds() {
    // Reused in the barrier and segment seeds. Its epoch of 9 equals the one written in the
    // barrier that contains it.
    const std::string motion = R"({"action":"moveTo","x":1,"y":2,"text":"","key":"","modifiers":[],"epoch":9})";
    // The parts before "payload" take 4 + 16 + 7 + 1 = 28 bytes, so the seed cut to 28 characters
    // ends exactly where the payload would begin. The zero bytes need the count constructor, since
    // a literal made of zeros would be read as empty.
    std::string chunk = "LMF1" + std::string(16, '\x01') + std::string(7, '\0') + "\x05" + "payload";
    return {
        {0, chunk},
        {0, chunk.substr(0, 28)},
        {1, "../../etc/pa:ss.wd"},
        {1, std::string(300, 'x') + ".txt"},
        {1, ".\xE2\x80\x8B  "},
        {2, " \x07Studio\xE2\x80\x8D Display "},
        {2, std::string(70, 'A')},
        {3, "https://user@example.com:8443/a?b#c"},
        {3, "http://[::1]:80"},
        {4, R"({"mode":"couch","name":"Phone"})"},
        {5, R"({"epoch":1,"x":-20000,"y":0,"width":20000,"height":1,"pixelWidth":16384,"pixelHeight":1,"zoom":0.05})"},
        {5, R"({"epoch":1,"x":0,"y":0,"width":20000.0001,"height":1,"pixelWidth":1,"pixelHeight":1,"zoom":1})"},
        {6, R"({"epoch":0,"x":0,"y":0,"width":100,"height":100,"outputWidth":16,"outputHeight":16})"},
        {7, R"({"version":1,"epoch":3,"kind":"window","label":"Shared window","viewOnly":true})"},
        {7, R"({"version":1,"epoch":3,"kind":"display","label":"Entire\tdisplay","viewOnly":false})"},
        {8, R"({"width":1352,"height":878})"},
        {9, R"({"id":1,"name":"Main","width":1512,"height":982,"main":true,"scaleSteps":[{"width":1352,"height":878}],"scaleBaselineWidth":1512,"scaleCurrentWidth":1352})"},
        {10, R"({"version":1,"token":"T","hold":"h","clickCount":3,"phase":"momentum","stream":"s","doubleClickInterval":0.1})"},
        {11, R"({"version":1,"stream":")" + kHex32 + R"(","phase":"began","pressure":1,"tiltX":-1,"tiltY":1})"},
        {11, R"({"version":1,"stream":")" + kHex32 + R"(","phase":"hover","pressure":0,"tiltX":0,"tiltY":0})"},
        {12, R"({"version":1,"videoCursor":true,"x":20000,"y":0,"visible":false,"shape":"unknown","applied":3,"sample":9})"},
        {12, R"({"version":1,"move":18446744073709551615})"},
        {13, R"({"x":0,"y":20000})"},
        {14, R"({"displayWidth":1440,"displayHeight":900,"x":100,"y":50,"width":200,"height":20,"anchorX":99.5,"anchorY":70.5})"},
        {15, R"({"version":1,"op":"data","transfer":"abcdefgh","kind":"url","index":0,"count":1,"bytes":3,"digest":")" + kHex64 + R"(","data":"YWJj","automatic":true})"},
        {15, R"({"version":1,"op":"result","transfer":"abcdefgh","status":"tooLarge"})"},
        {16, R"({"version":1,"op":"offer","transfer":")" + kHex32 + R"(","name":"a.txt","bytes":1073741824,"type":"public.text"})"},
        {16, R"({"version":1,"op":"link","transfer":")" + kHex32 + R"(","url":"HTTPS://example.com/x"})"},
        {17, R"({"power":"ac","batteryPercent":101,"charging":true,"batteryWarning":0,"thermal":4,"lowPowerMode":false,"load":"not-ok","loadCause":"memory"})"},
        {17, R"({"power":"battery","batteryPercent":50})"},
        {18, R"({"targetID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestID":")" + kHex32 + R"("})"},
        {19, R"({"targetID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","requestID":")" + kHex32 + R"(","status":"sent"})"},
        {20, R"({"mode":"couch"})"},
        {21, R"({"seed":7,"ageMs":12.5,"surface":"text","zoom":2,"cer":{"a":0.25}})"},
        {22, R"({"version":1,"id":"h_0123456789ab","kind":"codex","event":"needs_user","raisedAt":4102444800})"},
        {23, R"({"version":1,"hostID":")" + kHex64 + R"(","grantID":")" + kHex64 + R"(","ownerSessionID":")" + kHex64 +
                 R"(","scopeEpoch":"7","geometryEpoch":"1","scopeKind":"display","requestID":")" + kHex64 +
                 R"(","recipientPublicKey":")" + kKey + R"(","recipientAgreementKey":")" + kKey +
                 R"(","hostAgreementKey":")" + kKey + R"(","recipientNonce":")" + kHex64 + R"(","hostNonce":")" + kHex64 +
                 R"(","origin":"https://guest.example.com","issuedAt":1700000000000,"expiresAt":1700000600000,"ticketHash":")" +
                 kHex64 + R"(","mode":"view"})"},
        {24, R"({"direction":"guest","sequence":"9007199254740991","payload":"AAAAAAAAAAAAAAAAAAAAAA=="})"},
        {25, R"({"operation":"serviceReset","code":"5","nonce":")" + kHex64 + R"("})"},
        {25, R"({"operation":"ready","servers":[{"urls":["stun:a"]}],"envelope":{"direction":"host","sequence":"1","payload":""},"expiresAt":0})"},
        {26, R"({"version":1,"room":")" + kHex64 + R"(","grantID":")" + kHex64 + R"(","secret":")" + kHex64 +
                 R"(","publicKey":")" + kKey + R"(","expiresAt":1700000600000})"},
        {27, R"({"version":1,"kind":"barrier","nonce":")" + kHex32 + R"(","anchor":")" + kHex32 +
                 R"(","epoch":9,"applied":6,"segments":[{"ordinal":5,"action":)" + motion + R"(},{"ordinal":6,"action":)" +
                 motion + R"(}]})"},
        {27, R"({"version":1,"kind":"ack","nonce":")" + kHex32 + R"(","anchor":")" + kHex32 + R"(","epoch":9,"applied":3,"segments":[]})"},
        {28, R"({"ordinal":1,"action":)" + motion + "}"},
        {29, R"([{"id":1,"name":"A","width":10,"height":10,"main":true},{"id":2,"name":"B","width":10,"height":10,"main":false}])"},
    };
}

// Puts the selector in front, the layout recordsFuzzBody expects. Lengths come from the view and
// not from a terminator, so zero bytes inside an input get through.
RecordsFuzzOutcome run(std::uint8_t selector, std::string_view input) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(input.size() + 1);
    bytes.push_back(selector);
    bytes.insert(bytes.end(), input.begin(), input.end());
    return fuzz::recordsFuzzBody(bytes.data(), bytes.size());
}

TEST(RecordsFuzzTest, SeedsAndTheirMutations) {
    std::map<std::uint8_t, int> accepted;
    const auto all = seeds();
    for (const auto& seed : all) {
        // The index in the name comes from the element's address, which works because the loop
        // variable is a reference into the vector. Iterating by value would make this subtraction
        // meaningless.
        test::exportFuzzSeed("records", "seed-" + std::to_string(&seed - all.data()), test::selected(seed.selector, seed.input));
        const auto outcome = run(seed.selector, seed.input);
        // The selector is printed as an int because a uint8_t goes to a stream as a character.
        ASSERT_NE(outcome, RecordsFuzzOutcome::mismatch) << int(seed.selector) << " " << seed.input;
        // A rejected seed is allowed, as some sit just outside a limit, such as a width of
        // 20000.0001. Acceptances are counted per selector for the check at the end.
        if (outcome == RecordsFuzzOutcome::accepted) ++accepted[seed.selector];

        // Every truncation and a spread of single-byte changes.
        for (std::size_t cut = 0; cut < seed.input.size(); ++cut) {
            // A cut of 0 sends the selector with no input at all. The full length is left out
            // because the seed has just run unchanged.
            ASSERT_NE(run(seed.selector, seed.input.substr(0, cut)), RecordsFuzzOutcome::mismatch)
                << int(seed.selector) << " cut " << cut;
        }
        for (std::size_t at = 0; at < seed.input.size(); ++at) {
            // The set mixes digits, number signs and JSON punctuation with a zero byte and 0x80,
            // which is not valid UTF-8 after an ASCII character. The 35-byte chunk seed, for
            // instance, leads to 35 cuts and 35 * 8 = 280 altered inputs.
            for (char replacement : {'0', '9', '-', '"', '\x80', '\0', 'e', '}'}) {
                std::string mutated = seed.input;
                mutated[at] = replacement;
                ASSERT_NE(run(seed.selector, mutated), RecordsFuzzOutcome::mismatch)
                    << int(seed.selector) << " " << mutated;
            }
        }
    }
    // Every decoder accepts at least one of its seeds, so the acceptance paths run too.
    for (std::uint8_t selector = 0; selector < fuzz::kRecordsFuzzSelectors; ++selector) {
        // Looking up a selector that was never accepted creates a count of 0, which then fails
        // here. A newly added decoder therefore needs at least one seed that it accepts.
        EXPECT_GT(accepted[selector], 0) << "selector " << int(selector);
    }
}

TEST(RecordsFuzzTest, RandomBytes) {
    // The constant seed makes a failure repeatable with the same standard library, so the loop
    // index in the message is enough to find the input again.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 400);
    for (int i = 0; i < 4000; ++i) {
        // A length of 0 is possible and sends nothing, not even a selector. Otherwise the first
        // random byte acts as the selector, so values beyond the known decoders are tried too.
        std::vector<std::uint8_t> input(static_cast<std::size_t>(length(random)));
        for (auto& b : input) b = static_cast<std::uint8_t>(byte(random));
        ASSERT_NE(fuzz::recordsFuzzBody(input.data(), input.size()), RecordsFuzzOutcome::mismatch) << i;
    }
    // Random JSON-shaped text for every record decoder.
    const std::vector<std::string> atoms{"{", "}", "[", "]", ",", ":", "\"version\"", "1", "0", "-1",
                                         "1e308", "\"a\"", "null", "true", "\"kind\"", "\"op\""};
    // Both ends of the distribution are included, hence the - 1 here and for the selector.
    std::uniform_int_distribution<std::size_t> atom(0, atoms.size() - 1);
    // Drawn as an int and narrowed at the call, because the standard distribution is not defined
    // for 8-bit types.
    std::uniform_int_distribution<int> selector(0, fuzz::kRecordsFuzzSelectors - 1);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        // The count is drawn once, giving 0 to 23 atoms. Most such texts are broken JSON, but the
        // pieces are whole tokens and so reach deeper into a parser than random bytes do.
        for (int n = length(random) % 24; n > 0; --n) text += atoms[atom(random)];
        ASSERT_NE(run(static_cast<std::uint8_t>(selector(random)), text), RecordsFuzzOutcome::mismatch) << text;
    }
}

}  // namespace
}  // namespace morlane
