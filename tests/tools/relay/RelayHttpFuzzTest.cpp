// The relay HTTP fuzz property over the seeds (also written out as the fuzzer's committed
// corpus), the committed corpus itself, and truncations and byte changes of both.

#include <gtest/gtest.h>

#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "bench/fuzz/RelayHttpFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using fuzz::RelayHttpFuzzOutcome;

// The length comes from the body's byte count, so the request is complete as built. Text in extra
// lands between two headers and must be whole lines, each ending in CR LF.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Seed {
    std::string name;
    std::string input;
    RelayHttpFuzzOutcome expected;
};

std::vector<Seed> seeds() {
    using O = RelayHttpFuzzOutcome;
    // The room's name is the digest of this token, which makes it the room's host token. The 64
    // sixes in "push-wrong-token" do not hash to the room.
    const std::string token(64, '5');
    const std::string room = SecureRandom::digest(token);
    // Accepted here does not mean that a service agreed: the wrong token and the empty "{}" body
    // are expected to be accepted too. The one rejected seed stops after a header line, before the
    // blank line that would end its head.
    return {
        {"forget", post("/v1/rooms/forget", R"({"room":")" + room + R"(","token":")" + token + R"("})"), O::accepted},
        {"push", post("/v1/push/event", R"({"room":")" + room + R"(","hostToken":")" + token +
                                            R"(","id":"h_1","kind":"codex","event":"needs_user","sessionHash":"h","raisedAt":5})"),
         O::accepted},
        {"push-wrong-token", post("/v1/push/event", R"({"room":")" + room + R"(","hostToken":")" + std::string(64, '6') +
                                                        R"(","id":"h_2","kind":"k","event":"e","sessionHash":"h","raisedAt":1})",
                                  "X-Trace:  a b \r\n"),
         O::accepted},
        {"upgrade", "GET /signal HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         O::accepted},
        {"pipelined", post("/v1/rooms/forget", "{}") + "GET / HTTP/1.1\r\n\r\n", O::accepted},
        {"head-unfinished", "POST /v1/push/event HTTP/1.1\r\nContent-Length: 2\r\n", O::rejected},
    };
}

RelayHttpFuzzOutcome run(const Bytes& input) { return fuzz::relayHttpFuzzBody(input.data(), input.size()); }

TEST(RelayHttpFuzz, SeedsReachTheServices) {
    for (const auto& seed : seeds()) {
        // The export comes before the check, so a seed is handed over even when its outcome is not
        // the expected one.
        test::exportFuzzSeed("relay_http", seed.name, seed.input);
        EXPECT_EQ(run(toBytes(seed.input)), seed.expected) << seed.name;
    }
}

// A changed input may be accepted or rejected, and both are fine; just a mismatch fails. The
// assertion sits in a lambda, so its early return leaves the lambda and not the test itself. The
// input is printed to make a failure repeatable.
TEST(RelayHttpFuzz, CorpusTruncationsAndByteChanges) {
    std::vector<Bytes> all = test::committedFuzzCorpus("relay_http");
    for (const auto& seed : seeds()) all.push_back(toBytes(seed.input));
    test::forSeedsAndMutations(all, 0, 2000, [](const Bytes& input) {
        ASSERT_NE(run(input), RelayHttpFuzzOutcome::mismatch) << toString(input);
    });
}

}  // namespace
}  // namespace morlane
