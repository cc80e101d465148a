#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Paths.hpp"
#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

struct Planted {
    const char* input;
    const char* secret;    // must not appear in the output
    const char* expected;  // the whole output
};

// Every kind of detail the sanitizer exists to remove, planted inside ordinary words.
const Planted kPlanted[] = {
    {"Open https://relay.example.com/v1/rooms?token=abc then wait", "relay.example.com", "Open [url] then wait"},
    {"fetched wss://10.0.0.7:8443/signal ok", "10.0.0.7", "fetched [url] ok"},
    {"mail alice.smith@example.org now", "alice.smith", "mail [email] now"},
    {"pair E621E1F8-C36C-495A-93FC-0C247A3E6E5F done", "E621E1F8", "pair [id] done"},
    {"pair e621e1f8-c36c-495a-93fc-0c247a3e6e5f done", "e621e1f8", "pair [id] done"},
    {"peer 192.168.1.20:8443 answered", "192.168.1.20", "peer [ip] answered"},
    {"peer 203.0.113.9 answered", "203.0.113.9", "peer [ip] answered"},
    {"loopback ::1 bound", "::1", "loopback [ip] bound"},
    {"link fe80::1c2d:3e4f:5a6b:7c8d up", "fe80", "link [ip] up"},
    {"global 2001:db8:85a3:0:0:8a2e:370:7334 up", "2001:db8", "global [ip] up"},
    {"resolved mac-mini.local quickly", "mac-mini", "resolved [host] quickly"},
    {"via turn.eu-west.morlane.example", "morlane", "via [host]"},
    {"key sk_live_4eC39HqLyjWDarjtT1zdp7dc end", "4eC39HqLyjWDarjtT1zdp7dc", "key [redacted] end"},
    {"b64 dGhpcyBpcyBhIHNlY3JldDEyMw== end", "dGhpcyBpcyBh", "b64 [redacted] end"},
    {"log at /Users/alice/Library/Logs", "alice", "log at /Users/[user]/Library/Logs"},
    {"log at /home/bob/.config/morlane", "bob", "log at /home/[user]/.config/morlane"},
    {"cache /root/.cache/morlane", "/root", "cache /[user]/.cache/morlane"},
    {"home is /root", "/root", "home is /[user]"},
};

// Ordinary prose: nothing to remove, nothing changed.
const char* const kProse[] = {
    "Sharing started on display 2",
    "Capture stopped: the window closed.",
    "Phone switched to Couch mode",
    "Version 1.4 (212) on Debian GNU/Linux 13 (trixie)",
    "Curtain lifted locally after 3 tries, 12 ms",
    "abcdefghijklmnopqrstuvwxy",  // 25 letters, no digit
    "abc123def456ghi789j",        // 19 token characters
    "a/b the folder /rootfs and /var/root stay",
    "Reconnecting (attempt 3; last drop: timed out)",
};

TEST(DiagnosticsSanitizer, PlantedSecretsNeverSurvive) {
    for (const auto& row : kPlanted) {
        SCOPED_TRACE(row.input);
        const std::string out = DiagnosticsSanitizer::clean(row.input, 240);
        EXPECT_EQ(out, row.expected);
        EXPECT_EQ(out.find(row.secret), std::string::npos);
    }
}

TEST(DiagnosticsSanitizer, ProseIsUnchanged) {
    for (const char* prose : kProse) {
        EXPECT_EQ(DiagnosticsSanitizer::clean(prose, 240), prose);
    }
}

TEST(DiagnosticsSanitizer, RulesApplyInOrder) {
    // The URL goes whole, so its host never shows as [host]; an e-mail address goes before
    // its domain; a UUID goes before its groups could pass for an address or a token.
    EXPECT_EQ(DiagnosticsSanitizer::clean("see https://a.example.com/x and b.example.net", 240), "see [url] and [host]");
    EXPECT_EQ(DiagnosticsSanitizer::clean("to bob@mail.example.com", 240), "to [email]");
    EXPECT_EQ(DiagnosticsSanitizer::clean("id 00000000-0000-0000-0000-000000000000.", 240), "id [id].");
    // A path run with a digit and 20 token characters is a token before it is a home folder.
    EXPECT_EQ(DiagnosticsSanitizer::clean("/Users/alice2026/Documents", 240), "[redacted]");
}

TEST(DiagnosticsSanitizer, HomeFolderAnywhereLosesItsUserName) {
    const DiagnosticsSanitizer sanitizer("/srv/people/carol/");
    EXPECT_EQ(sanitizer.cleaned("saved /srv/people/carol/Documents/plans", 240), "saved /srv/people/[user]/Documents/plans");
    EXPECT_EQ(sanitizer.cleaned("at /srv/people/carol", 240), "at /srv/people/[user]");
    // Another folder that merely starts with the same letters is not the home folder.
    EXPECT_EQ(sanitizer.cleaned("at /srv/people/carolyn", 240), "at /srv/people/carolyn");
    EXPECT_EQ(sanitizer.cleaned("at /mnt/srv/people/carol", 240), "at /mnt/srv/people/carol");
    // Characters that mean something in a pattern or a template are taken literally.
    const DiagnosticsSanitizer odd("/data/$1 (x)+");
    EXPECT_EQ(odd.cleaned("in /data/$1 (x)+/y", 240), "in /data/[user]/y");
}

TEST(DiagnosticsSanitizer, ProcessHomeFolderIsRemoved) {
    const std::string home = paths::home().string();
    ASSERT_FALSE(home.empty());
    const auto slash = home.rfind('/');
    const std::string out = DiagnosticsSanitizer::clean(home + "/Documents/plans", 240);
    EXPECT_EQ(out, home.substr(0, slash) + "/[user]/Documents/plans");
}

TEST(DiagnosticsSanitizer, LineFeedsBecomeSpaces) {
    EXPECT_EQ(DiagnosticsSanitizer::clean("one\n\ntwo", 240), "one  two");
    EXPECT_EQ(DiagnosticsSanitizer::clean("a\nb\nc", 240), "a b c");
}

TEST(DiagnosticsSanitizer, CutsInUserPerceivedCharacters) {
    const std::string exactly(240, 'x');
    EXPECT_EQ(DiagnosticsSanitizer::clean(exactly, 240), exactly);
    EXPECT_EQ(DiagnosticsSanitizer::clean(exactly + "y", 240), exactly + "\u2026");

    // A thumbs-up with a skin tone is one character of four UTF-16 units; "e" with a
    // combining accent is one character of two code points.
    std::string thumbs;
    for (int i = 0; i < 3; ++i) thumbs += "\U0001F44D\U0001F3FD";
    EXPECT_EQ(DiagnosticsSanitizer::clean(thumbs, 3), thumbs);
    EXPECT_EQ(DiagnosticsSanitizer::clean(thumbs, 2), "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\u2026");
    EXPECT_EQ(DiagnosticsSanitizer::clean("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301\u2026");
    EXPECT_EQ(DiagnosticsSanitizer::clean("abc", 0), "\u2026");
    EXPECT_EQ(DiagnosticsSanitizer::clean("", 0), "");
}

TEST(DiagnosticsSanitizer, CleansFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            for (int n = 0; n < 200; ++n) results[i] = DiagnosticsSanitizer::clean("peer 10.1.2.3:99 via a.example.com", 240);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "peer [ip] via [host]");
}

// The rules applied the plain way: each pattern replaced over the whole text, in order.
std::string wholeTextReference(const std::string& text) {
    const char* const rules[][2] = {
        {R"([A-Za-z][A-Za-z0-9+.-]*://\S+)", "[url]"},
        {R"([^\s@]+@[^\s@]+\.[^\s@]+)", "[email]"},
        {R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)", "[id]"},
        {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)", "[ip]"},
        {R"((?:[0-9A-Fa-f]{1,4}:){3,7}[0-9A-Fa-f]{1,4}|[0-9A-Fa-f:]*::[0-9A-Fa-f:]*[0-9A-Fa-f])", "[ip]"},
        {R"(\b(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}\b)", "[host]"},
        {R"((?=[A-Za-z0-9+/_=-]*[0-9])(?=[A-Za-z0-9+/_=-]*[A-Za-z])[A-Za-z0-9+/_=-]{20,})", "[redacted]"},
        {R"(/Users/[^/\s]+)", "/Users/[user]"},
        {R"(/home/[^/\s]+)", "/home/[user]"},
        {R"((?<![A-Za-z0-9._~-])/root\b)", "/[user]"},
    };
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(text);
    for (const auto& rule : rules) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> pattern(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule[0]), 0, parseError, status));
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(current, status));
        current = matcher->replaceAll(icu::UnicodeString::fromUTF8(rule[1]), status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    current.findAndReplace(icu::UnicodeString(u'\n'), icu::UnicodeString(u' '));
    std::string out;
    current.toUTF8String(out);
    return out;
}

// The sanitizer runs most rules word by word and skips words that cannot match; the result
// must equal the plain whole-text replacement on any text.
TEST(DiagnosticsSanitizer, WordByWordEqualsWholeTextReplacement) {
    const DiagnosticsSanitizer sanitizer("");
    const std::string alphabet[] = {"a", "F", "z", "0", "7", "9", ".", ":", "::", "@", "/", "-", "_", "=", "+",
                                    " ", "\n", "\t", "\u00A0", "\u2003", "://", "/Users/", "/home/", "/root",
                                    "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "192.168.1.20", "é", "x.example.com"};
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> length(0, 60);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
        ASSERT_EQ(sanitizer.cleaned(text, 100000), wholeTextReference(text)) << text;
    }
}

}  // namespace
