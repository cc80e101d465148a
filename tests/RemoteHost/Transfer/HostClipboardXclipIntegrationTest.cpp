// Clipboard sync against the real X11 clipboard, with xclip as the independent clipboard client,
// on an X server of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "PrivateDesktopSupport.hpp"
#include "Platform/Pasteboard/X11Clipboard.hpp"
#include "RemoteHost/Transfer/HostClipboardService.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"
#include "RemoteShared/Records/ClipboardAssembler.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"
#include "Support/TestServices.hpp"

extern char** environ;

namespace morlane {
namespace {

constexpr std::size_t kLargest = 262144;

std::string textOf(std::size_t n, char seed) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// What the phone sees: frames reassembled by the shared assembler.
struct PhoneRole {
    std::vector<ClipboardFrame> frames;
    ClipboardAssembler assembler;
    std::vector<ClipboardAssembler::Complete> texts;
    std::vector<std::string> results;
    int automaticTexts = 0;

    bool take(const ClipboardFrame& f) {
        frames.push_back(f);
        if (f.op == "result") {
            results.push_back(*f.status);
        } else if (f.op == "data") {
            const auto outcome = assembler.accept(f, 0);
            if (const auto* done = std::get_if<ClipboardAssembler::Complete>(&outcome)) {
                texts.push_back(*done);
                automaticTexts += f.automatic == true;
            }
        }
        return true;
    }
};

// The desktop clipboard, counting the service's looks at it and the reads it refused (the
// service calls it on its queue), so a test knows the service looked at what it must not send.
class ObservedPasteboard final : public HostPasteboardAccess {
public:
    explicit ObservedPasteboard(std::shared_ptr<HostPasteboardAccess> inner) : inner_(std::move(inner)) {}
    std::int64_t changeCount() override {
        ++looks_;
        return inner_->changeCount();
    }
    HostPasteboardRead read(std::size_t limit) override {
        HostPasteboardRead answer = inner_->read(limit);
        if (std::holds_alternative<ClipboardStatus>(answer)) ++refusals_;
        return answer;
    }
    bool write(const ClipboardPayload& payload) override { return inner_->write(payload); }

    int looks() const { return looks_; }
    int refusals() const { return refusals_; }

private:
    std::shared_ptr<HostPasteboardAccess> inner_;
    std::atomic<int> looks_{0};
    std::atomic<int> refusals_{0};
};

class ClipboardXclipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xserver = std::make_unique<testing::PrivateXServer>(); }
    static void TearDownTestSuite() { xserver.reset(); }
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(display, xserver->running(), "Xvfb could not start");
        MORLANE_REQUIRE_SERVICE(display, ::access("/usr/bin/xclip", X_OK) == 0, "xclip is not installed");
        clipboard = std::make_shared<X11Clipboard>();
        ASSERT_TRUE(clipboard->available());
        observed = std::make_shared<ObservedPasteboard>(std::make_shared<SystemHostPasteboard>(clipboard));
        service = HostClipboardService::make(main, queue, observed,
                                             [this] { return main.clock().uptimeSeconds(); });
        service->transport = [this](const ClipboardFrame& f) { return phone.take(f); };
        service->bufferedAmount = [] { return std::optional<std::uint64_t>(0); };
    }
    void TearDown() override {
        for (const pid_t pid : copiers) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        service.reset();
    }

    // Runs the main actor (its clock moving 10 ms per turn) until `done` or 20 s of real time.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    void runFor(std::chrono::milliseconds virtualTime) {
        for (auto t = std::chrono::milliseconds(0); t < virtualTime; t += std::chrono::milliseconds(10)) {
            main.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Copies `text` with xclip (in the foreground; it serves until another owner takes over).
    void xclipCopy(const std::string& text) {
        const auto before = clipboard->changeCount();
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-quiet"), const_cast<char*>("-selection"),
                        const_cast<char*>("clipboard"), const_cast<char*>("-i"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/xclip", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        copiers.push_back(pid);
        ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(in[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clipboard->changeCount() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static std::string xclipPaste() {
        FILE* pipe = ::popen("xclip -o -selection clipboard", "r");
        std::string out;
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }
    void pushFromPhone(const std::string& text, const std::string& transfer) {
        for (const auto& f : ClipboardChunker::frames({ClipboardPayload::classify(text), text}, "push", transfer))
            service->receive(f, true);
    }
    void pullFromPhone(const std::string& transfer) {
        ClipboardFrame f;
        f.op = "pull";
        f.transfer = transfer;
        service->receive(f, true);
    }

    static inline std::unique_ptr<testing::PrivateXServer> xserver;
    ManualExecutor main;
    SerialQueue queue{"Quillbox.clipboard"};
    std::shared_ptr<X11Clipboard> clipboard;
    std::shared_ptr<ObservedPasteboard> observed;
    std::shared_ptr<HostClipboardService> service;
    PhoneRole phone;
    std::vector<pid_t> copiers;
};

TEST_F(ClipboardXclipTest, ACopyReachesThePhoneOnceAndAPushIsNotSentBack) {
    service->reconcileAutomaticSync(true, true);
    runFor(std::chrono::milliseconds(600));  // the first look notes what is there
    xclipCopy("copied with xclip");
    ASSERT_TRUE(runUntil([&] { return !phone.texts.empty(); }));
    EXPECT_EQ(phone.texts[0].payload.text, "copied with xclip");
    EXPECT_EQ(phone.automaticTexts, 1);

    pushFromPhone("written by the phone", "phonepush0001");
    ASSERT_TRUE(runUntil([&] { return !phone.results.empty(); }));
    EXPECT_EQ(phone.results[0], "stored");
    EXPECT_EQ(xclipPaste(), "written by the phone");
    // An automatic look after the write (its own look at the count came before the answer);
    // what it decides reaches the phone before the next copy, which must arrive.
    const int looks = observed->looks();
    ASSERT_TRUE(runUntil([&] { return observed->looks() > looks; }));
    xclipCopy("copied after the push");
    ASSERT_TRUE(runUntil([&] { return phone.texts.size() >= 2; }));
    std::vector<std::string> texts;
    for (const auto& text : phone.texts) texts.push_back(text.payload.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"copied with xclip", "copied after the push"}))
        << "each copy sent once, no echo of the phone's own text";
}

TEST_F(ClipboardXclipTest, TheLargestTextMovesBothWaysAndOneByteMoreIsTooLarge) {
    const std::string pushed = textOf(kLargest, 1);
    pushFromPhone(pushed, "phonepushlarge1");
    ASSERT_TRUE(runUntil([&] { return !phone.results.empty(); }));
    ASSERT_EQ(phone.results[0], "stored");
    const std::string pasted = xclipPaste();
    EXPECT_EQ(pasted.size(), kLargest);
    EXPECT_TRUE(pasted == pushed) << "xclip reads the 256 KiB text in INCR steps";

    const std::string copied = textOf(kLargest, 2);
    xclipCopy(copied);
    pullFromPhone("phonepulllarge1");
    ASSERT_TRUE(runUntil([&] { return !phone.texts.empty(); }));
    EXPECT_EQ(phone.texts[0].payload.text.size(), kLargest);
    EXPECT_TRUE(phone.texts[0].payload.text == copied);

    xclipCopy(textOf(kLargest + 1, 3));
    pullFromPhone("phonepulllarge2");
    ASSERT_TRUE(runUntil([&] { return phone.results.size() == 2; }));
    EXPECT_EQ(phone.results[1], "tooLarge");

    // An owner that hands large contents out in INCR steps (a second X connection serving
    // anything above 64 KiB that way).
    X11Clipboard other;
    const std::string stepped = textOf(kLargest, 4);
    ASSERT_TRUE(other.write({{"UTF8_STRING", toBytes(stepped)}}));
    pullFromPhone("phonepulllarge3");
    ASSERT_TRUE(runUntil([&] { return phone.texts.size() == 2; }));
    EXPECT_TRUE(phone.texts[1].payload.text == stepped);
}

TEST_F(ClipboardXclipTest, APasswordManagerSecretIsNeverSent) {
    service->reconcileAutomaticSync(true, true);
    runFor(std::chrono::milliseconds(600));
    // Another client (its own X connection) copies a secret the way password managers mark it.
    X11Clipboard passwordManager;
    ASSERT_TRUE(passwordManager.write({{"UTF8_STRING", toBytes("hunter2")}, {"x-kde-passwordManagerHint", toBytes("secret")}}));
    // The automatic look reads the secret and refuses it; the pull's answer comes after what
    // that look decided.
    ASSERT_TRUE(runUntil([&] { return observed->refusals() >= 1; }));
    pullFromPhone("phonepullsecret");
    ASSERT_TRUE(runUntil([&] { return !phone.results.empty(); }));
    EXPECT_EQ(phone.results[0], "concealed");
    EXPECT_TRUE(phone.texts.empty());
}

TEST_F(ClipboardXclipTest, AWriteOffersTheTextTheLinkAndTheMarkers) {
    ASSERT_TRUE(SystemHostPasteboard(clipboard).write({ClipboardKind::url, " https://example.org/a"}));
    FILE* pipe = ::popen("xclip -o -selection clipboard -t TARGETS", "r");
    std::string targets;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) targets.append(buffer, n);
    ::pclose(pipe);
    for (const char* type : {"UTF8_STRING", "text/uri-list", "org.nspasteboard.source", "com.tavrel.quillbox.remote-clipboard"})
        EXPECT_NE(targets.find(type), std::string::npos) << type;
    EXPECT_EQ(xclipPaste(), " https://example.org/a");
}

}  // namespace
}  // namespace morlane
