/*
 * Pins which clipboard and file transfer frames are accepted, how they look as JSON and as binary
 * chunks, and how file names and links are taken apart. The rule tests run over tables: a builder
 * makes a well-formed frame, a row changes one thing, and the throw from validate() is compared
 * with the row's verdict. Limits are mostly probed from both sides, so moving a limit by one turns
 * a named row red. Encoders, decoders and the link parser report bad input by an empty result,
 * while the frames throw.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/ClipboardFrame.hpp"
#include "RemoteShared/Records/FileChunk.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Records/FileNameSanitizer.hpp"
#include "RemoteShared/Records/WebLink.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;
using testing::throwsInvalidMessage;

// Both frame types want exactly 64 lowercase hex digits here. The tables derive their bad digests
// from it: 63 or 65 characters, or the same length in uppercase.
const std::string kDigest(64, 'a');
// Exactly 32 lowercase hex digits, the one form file frames and chunks accept. Clipboard frames
// also take shorter ids with mixed case, such as the eight-character one in the builders below.
const std::string kTransfer = "0123456789abcdef0123456789abcdef";

// Builds a push whose parts agree only if the caller's numbers do: index and dataSize are taken as
// given, so a row can ask for an index past the end or for data of the wrong length.
ClipboardFrame chunk(std::int64_t bytes, std::int64_t index, std::size_t dataSize) {
    ClipboardFrame f;
    f.op = "push";
    f.transfer = "abcDEF12";
    f.kind = "text";
    f.bytes = bytes;
    // Rounds up to whole chunks of 4096 bytes: 4096 gives 8191 / 4096 = 1, 4097 gives 8192 / 4096
    // = 2, and 0 gives 0.
    f.count = (bytes + 4095) / 4096;
    f.index = index;
    f.digest = kDigest;
    f.data = Bytes(dataSize, 'x');
    return f;
}

// Sets nothing beyond the transfer and the status, because a result that carries a field of
// another operation is refused.
ClipboardFrame result(std::string status) {
    ClipboardFrame f;
    f.op = "result";
    f.transfer = "abcDEF12";
    f.status = std::move(status);
    return f;
}

// The smallest valid clipboard frame. The rows about transfer ids, version and operation start
// from it, so that nothing else in the frame can cause the refusal.
ClipboardFrame pull() {
    ClipboardFrame f;
    f.op = "pull";
    f.transfer = "abcDEF12";
    return f;
}

TEST(ClipboardFrameTest, Rules) {
    // A chunk must hold 4096 bytes unless it is the last, which holds the rest: 4097 bytes leave
    // 4097 - 4096 = 1 for index 1. The largest text is 64 * 4096 = 262144 bytes. Optional fields
    // are judged by being present, so afterCopy = false already spoils a push, and automatic may
    // be true or absent but not false. A status is checked for its form, at most 24 letters, and
    // not against the known words, so an unknown word passes.
    const std::vector<Case<ClipboardFrame>> cases{
        {"one full chunk", [](auto& f) { f = chunk(4096, 0, 4096); }, true},
        {"4097 bytes, second chunk of 1", [](auto& f) { f = chunk(4097, 1, 1); }, true},
        {"last of 64", [](auto& f) { f = chunk(262144, 63, 4096); }, true},
        {"262145 bytes", [](auto& f) { f = chunk(262145, 0, 4096); }, false},
        {"0 bytes", [](auto& f) { f = chunk(0, 0, 0); f.count = 0; }, false},
        {"data one byte short", [](auto& f) { f = chunk(4097, 1, 0); }, false},
        {"data one byte long", [](auto& f) { f = chunk(4097, 1, 2); }, false},
        {"first chunk short", [](auto& f) { f = chunk(4097, 0, 4095); }, false},
        {"count 2 for 4096", [](auto& f) { f = chunk(4096, 0, 4096); f.count = 2; }, false},
        {"index = count", [](auto& f) { f = chunk(4096, 1, 0); }, false},
        {"negative index", [](auto& f) { f = chunk(4096, -1, 4096); }, false},
        {"uppercase digest", [](auto& f) { f = chunk(5, 0, 5); f.digest = std::string(64, 'A'); }, false},
        {"digest 63", [](auto& f) { f = chunk(5, 0, 5); f.digest = std::string(63, 'a'); }, false},
        {"digest 65", [](auto& f) { f = chunk(5, 0, 5); f.digest = std::string(65, 'a'); }, false},
        {"kind url", [](auto& f) { f = chunk(5, 0, 5); f.kind = "url"; }, true},
        {"kind image", [](auto& f) { f = chunk(5, 0, 5); f.kind = "image"; }, false},
        {"push without data", [](auto& f) { f = chunk(5, 0, 5); f.data.reset(); }, false},
        {"push with status", [](auto& f) { f = chunk(5, 0, 5); f.status = "stored"; }, false},
        {"push with afterCopy", [](auto& f) { f = chunk(5, 0, 5); f.afterCopy = false; }, false},
        {"push automatic", [](auto& f) { f = chunk(5, 0, 5); f.automatic = true; }, false},
        {"data automatic", [](auto& f) { f = chunk(5, 0, 5); f.op = "data"; f.automatic = true; }, true},
        {"data automatic false", [](auto& f) { f = chunk(5, 0, 5); f.op = "data"; f.automatic = false; }, false},
        {"pull", [](auto& f) { f = pull(); }, true},
        {"pull afterCopy true", [](auto& f) { f = pull(); f.afterCopy = true; }, true},
        {"pull afterCopy false", [](auto& f) { f = pull(); f.afterCopy = false; }, true},
        {"pull with kind", [](auto& f) { f = pull(); f.kind = "text"; }, false},
        {"result", [](auto& f) { f = result("stored"); }, true},
        {"result unknown word", [](auto& f) { f = result("whatever"); }, true},
        {"result status with space", [](auto& f) { f = result("too large"); }, false},
        {"result status with digit", [](auto& f) { f = result("busy2"); }, false},
        {"result status 25 letters", [](auto& f) { f = result(std::string(25, 'a')); }, false},
        {"result status 24 letters", [](auto& f) { f = result(std::string(24, 'a')); }, true},
        {"result without status", [](auto& f) { f = pull(); f.op = "result"; }, false},
        {"result with afterCopy", [](auto& f) { f = result("busy"); f.afterCopy = true; }, false},
        {"transfer 7", [](auto& f) { f = pull(); f.transfer = "abcdefg"; }, false},
        {"transfer 33", [](auto& f) { f = pull(); f.transfer = std::string(33, 'a'); }, false},
        {"transfer with -", [](auto& f) { f = pull(); f.transfer = "abcd-efgh"; }, false},
        {"transfer 32 hex", [](auto& f) { f = pull(); f.transfer = kTransfer; }, true},
        {"version 2", [](auto& f) { f = pull(); f.version = 2; }, false},
        {"op copy", [](auto& f) { f = pull(); f.op = "copy"; }, false},
    };
    for (const auto& c : cases) {
        // A new frame for each row keeps one row's changes out of the next.
        ClipboardFrame f;
        c.change(f);
        // validate() reports by throwing, hence the negation. All rows share this line, so the
        // row's name is what identifies a failure.
        EXPECT_EQ(!throwsInvalidMessage([&] { f.validate(); }), c.valid) << c.name;
    }
}

TEST(ClipboardFrameTest, JsonForm) {
    auto f = chunk(5, 0, 5);
    // The replacement must stay five bytes long to agree with the size given to chunk(), and
    // readable text gives a base64 form that can be written out below.
    f.data = toBytes("hello");
    // The whole text is compared, so the order of the keys is fixed too, and fields that are not
    // set must be left out instead of written as null.
    EXPECT_EQ(writeJson(f.toJson()),
              R"({"version":1,"op":"push","transfer":"abcDEF12","kind":"text","index":0,"count":1,)"
              R"("bytes":5,"digest":")" + kDigest + R"(","data":"aGVsbG8="})");
    testing::expectRoundTrip(f);
    auto p = pull();
    // False has to be written out: a pull with afterCopy = false and one without the field are
    // different frames, and the round trip must keep them apart.
    p.afterCopy = false;
    EXPECT_EQ(writeJson(p.toJson()), R"({"version":1,"op":"pull","transfer":"abcDEF12","afterCopy":false})");
    testing::expectRoundTrip(p);
    testing::expectRoundTrip(result("tooLarge"));
    // A missing required key, or data that is not base64, already fails in decoding with
    // JsonDecodeError, before validate() has a frame to look at.
    EXPECT_THROW(ClipboardFrame::fromJson(parseJson(R"({"version":1,"op":"pull"})")), JsonDecodeError);
    EXPECT_THROW(ClipboardFrame::fromJson(parseJson(R"({"version":1,"op":"push","transfer":"abcdefgh","data":"***"})")),
                 JsonDecodeError);
    EXPECT_EQ(rawValue(ClipboardStatus::notAllowed), "notAllowed");
}

// Operation and transfer alone are a complete frame for "accept" and "request"; the other
// operations need the fields that the callers add.
FileFrame fileFrame(std::string op) {
    FileFrame f;
    f.op = std::move(op);
    f.transfer = kTransfer;
    return f;
}

TEST(FileFrameTest, Rules) {
    // Name and size are the two fields an offer is given here; dropping the size makes it invalid,
    // while a type may be added.
    const auto offer = [](std::int64_t bytes) {
        auto f = fileFrame("offer");
        f.name = "report.pdf";
        f.bytes = bytes;
        return f;
    };
    const auto link = [](std::string url) {
        auto f = fileFrame("link");
        f.url = std::move(url);
        return f;
    };
    const auto fileResult = [](std::string status) {
        auto f = fileFrame("result");
        f.status = std::move(status);
        return f;
    };
    const std::vector<Case<FileFrame>> cases{
        {"offer 1 GiB", [&](auto& f) { f = offer(1073741824); }, true},
        {"offer 1 GiB + 1", [&](auto& f) { f = offer(1073741825); }, false},
        {"offer 0 bytes", [&](auto& f) { f = offer(0); }, false},
        {"offer without size", [&](auto& f) { f = offer(1); f.bytes.reset(); }, false},
        {"offer with type", [&](auto& f) { f = offer(1); f.type = "com.adobe.pdf"; }, true},
        {"offer with MIME type", [&](auto& f) { f = offer(1); f.type = "application/pdf"; }, false},
        {"offer name 255", [&](auto& f) { f = offer(1); f.name = std::string(255, 'n'); }, true},
        {"offer name 256", [&](auto& f) { f = offer(1); f.name = std::string(256, 'n'); }, false},
        {"offer name with NUL", [&](auto& f) { f = offer(1); f.name = std::string("a\0b", 3); }, false},
        {"offer with digest", [&](auto& f) { f = offer(1); f.digest = kDigest; }, false},
        {"progress 0", [](auto& f) { f = fileFrame("progress"); f.bytes = 0; }, true},
        {"progress negative", [](auto& f) { f = fileFrame("progress"); f.bytes = -1; }, false},
        {"progress above 1 GiB", [](auto& f) { f = fileFrame("progress"); f.bytes = 1073741825; }, false},
        {"progress without bytes", [](auto& f) { f = fileFrame("progress"); }, false},
        {"complete", [](auto& f) { f = fileFrame("complete"); f.digest = kDigest; }, true},
        {"complete uppercase digest", [](auto& f) { f = fileFrame("complete"); f.digest = std::string(64, 'A'); }, false},
        {"result with reason", [&](auto& f) { f = fileResult("stored"); f.reason = "quota"; }, true},
        {"reason with hyphen", [&](auto& f) { f = fileResult("stored"); f.reason = "no-room"; }, false},
        {"reason with digit", [&](auto& f) { f = fileResult("stored"); f.reason = "disk1"; }, false},
        {"reason 33 letters", [&](auto& f) { f = fileResult("stored"); f.reason = std::string(33, 'a'); }, false},
        {"result unknown word", [&](auto& f) { f = fileResult("mislaid"); }, true},
        {"cancel with reason", [](auto& f) { f = fileFrame("cancel"); f.reason = "user"; }, false},
        {"accept with name", [](auto& f) { f = fileFrame("accept"); f.name = "a"; }, false},
        {"accept", [](auto& f) { f = fileFrame("accept"); }, true},
        {"request", [](auto& f) { f = fileFrame("request"); }, true},
        {"link", [&](auto& f) { f = link("https://example.com/a?b=c#d"); }, true},
        {"link capital scheme", [&](auto& f) { f = link("HTTPS://example.com"); }, true},
        {"link ftp", [&](auto& f) { f = link("ftp://example.com"); }, false},
        {"link empty host", [&](auto& f) { f = link("https:///path"); }, false},
        {"link no host", [&](auto& f) { f = link("https:path"); }, false},
        {"link with space", [&](auto& f) { f = link("https://example.com/a b"); }, false},
        {"link with tab", [&](auto& f) { f = link("https://example.com/\tb"); }, false},
        {"link with no-break space", [&](auto& f) { f = link("https://example.com/\xC2\xA0"); }, false},
        {"link with zero-width space", [&](auto& f) { f = link("https://example.com/a\xE2\x80\x8B" "b"); }, false},
        {"link 2048 bytes", [&](auto& f) { f = link("https://e.com/" + std::string(2034, 'a')); }, true},
        {"link 2049 bytes", [&](auto& f) { f = link("https://e.com/" + std::string(2035, 'a')); }, false},
        {"link without url", [](auto& f) { f = fileFrame("link"); }, false},
        {"uppercase transfer", [](auto& f) { f = fileFrame("accept"); f.transfer[5] = 'A'; }, false},
        {"transfer 31", [](auto& f) { f = fileFrame("accept"); f.transfer.pop_back(); }, false},
        {"transfer 33", [](auto& f) { f = fileFrame("accept"); f.transfer += "0"; }, false},
        {"version 2", [](auto& f) { f = fileFrame("accept"); f.version = 2; }, false},
        {"op Offer", [](auto& f) { f = fileFrame("Offer"); }, false},
    };
    for (const auto& c : cases) {
        // The row replaces this default frame entirely, so its initial contents do not affect the
        // verdict.
        FileFrame f;
        c.change(f);
        EXPECT_EQ(!throwsInvalidMessage([&] { f.validate(); }), c.valid) << c.name;
    }
}

TEST(FileFrameTest, JsonFormAndStatus) {
    auto f = fileFrame("offer");
    // A slash is allowed in the frame and comes out as \/ in the JSON. Cutting a name down to its
    // last part is left to FileNameSanitizer.
    f.name = "a/b.txt";
    f.bytes = 12;
    f.type = "public.plain-text";
    EXPECT_EQ(writeJson(f.toJson()),
              R"({"version":1,"op":"offer","transfer":")" + kTransfer +
                  R"(","name":"a\/b.txt","bytes":12,"type":"public.plain-text"})");
    testing::expectRoundTrip(f);
    // Adding or removing a status must be matched here, which makes a change to the set of words
    // deliberate.
    EXPECT_EQ(allCases<FileTransferStatus>().size(), 17u);
    EXPECT_EQ(rawValue(FileTransferStatus::connectionLost), "connectionLost");
    // An unknown word converts to no value and not to some default, although validate() lets such
    // a word through in a result.
    EXPECT_FALSE(fromRaw<FileTransferStatus>("lost").has_value());
}

TEST(FileChunkTest, EncodeDecode) {
    // The largest payload: 4 bytes of magic, 16 of transfer id and 8 of offset make a header of
    // 28, and 28 + 65508 = 65536.
    const Bytes payload(65508, 0x5a);
    const auto encoded = FileChunk::encode(kTransfer, 1073741824, payload);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), 65536u);
    EXPECT_EQ(toString(ByteView(*encoded).first(4)), "LMF1");
    const auto decoded = FileChunk::decode(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->transfer, kTransfer);
    // 2^30 itself is still a valid offset; the last case below shows that one more is not.
    EXPECT_EQ(decoded->offset, 1073741824);
    EXPECT_EQ(decoded->payload, payload);

    const Bytes small = toBytes("abc");
    // The mask keeps the offset within the limit. It leaves 0x05060708, whose bytes all differ, so
    // a wrong byte order would show in the hex text.
    const auto header = FileChunk::encode(kTransfer, 0x0102030405060708 & 0x3FFFFFFF, small);
    ASSERT_TRUE(header);
    // The 32 digits of the transfer id are packed into 16 raw bytes, which is why they reappear
    // unchanged in the hex form. The offset follows as eight bytes, highest first.
    EXPECT_EQ(hexEncode(*header), "4c4d4631" + kTransfer + "000000000506070" "8" "616263");

    // One byte more than fits: 28 + 65509 = 65537.
    EXPECT_FALSE(FileChunk::encode(kTransfer, 0, Bytes(65509, 1)));
    EXPECT_FALSE(FileChunk::encode(kTransfer, 0, Bytes{}));
    EXPECT_FALSE(FileChunk::encode(kTransfer, -1, small));
    // Uppercase digits are refused although they would pack to the same bytes, and so is an id of
    // 31 digits.
    EXPECT_FALSE(FileChunk::encode("0123456789ABCDEF0123456789abcdef", 0, small));
    EXPECT_FALSE(FileChunk::encode(kTransfer.substr(1), 0, small));

    // A bare header has no payload, and decoding refuses that just as encoding does.
    Bytes exactHeader(encoded->begin(), encoded->begin() + 28);
    EXPECT_FALSE(FileChunk::decode(exactHeader));
    Bytes tooLong = *encoded;
    tooLong.push_back(0);
    EXPECT_FALSE(FileChunk::decode(tooLong));
    // Starts from the short valid chunk, so the changed fourth magic byte is the only reason for
    // the refusal.
    Bytes badMagic = *header;
    badMagic[3] = '2';
    EXPECT_FALSE(FileChunk::decode(badMagic));
    Bytes farOffset = *header;
    // Bytes 20 to 27 hold the offset. They are cleared first because the copied header still
    // contains 0x05060708; 0x40 at index 24 then stands for 2^30 and 0x01 at index 27 adds one.
    for (int i = 20; i < 28; ++i) farOffset[i] = 0;
    farOffset[24] = 0x40;
    farOffset[27] = 0x01;  // 1073741825
    EXPECT_FALSE(FileChunk::decode(farOffset));
}

TEST(FileNameSanitizerTest, Names) {
    struct Row {
        std::string in;
        std::string out;
    };
    // Each character takes two bytes, so these 300 characters are 600 bytes, well over the limit
    // on names.
    std::string twoByte300;
    for (int i = 0; i < 300; ++i) twoByte300 += "\xC3\xA9";
    // What is left of the long name: the 251 bytes minus 4 for ".txt" leave 247, and 123
    // characters of two bytes fill 246 of them.
    std::string twoByte123;
    for (int i = 0; i < 123; ++i) twoByte123 += "\xC3\xA9";
    // Both slashes and backslashes separate parts, and the last non-empty part is kept. Leading
    // dots and spaces go, a trailing dot stays, and a name with nothing left becomes "File". Where
    // a letter that is also a hex digit follows an escape, the literal is split, since "\xB8b"
    // would be read as one longer escape.
    const std::vector<Row> rows{
        {"../../etc/passwd", "passwd"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"dir/", "dir"},
        {"a:b.txt", "a-b.txt"},
        {".hidden", "hidden"},
        {"..  .", "File"},
        {"/", "File"},
        {"", "File"},
        {"name.", "name."},
        {"archive.tar.gz", "archive.tar.gz"},
        {"\x01\x02\xE2\x80\x8B", "File"},
        {"  spaced  ", "spaced"},
        {"line\xE2\x80\xA8sep", "linesep"},
        {"e\xCC\x81.txt", "\xC3\xA9.txt"},  // composed
        {twoByte300 + ".txt", twoByte123 + ".txt"},
        {".txt", "txt"},
        {"a\xCD\xB8" "b.txt", "ab.txt"},  // U+0378 is unassigned
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FileNameSanitizer::sanitize(row.in), row.out) << row.in;
    }
    // One byte short of the limit, because cutting must not leave half a character behind.
    EXPECT_EQ((twoByte123 + ".txt").size(), 250u);

    // A 17-character or non-ASCII last part is no extension: the whole name is cut to 251 bytes.
    const std::string longExt = std::string(300, 'x') + "." + std::string(17, 'e');
    EXPECT_EQ(FileNameSanitizer::sanitize(longExt), std::string(251, 'x'));
    // The accented letter disqualifies the last part as an extension, so it is not saved from the
    // cut.
    const std::string nonAscii = std::string(300, 'y') + ".t\xC3\xA9xt";
    EXPECT_EQ(FileNameSanitizer::sanitize(nonAscii), std::string(251, 'y'));
    // The split is at the last dot, and the extension comes without it.
    EXPECT_EQ(FileNameSanitizer::split("a.b.c"), (std::pair<std::string, std::optional<std::string>>{"a.b", "c"}));
    // One byte cannot hold the two-byte character, so nothing is left and the fallback name is
    // returned, without being cut to the limit itself.
    EXPECT_EQ(FileNameSanitizer::truncate("\xC3\xA9", 1), "File");
}

TEST(WebLinkTest, Parse) {
    // Every component is present once, so a piece that ends up in the wrong field is noticed. The
    // delimiters belong to no field: the query has no "?", the fragment no "#", and the port stays
    // text.
    auto link = WebLink::parse("https://user:pw@example.com:8443/a/b?q=1#frag");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->scheme, "https");
    EXPECT_EQ(link->user, "user");
    EXPECT_EQ(link->password, "pw");
    EXPECT_EQ(link->host, "example.com");
    EXPECT_EQ(link->port, "8443");
    EXPECT_EQ(link->path, "/a/b");
    EXPECT_EQ(link->query, "q=1");
    EXPECT_EQ(link->fragment, "frag");
    link = WebLink::parse("http://[::1]:80");
    ASSERT_TRUE(link);
    // The brackets stay part of the host, and the colons inside them do not start a port.
    EXPECT_EQ(link->host, "[::1]");
    // Each input has one defect: no scheme, a space in the host, a bad percent escape, a letter in
    // the port, an unclosed bracket, and a scheme that starts with a digit.
    EXPECT_FALSE(WebLink::parse("no scheme"));
    EXPECT_FALSE(WebLink::parse("https://exa mple.com"));
    EXPECT_FALSE(WebLink::parse("https://example.com/%zz"));
    EXPECT_FALSE(WebLink::parse("https://example.com:80a"));
    EXPECT_FALSE(WebLink::parse("https://[::1"));
    EXPECT_FALSE(WebLink::parse("1https://example.com"));
}

}  // namespace
}  // namespace morlane
