/*
 * Checks how a buffer turns arriving bytes into counted reads. A test registers a read with
 * expect, adds bytes with append, may mark the stream ended, failed or dropped, and then calls
 * serve, which runs the handler. The handlers record what they were given as text, so a whole
 * exchange compares as a list of strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Net/StreamReadBuffer.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// What each completed read handed over: its bytes as text, then "end" and/or "failed".
struct Reads {
    std::vector<std::string> seen;
    StreamReadBuffer::ReadHandler handler() {
        return [this](Bytes bytes, bool complete, bool failed) {
            seen.push_back(std::string(bytes.begin(), bytes.end()) + (complete ? "|end" : "") + (failed ? "|failed" : ""));
        };
    }
};

void append(StreamReadBuffer& buffer, const std::string& text) { buffer.append(text.begin(), text.end()); }

TEST(StreamReadBufferTest, ReadsTakeExactCountsAndTheRemainderOnlyAtTheEnd) {
    struct Case {
        const char* name;
        std::size_t count;
        std::string arrived;
        void (*then)(StreamReadBuffer&);
        std::vector<std::string> expected;
    } cases[] = {
        {"short, still open", 4, "abc", [](StreamReadBuffer&) {}, {}},
        {"exact", 3, "abc", [](StreamReadBuffer&) {}, {"abc"}},
        {"more than asked", 2, "abc", [](StreamReadBuffer&) {}, {"ab"}},
        {"short, then ended", 4, "abc", [](StreamReadBuffer& b) { b.end(); }, {"abc|end"}},
        {"short, then failed", 4, "abc", [](StreamReadBuffer& b) { b.fail(); }, {"abc|failed"}},
        {"nothing, then ended", 4, "", [](StreamReadBuffer& b) { b.end(); }, {"|end"}},
        {"dropped", 3, "abc", [](StreamReadBuffer& b) { b.drop(); }, {}},
    };
    // Each case gets its own buffer, so an ended or dropped stream can't leak into the next. With
    // 4 asked and "abc" arrived, serve hands over nothing while the stream is open, but "abc|end"
    // once it has ended.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamReadBuffer buffer;
        Reads reads;
        buffer.expect(c.count, reads.handler());
        append(buffer, c.arrived);
        c.then(buffer);
        buffer.serve();
        EXPECT_EQ(reads.seen, c.expected);
        buffer.serve();  // a served read is gone: serving again hands nothing over
        EXPECT_EQ(reads.seen, c.expected);
    }
}

TEST(StreamReadBufferTest, AHandlerMayAskForTheNextReadWhichIsServedFromWhatIsLeft) {
    StreamReadBuffer buffer;
    std::vector<std::string> seen;
    // Works like a length-prefixed message: the first byte is a digit giving the body's size, so
    // '3' - '0' asks for 3 bytes.
    StreamReadBuffer::ReadHandler header = [&](Bytes bytes, bool, bool) {
        seen.emplace_back(bytes.begin(), bytes.end());
        buffer.expect(static_cast<std::size_t>(bytes[0] - '0'), [&](Bytes body, bool complete, bool) {
            seen.push_back(std::string(body.begin(), body.end()) + (complete ? "|end" : ""));
        });
        // Serving from inside a handler must work, since the outer serve is still running here.
        buffer.serve();
    };
    buffer.expect(1, header);
    append(buffer, "3abcde");
    buffer.serve();
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "abc"}));
    // After "3" and "abc" only "de" is left, so a read of 4 stays short until end() releases it.
    buffer.expect(4, [&](Bytes rest, bool complete, bool) {
        seen.push_back(std::string(rest.begin(), rest.end()) + (complete ? "|end" : ""));
    });
    buffer.end();
    buffer.serve();
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "abc", "de|end"}));
}

}  // namespace
}  // namespace morlane
