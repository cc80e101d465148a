/*
 * Tests a settings store kept in a JSON file, each case in a fresh directory under /tmp. Cases
 * open a second store on the same path to see what reached the file rather than memory, and jq
 * serves as an independent reader. Others plant a bad file first, then check that loading moves it
 * to a ".corrupt" name and goes on empty. Loading happens in the constructor, so a log sink has to
 * be set before the store is made; the sink is process-wide and is reset afterwards.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "Foundation/JsonDefaults.hpp"
#include "Foundation/Log.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
namespace fs = std::filesystem;

class JsonDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the final name in place of the X's.
        char pattern[] = "/tmp/morlane-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Neither directory exists yet; a case that only makes a store and sets a value relies on
        // the store to create them.
        file_ = root_ / "config" / "tavrel" / "Quillbox.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void writeRaw(const std::string& text) const {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }
    // The mask drops the file type and keeps the permission and special bits. A missing file gives
    // 0, as the struct starts zeroed.
    static mode_t mode(const fs::path& path) {
        struct stat info{};
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
    // The filter stands in single quotes, so it must not contain one. jq's error text joins the
    // output, so a failure shows up in the comparison. Only trailing newlines are cut: several
    // results stay one per line.
    std::string jq(const std::string& filter) const {
        const std::string command = "jq -c '" + filter + "' '" + file_.string() + "' 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
            ::pclose(pipe);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    fs::path root_;
    fs::path file_;
};

TEST_F(JsonDefaultsTest, EveryTypeReadsBackAsItsOwnTypeFromTheFile) {
    struct Case {
        const char* key;
        Defaults::Value value;
    };
    // Values that are easily confused once written as JSON: 2.0 against an integer, the text
    // "true" against a bool, and the 64-bit limits, the largest of which a double cannot hold. The
    // lookalikes are plain JSON in the shape the store itself uses for bytes, and must not come
    // back as bytes.
    const Case cases[] = {
        {"flag", true},
        {"off", false},
        {"count", std::int64_t{42}},
        {"zero", std::int64_t{0}},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"integralDouble", 2.0},
        {"ratio", -0.125},
        {"tiny", 1e-300},
        {"text", std::string("true")},
        {"digits", std::string("1")},
        {"empty", std::string()},
        {"blob", toBytes(std::string("a\0b", 3))},
        {"emptyBlob", Bytes{}},
        {"document", Json{{"k", 1}, {"list", {1, 2}}}},
        {"array", Json::array({"x", 2.5})},
        {"jsonScalar", Json(true)},
        {"jsonNull", Json()},
        {"jsonString", Json("abc")},
        {"lookalikeData", Json{{"$data", "YQ=="}}},
        {"lookalikeJson", Json{{"$json", 1}}},
    };
    {
        JsonDefaults d(file_);
        for (const auto& c : cases) d.set(c.key, c.value);
    }
    JsonDefaults reopened(file_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto value = reopened.value(c.key);
        ASSERT_TRUE(value.has_value());
        // Compared on its own so that a failure tells a wrong type from a wrong value.
        EXPECT_EQ(value->index(), c.value.index());
        EXPECT_EQ(*value, c.value);
    }
}

TEST_F(JsonDefaultsTest, JqReadsTheStoredTypesAndThePrivateModes) {
    {
        JsonDefaults d(file_);
        d.registerDefaults({{"registered", true}});
        d.set("sharingEnabled", true);
        d.set("QuillboxServiceURL", std::string("https://relay.example/"));
        d.set("count", std::int64_t{7});
        d.set("blob", toBytes("ab"));
        d.set("document", Json{{"k", "v"}});
    }
    EXPECT_EQ(jq("[.sharingEnabled, .QuillboxServiceURL, .count] | map(type)"), R"(["boolean","string","number"])");
    EXPECT_EQ(jq(".sharingEnabled, .count"), "true\n7");
    // Bytes are stored as an object with one member in base64: "ab" is 61 62 in hex, which gives
    // "YWI=".
    EXPECT_EQ(jq(".blob"), R"({"$data":"YWI="})");
    EXPECT_EQ(jq(".document.k"), R"("v")");
    EXPECT_EQ(jq("has(\"registered\")"), "false");
    EXPECT_EQ(mode(file_), 0600u);
    EXPECT_EQ(mode(file_.parent_path()), 0700u);
}

TEST_F(JsonDefaultsTest, RegisteredDefaultsAnswerUntilStoredAndAreNeverWritten) {
    JsonDefaults d(file_);
    d.registerDefaults({{"limit", std::int64_t{10}}});
    EXPECT_EQ(d.intValue("limit"), 10);
    EXPECT_FALSE(fs::exists(file_));  // registering alone writes nothing
    d.set("limit", std::int64_t{3});
    EXPECT_EQ(d.intValue("limit"), 3);
    d.remove("limit");
    EXPECT_EQ(d.intValue("limit"), 10);
    // This new store has nothing registered, so nullopt shows that the key has left the file.
    EXPECT_EQ(JsonDefaults(file_).value("limit"), std::nullopt);
}

TEST_F(JsonDefaultsTest, AnUnreadableFileIsKeptAsideAndTheDomainStartsEmpty) {
    // A cut-off object, two valid documents that are not objects, an object followed by a zero
    // byte, and an empty file. The length 8 is given so that the zero byte stays in the string.
    const std::string bad[] = {"{\"sharingEnabled\": tru", "[true]", "\"text\"", std::string("{\"a\":1}\0", 8), ""};
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // Also clears the previous round's ".corrupt" file, which could otherwise satisfy the
        // check below.
        fs::remove_all(root_ / "config");
        writeRaw(text);
        auto sink = std::make_shared<CapturingLogSink>();
        Log::setSink(sink);
        JsonDefaults d(file_);
        Log::setSink(nullptr);
        EXPECT_EQ(d.value("sharingEnabled"), std::nullopt);
        EXPECT_TRUE(sink->contains("kept aside"));
        EXPECT_EQ(read(fs::path(file_.string() + ".corrupt")), text);
        d.set("sharingEnabled", false);
        EXPECT_EQ(JsonDefaults(file_).boolValue("sharingEnabled"), false);
    }
}

TEST_F(JsonDefaultsTest, AFileThatIsNotOursToReadWholeIsKeptAsideAtOnce) {
    // make plants the file at the given path; why is the reason expected in the log.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    // Opening a FIFO to read waits for a writer, and /dev/zero never ends. A link is refused for
    // being a link, even when its target is a good file.
    const Case cases[] = {
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "a symbolic link"},
        {"link to a good file",
         [this](const fs::path& f) {
             std::ofstream(root_ / "elsewhere.json") << R"({"sharingEnabled": true})";
             fs::create_symlink(root_ / "elsewhere.json", f);
         },
         "a symbolic link"},
        {"far too large",
         [](const fs::path& f) {
             std::ofstream(f) << "{}";
             fs::resize_file(f, 64 * 1024 * 1024);  // sparse: costs no disk
         },
         "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "config");
        fs::create_directories(file_.parent_path());
        c.make(file_);

        // A reader stuck on the FIFO is let go after a deadline, so that the case fails rather
        // than hangs.
        std::mutex mutex;
        std::condition_variable done;
        bool loaded = false;
        std::thread release([&] {
            std::unique_lock lock(mutex);
            // Returns true as soon as loading is over, so the steps below run only after the full
            // ten seconds.
            if (done.wait_for(lock, std::chrono::seconds(10), [&] { return loaded; })) return;
            ADD_FAILURE() << "loading the defaults still waited on the file after 10 s";
            // Opening the write end frees a reader blocked in open, and closing it gives that
            // reader end of file. Without O_NONBLOCK this open would itself wait if nobody was
            // reading.
            const int fd = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        auto sink = std::make_shared<CapturingLogSink>();
        Log::setSink(sink);
        std::optional<bool> sharing;
        {
            JsonDefaults d(file_);
            sharing = d.boolValue("sharingEnabled");
        }
        Log::setSink(nullptr);
        {
            // Set under the lock, so that the change cannot fall between the other thread's check
            // and its wait, where the notification would be missed.
            std::lock_guard lock(mutex);
            loaded = true;
        }
        done.notify_all();
        // The thread uses this round's locals by reference, so it must end before they go.
        release.join();

        // The linked good file says true, so nullopt shows that its content was not used.
        EXPECT_EQ(sharing, std::nullopt);
        EXPECT_TRUE(sink->contains(c.why));
        EXPECT_TRUE(sink->contains("kept aside"));
        std::error_code error;
        // symlink_status looks at the link itself, so a link moved aside counts as present
        // whatever it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(file_.string() + ".corrupt"), error)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(file_, error)));
        // The store can be written again at once, and the write makes a regular file in place of
        // what was planted.
        JsonDefaults(file_).set("sharingEnabled", false);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
        EXPECT_EQ(JsonDefaults(file_).boolValue("sharingEnabled"), false);
    }
}

TEST_F(JsonDefaultsTest, StartingSweepsTheTemporariesOfAKilledWrite) {
    {
        JsonDefaults d(file_);
        d.set("sharingEnabled", true);
    }
    // Planted after the first store has gone, so only the second one's start can remove it. The
    // good file beside it must still be read.
    const auto left = file_.parent_path() / ".Quillbox.json.k1lled";
    std::ofstream(left) << R"({"sharingEn)";
    JsonDefaults d(file_);
    EXPECT_EQ(d.boolValue("sharingEnabled"), true);
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(JsonDefaultsTest, NullMembersAreAbsentAndHugeIntegersReadAsNumbers) {
    writeRaw(R"({"gone": null, "big": 18446744073709551615, "kept": 1})");
    JsonDefaults d(file_);
    EXPECT_FALSE(d.contains("gone"));
    // This is 2^64 - 1, too large for a signed 64-bit integer. As a double, both sides round to
    // 2^64, so the exact comparison holds.
    EXPECT_EQ(d.doubleValue("big"), 18446744073709551615.0);
    EXPECT_EQ(d.intValue("kept"), 1);
    // Neither a null member nor a huge number makes the whole file count as unreadable.
    EXPECT_FALSE(fs::exists(file_.string() + ".corrupt"));
}

}  // namespace
