/*
 * Tests how a log record becomes journal fields, how a journal socket is probed, and how the
 * process-wide log sink is replaced. The first test works on values alone, the second on sockets
 * and files in a temporary folder of its own. The last one asks the real system whether a journal
 * is there, so it accepts both outcomes and requires only that the sink in place matches the
 * reported one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Logging/JournalLogSink.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
namespace fs = std::filesystem;

TEST(JournalLogSink, FieldsCarryIdentifierSubsystemCategoryAndPriority) {
    JournalLogSink sink("morlane-test");
    const LogRecord record{LogLevel::error, "com.tavrel.Quillbox", "signalling", "line one\nline two"};
    EXPECT_EQ(sink.fields(record), (std::vector<std::string>{
                                       "MESSAGE=line one\nline two",
                                       "PRIORITY=3",
                                       "SYSLOG_IDENTIFIER=morlane-test",
                                       "SUBSYSTEM=com.tavrel.Quillbox",
                                       "CATEGORY=signalling",
                                   }));
    const std::pair<LogLevel, int> levels[] = {
        {LogLevel::debug, 7}, {LogLevel::info, 6}, {LogLevel::notice, 5}, {LogLevel::error, 3}, {LogLevel::fault, 2},
    };
    for (const auto& [level, priority] : levels) EXPECT_EQ(JournalLogSink::priority(level), priority);
    EXPECT_FALSE(JournalLogSink().identifier().empty());
}

TEST(JournalLogSink, ReachableOnlyWhenSomethingListensOnTheSocket) {
    std::string pattern = (fs::temp_directory_path() / "morlane-journal-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable string and root
    // may be built from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root(pattern);

    EXPECT_FALSE(journalIsReachable((root / "absent").string()));
    std::ofstream(root / "plain") << "x";
    EXPECT_FALSE(journalIsReachable((root / "plain").string()));
    EXPECT_FALSE(journalIsReachable(""));

    const auto socketPath = (root / "socket").string();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller leaves room for the terminating zero, which copy does not write; it comes
    // from the zeroed struct.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_TRUE(journalIsReachable(socketPath));
    ::close(fd);
    // The socket file stays, but nobody listens any more.
    EXPECT_FALSE(journalIsReachable(socketPath));
    fs::remove_all(root);
}

TEST(JournalLogSink, InstallKeepsTheCurrentSinkWithoutAJournal) {
    auto capture = std::make_shared<CapturingLogSink>();
    Log::setSink(capture);
    const bool installed = installJournalLogSinkIfReachable("morlane-test");
    EXPECT_EQ(installed, journalIsReachable());
    if (installed) {
        EXPECT_NE(dynamic_cast<JournalLogSink*>(Log::sink().get()), nullptr);
    } else {
        EXPECT_EQ(Log::sink(), capture);
    }
    // The sink is process-wide, so it is reset here to keep later tests from logging into this
    // one's capture.
    Log::setSink(nullptr);
}

}  // namespace
