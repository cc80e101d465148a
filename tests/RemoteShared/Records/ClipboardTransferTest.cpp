/*
 * Follows clipboard content from splitting to reassembly. The chunker cuts a payload into numbered
 * frames that share a transfer name and digest; the assembler takes them in order and answers each
 * with progress, completion or failure, holding one transfer at a time. The outbox decides how
 * many frames may leave per call, and classification tells links from plain text. Times are passed
 * in as plain numbers, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "RemoteShared/Records/ClipboardAssembler.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"
#include "RemoteShared/Records/ClipboardOutbox.hpp"
#include "RemoteShared/Records/ClipboardPrivacy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

std::vector<ClipboardFrame> framesOf(std::string text, std::string transfer = "transferA",
                                     ClipboardKind kind = ClipboardKind::text) {
    return ClipboardChunker::frames({kind, std::move(text)}, "push", transfer);
}

// If nothing is thrown, the failure is recorded first and the returned kind is only there to
// satisfy the signature. A caller expecting empty therefore still fails.
ClipboardRefusal::Kind refusal(std::string text) {
    try {
        framesOf(std::move(text));
    } catch (const ClipboardRefusal& error) {
        return error.kind;
    }
    ADD_FAILURE() << "expected a refusal";
    return ClipboardRefusal::Kind::empty;
}

TEST(ClipboardChunkerTest, Frames) {
    // This is the well-known SHA-256 test value for abc, written in lowercase hex.
    EXPECT_EQ(ClipboardChunker::digest(asBytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Chunks hold up to 4096 bytes, and indexes start at 0. One byte more gives a second frame
    // that carries just that byte.
    auto frames = framesOf(std::string(4096, 'a'));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].count, 1);
    frames = framesOf(std::string(4097, 'a'));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data->size(), 1u);
    EXPECT_EQ(frames[1].index, 1);
    // The largest payload is 64 chunks of 4096, or 262144 bytes. One byte more is refused as a
    // whole rather than cut short.
    frames = framesOf(std::string(262144, 'a'));
    EXPECT_EQ(frames.size(), 64u);
    for (const auto& f : frames) EXPECT_NO_THROW(f.validate());
    EXPECT_FALSE(frames[0].automatic || frames[0].status || frames[0].afterCopy);
    EXPECT_EQ(refusal(std::string(262145, 'a')), ClipboardRefusal::Kind::tooLarge);
    EXPECT_EQ(refusal(""), ClipboardRefusal::Kind::empty);
}

TEST(ClipboardAssemblerTest, CompletesAndFails) {
    ClipboardAssembler assembler;
    // The two-byte character brings the text to 5002 bytes, split as 4096 and 906.
    const std::string text = std::string(5000, 'x') + "\xC3\xA9";
    auto frames = framesOf(text);
    EXPECT_EQ(assembler.accept(frames[0], 1.0), ClipboardAssembler::Outcome(ClipboardAssembler::Progress{}));
    EXPECT_EQ(assembler.accept(frames[1], 2.0),
              ClipboardAssembler::Outcome(ClipboardAssembler::Complete{"transferA", {ClipboardKind::text, text}}));
    // Completion returns the assembler to its initial state, ready for another transfer.
    EXPECT_EQ(assembler, ClipboardAssembler{});

    // Chunk 0 of B while A is half assembled starts B; A gets no outcome.
    auto a = framesOf(std::string(9000, 'a'), "transferA");
    auto b = framesOf("short", "transferB", ClipboardKind::url);
    // The 9000 bytes of A make three chunks, so this one leaves it unfinished, and a[2] is
    // available below for the skipped-chunk case.
    assembler.accept(a[0], 1.0);
    EXPECT_EQ(assembler.accept(b[0], 1.5),
              ClipboardAssembler::Outcome(ClipboardAssembler::Complete{"transferB", {ClipboardKind::url, "short"}}));

    // Chunk 2 when chunk 1 was expected fails A.
    assembler.accept(a[0], 1.0);
    EXPECT_EQ(assembler.accept(a[2], 1.1), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferA"}));
    // Failing also forgets the transfer, which is why the next chunk arrives at an idle assembler.
    EXPECT_FALSE(assembler.transfer);

    // A continuation while idle names its own transfer.
    EXPECT_EQ(assembler.accept(a[1], 1.2), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferA"}));

    // A wrong digest is caught once the last chunk arrives.
    auto forged = framesOf("hello");
    forged[0].digest = std::string(64, '0');
    EXPECT_EQ(assembler.accept(forged[0], 1), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferA"}));

    // Bytes that are not UTF-8.
    ClipboardFrame broken = framesOf("ab")[0];
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The digest is recomputed
    // so that the encoding is the only thing wrong.
    broken.data = Bytes{0xC3, 0x28};
    broken.digest = ClipboardChunker::digest(*broken.data);
    EXPECT_EQ(assembler.accept(broken, 1), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferA"}));

    // A result frame fails the named transfer.
    ClipboardFrame result;
    result.op = "result";
    result.transfer = "transferZ";
    result.status = "stored";
    EXPECT_EQ(assembler.accept(result, 1), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferZ"}));
}

// A continuing chunk must belong to the transfer chunk 0 started: one that differs in any of
// these fails the transfer under way, even though its own bytes would complete it.
TEST(ClipboardAssemblerTest, ContinuingChunkMustMatchTheFirst) {
    using Frames = std::vector<ClipboardFrame>;
    // The automatic flag is changed on either frame in turn, because a check in one direction only
    // would miss the other.
    const std::vector<std::pair<const char*, std::function<void(Frames&)>>> changes = {
        {"transfer", [](Frames& f) { f[1].transfer = "transferC"; }},
        {"kind", [](Frames& f) { f[1].kind = "url"; }},
        {"digest", [](Frames& f) { f[1].digest = ClipboardChunker::digest(asBytes("other")); }},
        {"automatic on the first only", [](Frames& f) { f[0].automatic = true; }},
        {"automatic on the second only", [](Frames& f) { f[1].automatic = true; }},
    };
    for (const auto& [field, change] : changes) {
        ClipboardAssembler assembler;
        auto frames = ClipboardChunker::frames({ClipboardKind::text, std::string(5000, 'a')}, "data", "transferA");
        change(frames);
        // Both frames must still be valid after the change, so the failure below comes from the
        // mismatch and not from a malformed frame.
        ASSERT_NO_THROW(frames[0].validate()) << field;
        ASSERT_EQ(assembler.accept(frames[0], 1.0), ClipboardAssembler::Outcome(ClipboardAssembler::Progress{}));
        ASSERT_NO_THROW(frames[1].validate()) << field;
        // The failure names the transfer under way, even in the row where the second chunk claims
        // to belong to transferC.
        EXPECT_EQ(assembler.accept(frames[1], 1.1), ClipboardAssembler::Outcome(ClipboardAssembler::Failed{"transferA"}))
            << field;
        EXPECT_FALSE(assembler.transfer) << field;
    }
}

TEST(ClipboardAssemblerTest, Expiry) {
    ClipboardAssembler assembler;
    auto frames = framesOf(std::string(5000, 'a'));
    assembler.accept(frames[0], 10.0);
    // A transfer may sit for five seconds: at 15.0 it is exactly five old and kept, at 15.01 it
    // expires. Its name is returned once, and later calls find nothing to expire.
    EXPECT_FALSE(assembler.expire(15.0));
    EXPECT_EQ(assembler.expire(15.01), "transferA");
    EXPECT_FALSE(assembler.transfer);
    EXPECT_FALSE(assembler.expire(100));
}

TEST(ClipboardOutboxTest, Release) {
    ClipboardOutbox outbox{framesOf(std::string(3 * 4096, 'a')), 0};
    // These three calls release nothing: the first argument is absent, then at the 16384 limit,
    // then the allowance is 0. They must not use up frames either, as all three are still there
    // afterwards.
    EXPECT_TRUE(outbox.release(std::nullopt, 5).empty());
    EXPECT_TRUE(outbox.release(16384, 5).empty());
    EXPECT_TRUE(outbox.release(0, 0).empty());
    // At 16383 frames may go, at most two per call, so the three leave as two and then one.
    EXPECT_EQ(outbox.release(16383, 2).size(), 2u);
    EXPECT_EQ(outbox.release(0, 2).size(), 1u);
    EXPECT_TRUE(outbox.release(0, 2).empty());
}

TEST(ClipboardPayloadTest, Classify) {
    struct Row {
        std::string text;
        ClipboardKind kind;
    };
    // Outer whitespace is ignored, but any inside, including a no-break space, makes it text. The
    // scheme may be in either case, must be http or https, and needs a host. The prefix in the
    // long rows has 14 characters, so 2034 more make 2048 and still count as a link, while 2035
    // tip it over to text.
    const std::vector<Row> rows{
        {"https://example.com/page", ClipboardKind::url},
        {"  https://example.com/page\n", ClipboardKind::url},
        {"HTTP://example.com", ClipboardKind::url},
        {"https://example.com/page more", ClipboardKind::text},
        {"https://example.com/page\xC2\xA0more", ClipboardKind::text},  // inner no-break space
        {"https:///nohost", ClipboardKind::text},
        {"mailto:someone@example.com", ClipboardKind::text},
        {"ftp://example.com", ClipboardKind::text},
        {"example.com", ClipboardKind::text},
        {"https://e.com/" + std::string(2035, 'a'), ClipboardKind::text},
        {"https://e.com/" + std::string(2034, 'a'), ClipboardKind::url},
        {"", ClipboardKind::text},
    };
    for (const auto& row : rows) EXPECT_EQ(ClipboardPayload::classify(row.text), row.kind) << row.text;
    EXPECT_TRUE(ClipboardPrivacy::concealedMarkers().contains("org.nspasteboard.ConcealedType"));
    EXPECT_TRUE(ClipboardPrivacy::transientMarkers().contains("com.typeit4me.clipping"));
    EXPECT_EQ(ClipboardPrivacy::autoGeneratedMarkers().size(), 1u);
}

}  // namespace
}  // namespace morlane
