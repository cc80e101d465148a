/*
 * Runs StreamDebug against a private cache folder and a capturing log sink. A record call checks
 * the switch in the defaults, logs a prefixed JSON line and appends the bare JSON to a file
 * through a queue, so tests flush before they read that file. The sink and XDG_CACHE_HOME belong
 * to the whole process; the fixture sets them before a test and puts them back afterwards. One
 * test also needs the jq command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/Log.hpp"
#include "RemoteShared/Stats/ReportTestSupport.hpp"
#include "RemoteShared/Stats/StreamDebug.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

// Reads the exact bytes, without newline translation; a file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

int run(const std::string& command) { return std::system(command.c_str()); }

class StreamDebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("morlane-stream-debug-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "cache");
        const char* old = std::getenv("XDG_CACHE_HOME");
        // The value is copied because setenv may invalidate the pointer from getenv. If the
        // variable was not set, savedCache stays empty and TearDown unsets it again.
        if (old) savedCache = old;
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        Log::setSink(sink);
        file = folder / "cache" / "QuillboxStreamStats.jsonl";
    }
    void TearDown() override {
        Log::setSink(nullptr);
        if (savedCache) {
            ::setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        fs::remove_all(folder);
    }
    // The empty task waits behind the appends already queued, so the file is complete when sync
    // returns.
    void flush() { StreamDebug::fileQueue().sync([] {}); }

    fs::path folder;
    fs::path file;
    std::optional<std::string> savedCache;
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    MemoryDefaults defaults;
};

TEST_F(StreamDebugTest, SwitchedOffItWritesNothing) {
    StreamStatsReport r;
    r.role = "host";
    // The switch has not been set yet: a missing key must count as off, just like the explicit
    // false below.
    StreamDebug::record(r, defaults);
    defaults.set("QuillboxStreamStats", false);
    StreamDebug::record(r, defaults);
    flush();
    EXPECT_TRUE(sink->records().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StreamDebugTest, SwitchedOnItLogsAndAppendsJsonLinesThatJqReadsBack) {
    defaults.set("QuillboxStreamStats", true);
    StreamStatsReport first;
    first.role = "host";
    first.routeDetail = "relay/turn";
    StreamDebug::record(first, defaults);
    flush();
    EXPECT_EQ(readFile(file), "{\"role\":\"host\",\"routeDetail\":\"relay/turn\"}\n");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].category, "stream-stats");
    EXPECT_EQ(sink->records()[0].message, "QBSTATS {\"role\":\"host\",\"routeDetail\":\"relay/turn\"}");

    StreamStatsReport broken = first;
    // JSON has no NaN. The whole record becomes an empty object, so the file keeps one valid line
    // per report.
    broken.encodeMs = std::numeric_limits<double>::quiet_NaN();
    StreamDebug::record(broken, defaults);
    StreamDebug::record(testing::fullReport(), defaults);
    StreamStatsReport phone = testing::fullReport();
    phone.role = "phone";
    // Quotes, a backslash, a tab and characters of two, three and four UTF-8 bytes make the
    // comparison with jq cover the escaping rules.
    phone.captureDisplay = "Built-in \"Retina\" \\ display\t\u00e9\u4e2d\U0001F600";
    StreamDebug::record(phone, defaults);
    flush();
    EXPECT_EQ(sink->records()[1].message, "QBSTATS {}");

    const std::string contents = readFile(file);
    std::istringstream lines(contents);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "{}");

    // Every line is JSON on its own and already in jq's sorted compact form.
    ASSERT_EQ(run("jq -e . " + file.string() + " > /dev/null"), 0);
    const auto normalised = folder / "normalised.jsonl";
    ASSERT_EQ(run("jq -S -c . " + file.string() + " > " + normalised.string()), 0);
    EXPECT_EQ(readFile(normalised), contents);
}

TEST_F(StreamDebugTest, AFileOverTheLimitIsEmptiedFirst) {
    for (std::uint64_t size : {StreamDebug::kFileLimit, StreamDebug::kFileLimit + 1}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            // Seeking to the last position and writing one byte gives the file its exact size
            // without writing the rest.
            out.seekp(static_cast<std::streamoff>(size - 1));
            out.put('x');
        }
        StreamDebug::appendToFile(file, "QBSTATS {\"role\":\"host\"}");
        // The JSON text is 15 bytes and its newline one more; the prefix is not written. A file
        // exactly at the limit still takes the line and grows past it, while one byte more empties
        // the file first.
        const auto expected = size == StreamDebug::kFileLimit ? size + 16 : 16;
        EXPECT_EQ(fs::file_size(file), expected) << "starting size " << size;
    }
    EXPECT_EQ(readFile(file), "{\"role\":\"host\"}\n");
}

}  // namespace
}  // namespace morlane
