// The built tools as a user meets them on the command line: help, usage errors and input
// errors, each with its exit status and one line that says what is wrong.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace MORLANE_FILE_NAMESPACE {

struct Result {
    // Stays apart from the 0, 1 and 2 the tests expect, so a run without a normal exit cannot
    // pass.
    int status = -1;
    std::string out;
    std::string err;
};

// The process ID keeps test processes running side by side out of each other's files. Within one
// process the calls share one folder, which is created when absent and not emptied.
std::filesystem::path scratch() {
    const auto folder =
        std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("command-line-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `command` in the scratch folder with standard input from /dev/null.
Result run(const std::string& command) {
    const auto folder = scratch();
    const auto out = folder / "stdout";
    const auto err = folder / "stderr";
    // Changing the folder first lets the cases use bare names such as "tags" or "--out x". The
    // empty input makes a command that reads it see the end at once instead of waiting for a
    // terminal.
    const std::string line = "cd '" + folder.string() + "' && " + command + " </dev/null >'" + out.string() + "' 2>'" +
                             err.string() + "'";
    const int rc = std::system(line.c_str());
    // std::system returns a wait status and not the exit code: on Linux exit 2 arrives as 512, and
    // WEXITSTATUS turns it back into 2. Both files are read after the command has ended. The next
    // run overwrites them, so their text is kept in the result.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

const std::string devtool = std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool";
const std::string relay = std::string(MORLANE_BINARY_DIR) + "/tools/relay/morlane-relay";

// Without a line break find() gives npos and the whole text is returned; empty text stays empty.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ToolCommandLine, HelpPrintsUsageOnStandardOutput) {
    // The list includes groups without their subcommand, such as "pairing". Asking those for help
    // succeeds, while the next test expects the bare group to fail with status 2.
    for (const std::string& command :
         {relay, devtool, devtool + " encode", devtool + " tags", devtool + " pairing", devtool + " pairing new",
          devtool + " diagnostics", devtool + " diagnostics sanitize", devtool + " control", devtool + " control check",
          devtool + " ladder", devtool + " ladder replay", devtool + " capture", devtool + " input"}) {
        for (const char* help : {" --help", " -h"}) {
            SCOPED_TRACE(command + help);
            const Result r = run(command + help);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.err.empty()) << r.err;
            // rfind with position 0 can only match at the start, so this checks a prefix.
            EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        }
    }
    // Usage states the accepted ranges.
    const std::string encode = run(devtool + " encode --help").out;
    // These are the words of the help text, so a changed limit in the tool needs a change here
    // too.
    for (const char* range : {"16 to 4096", "1 to 120", "1 to 100000", "50 to 200000"}) {
        EXPECT_NE(encode.find(range), std::string::npos) << range;
    }
}

TEST(ToolCommandLine, UsageErrorsNameTheProblemAndExit2) {
    // Complete except for --size, so a case below adds just the part it is about. The case with
    // "--fps 121" repeats an option already given here, and the expected answer names the
    // repetition, not the value.
    const std::string encode = devtool + " encode --codec h264 --encoder compat --fps 30 --kbps 100 --frames 1 --out x";
    struct Case {
        std::string command;
        const char* firstLine;
    };
    const Case cases[] = {
        {devtool, "morlane-devtool: missing command"},
        {devtool + " bogus", "morlane-devtool: unknown command bogus"},
        {devtool + " pairing", "morlane-devtool pairing new: missing subcommand new"},
        {devtool + " control", "morlane-devtool: missing subcommand after control"},
        {encode, "morlane-devtool encode: missing --size"},
        {encode + " --size 64x64 --bogus 1", "morlane-devtool encode: unknown option --bogus"},
        {encode + " --size 63x64", "morlane-devtool encode: bad value for --size: 63x64"},
        {encode + " --size 64x64 --fps 121", "morlane-devtool encode: --fps given twice"},
        {devtool + " tags", "morlane-devtool tags: missing FILE"},
        {devtool + " tags a b", "morlane-devtool tags: unexpected argument b"},
        {devtool + " pairing new --name n", "morlane-devtool pairing new: missing --server"},
        {devtool + " diagnostics sanitize extra", "morlane-devtool diagnostics sanitize: unexpected argument extra"},
        {devtool + " control check --bogus", "morlane-devtool control check: unknown option --bogus"},
        {devtool + " capture --out x", "morlane-devtool capture: missing --display"},
        {devtool + " capture --display :1 --out x --format yuv", "morlane-devtool capture: bad value for --format: yuv"},
        {devtool + " capture --display :1 --out x --out y", "morlane-devtool capture: --out given twice"},
        {devtool + " input --scope screen", "morlane-devtool input: bad value for --scope: screen"},
        {devtool + " input --display", "morlane-devtool input: --display needs a value (:N)"},
        {relay + " --bogus", "morlane-relay: unknown option --bogus"},
        {relay + " --listen", "morlane-relay: --listen needs a value (ADDRESS:PORT)"},
        {relay + " --listen 10.0.0.1:80", "morlane-relay: the relay listens on loopback addresses only"},
        {relay + " --cert c.pem", "morlane-relay: --cert and --key go together"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = run(c.command);
        // Status 2 means the command line was wrong; status 1, in the next test, means the line
        // was fine but its input was not.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(firstLine(r.err), c.firstLine);
        // The leading line break requires the usage to begin on a later line, after the message
        // that names the problem.
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(ToolCommandLine, InputErrorsGiveOneLineAndExit1) {
    const auto folder = scratch();
    // The cases rely on these names: a folder, an empty file and a file of plain text. In
    // "dir/no/x" the folder dir exists but no does not, so the output cannot be opened.
    std::filesystem::create_directories(folder / "dir");
    std::ofstream(folder / "empty").close();
    std::ofstream(folder / "tags") << "plain text, no stream";
    struct Case {
        std::string command;
        std::string line;
        const char* leftBehind;  // a file the command must not leave, or nullptr
    };
    // 4096x4096 is 65536 macroblocks of 16x16, above the 36864 a frame may have in H.264 level
    // 5.2. For HEVC it is 16777216 luma samples, above the 8912896 of level 5.1. The picture size
    // alone rules both out.
    const Case cases[] = {
        {devtool + " tags dir", "morlane-devtool tags: dir is a directory", nullptr},
        {devtool + " tags missing.h264", "morlane-devtool tags: cannot read missing.h264: No such file or directory",
         nullptr},
        {devtool + " tags empty", "morlane-devtool tags: empty is empty", nullptr},
        {devtool + " tags tags", "morlane-devtool tags: tags is not an Annex-B stream (no start code)", nullptr},
        {devtool + " encode --codec h264 --encoder owned --size 4096x4096 --fps 30 --kbps 4000 --frames 2 --out big.h264",
         "morlane-devtool encode: 4096x4096 at 30 fps does not fit H.264 level 5.2", "big.h264"},
        {devtool + " encode --codec hevc --encoder owned-backend --size 4096x4096 --fps 120 --kbps 4000 --frames 2"
                   " --out big.hevc",
         "morlane-devtool encode: 4096x4096 at 120 fps does not fit HEVC level 5.1 (High tier)", "big.hevc"},
        {devtool + " encode --codec h264 --encoder compat --size 64x64 --fps 30 --kbps 100 --frames 1 --out dir/no/x",
         "morlane-devtool encode: cannot write dir/no/x: No such file or directory", nullptr},
        {relay + " --cert missing.pem --key missing.key", "morlane-relay: cannot read the certificate missing.pem",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = run(c.command);
        EXPECT_EQ(r.status, 1);
        // The whole error output has to equal the line, so usage text or a second message would
        // fail here.
        EXPECT_EQ(r.err, c.line + "\n");
        // A refused size must not leave an output file, not even an empty one.
        if (c.leftBehind) {
            EXPECT_FALSE(std::filesystem::exists(folder / c.leftBehind));
        }
    }
}

TEST(ToolCommandLine, PairingNamesTheFileKeychainFolder) {
    // No session bus: the records go to the file keychain under XDG_DATA_HOME, and the user is
    // told where.
    const auto folder = scratch();
    // The folder is only named here, not created, so finding it at the end shows that the tool
    // made it.
    const auto data = folder / "data";
    // The bus address points to a path where nothing listens, and DISPLAY is removed so that no
    // bus can be found through the X server instead.
    const Result r = run("env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path='" + (folder / "no-bus").string() +
                         "' XDG_DATA_HOME='" + data.string() + "' " + devtool +
                         " pairing new --server ws://127.0.0.1:9/signal --name Desk");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the file keychain in " + data.string()), std::string::npos) << r.err;
    // The user has to find the folder, so its path must appear in full and not as a mark for
    // withheld text.
    EXPECT_EQ(r.err.find("<private>"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(data)) << r.err;
}

}  // namespace
