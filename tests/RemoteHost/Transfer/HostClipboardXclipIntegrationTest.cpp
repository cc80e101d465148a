// Clipboard sync against the real X11 clipboard, with xclip as the independent clipboard client,
// on an X server of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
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
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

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

// Another application on the clipboard, on plain Xlib so that it can be slow on purpose. It
// answers TARGETS at once and each of its types at that type's pace.
class ScriptedOwner {
public:
    enum class Pace {
        now,
        onePiecePerSecond,    // INCR steps, each piece a second after the requestor took the last
        afterTheNextRequest,  // answered only when the next request comes in
    };
    struct Offer {
        std::string type;
        std::string text;
        Pace pace;
    };

    explicit ScriptedOwner(std::vector<Offer> offers) : offers_(std::move(offers)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

    std::atomic<int> steppedTransfers{0};  // INCR transfers announced

private:
    struct Request {
        Window requestor;
        Atom property, target;
        Time time;
    };
    struct Stepped {
        Request request;
        std::string text;
        std::size_t offset = 0;
        std::optional<std::chrono::steady_clock::time_point> nextPiece;
    };

    void notify(const Request& r, bool answered) {
        XSelectionEvent e{};
        e.type = SelectionNotify;
        e.requestor = r.requestor;
        e.selection = clipboard_;
        e.target = r.target;
        e.property = answered ? r.property : None;
        e.time = r.time;
        XSendEvent(display_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&e));
        XFlush(display_);
    }
    void give(const Request& r, const std::string& text) {
        XChangeProperty(display_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        notify(r, true);
    }
    void serve(const XSelectionRequestEvent& q) {
        const Request r{q.requestor, q.property == None ? q.target : q.property, q.target, q.time};
        if (held_) {
            give(held_->first, held_->second);
            held_.reset();
        }
        if (q.target == targets_) {
            std::vector<Atom> list{targets_};
            for (const auto& o : offers_) list.push_back(XInternAtom(display_, o.type.c_str(), False));
            XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            return notify(r, true);
        }
        char* name = XGetAtomName(display_, q.target);
        const std::string wanted = name ? name : "";
        if (name) XFree(name);
        const auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.type == wanted; });
        if (offer == offers_.end()) return notify(r, false);
        switch (offer->pace) {
            case Pace::now:
                return give(r, offer->text);
            case Pace::afterTheNextRequest:
                held_.emplace(r, offer->text);
                return;
            case Pace::onePiecePerSecond: {
                XSelectInput(display_, r.requestor, PropertyChangeMask);
                const long size = static_cast<long>(offer->text.size());
                XChangeProperty(display_, r.requestor, r.property, incr_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                stepped_ = Stepped{r, offer->text, 0, std::nullopt};
                notify(r, true);
                ++steppedTransfers;
                return;
            }
        }
    }
    void run() {
        while (!stop_) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == SelectionRequest) serve(e.xselectionrequest);
                if (e.type == PropertyNotify && stepped_ && e.xproperty.state == PropertyDelete &&
                    e.xproperty.window == stepped_->request.requestor && e.xproperty.atom == stepped_->request.property)
                    stepped_->nextPiece = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            if (stepped_ && stepped_->nextPiece && std::chrono::steady_clock::now() >= *stepped_->nextPiece) {
                const std::size_t n = std::min<std::size_t>(65536, stepped_->text.size() - stepped_->offset);
                XChangeProperty(display_, stepped_->request.requestor, stepped_->request.property, stepped_->request.target, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(stepped_->text.data() + stepped_->offset),
                                static_cast<int>(n));
                XFlush(display_);
                stepped_->offset += n;
                stepped_->nextPiece.reset();
                if (n == 0) stepped_.reset();
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
    }

    std::vector<Offer> offers_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, incr_ = 0;
    std::optional<std::pair<Request, std::string>> held_;
    std::optional<Stepped> stepped_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// This process's resident memory, from /proc/self/status.
std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word != "VmRSS:") continue;
        std::int64_t kib = 0;
        status >> kib;
        return kib * 1024;
    }
    return -1;
}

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
    static void SetUpTestSuite() { xserver = std::make_unique<testing::ProcessXServer>(); }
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

    // One turn of the main actor, its clock moving 10 ms; notes the longest turn in real time.
    void turn() {
        const auto start = std::chrono::steady_clock::now();
        main.advance(std::chrono::milliseconds(10));
        longestTurn = std::max(longestTurn, std::chrono::steady_clock::now() - start);
    }
    // Runs the main actor until `done` or 20 s of real time.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            turn();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    void runFor(std::chrono::milliseconds virtualTime) {
        for (auto t = std::chrono::milliseconds(0); t < virtualTime; t += std::chrono::milliseconds(10)) {
            turn();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Returns once the clipboard queue has finished what it was given so far (at most 20 s).
    bool queueDrained() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        queue.post([done] { *done = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return *done;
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

    static inline std::unique_ptr<testing::ProcessXServer> xserver;
    ManualExecutor main;
    SerialQueue queue{"Quillbox.clipboard"};
    std::shared_ptr<X11Clipboard> clipboard;
    std::shared_ptr<ObservedPasteboard> observed;
    std::shared_ptr<HostClipboardService> service;
    PhoneRole phone;
    std::vector<pid_t> copiers;
    std::chrono::steady_clock::duration longestTurn{};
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

TEST_F(ClipboardXclipTest, ASlowOwnerNeverHoldsUpTheMainThreadAndItsTextIsDropped) {
    constexpr auto deadline = SystemHostPasteboard::defaultReadDeadline;
    service->reconcileAutomaticSync(true, true);
    runFor(std::chrono::milliseconds(600));  // the first look notes what is there
    {
        // The automatic read of a copy that would take five seconds to hand over ends at its
        // deadline, and nothing reaches the phone.
        ScriptedOwner slow({{"UTF8_STRING", textOf(kLargest, 5), ScriptedOwner::Pace::onePiecePerSecond}});
        ASSERT_TRUE(runUntil([&] { return slow.steppedTransfers > 0; }));
        ASSERT_TRUE(queueDrained());
        runFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(phone.frames.empty()) << "the slow owner's text was read after all";
    }
    // A reset during such a read returns at once.
    ScriptedOwner slow({{"UTF8_STRING", textOf(kLargest, 6), ScriptedOwner::Pace::onePiecePerSecond}});
    ASSERT_TRUE(runUntil([&] { return slow.steppedTransfers > 0; }));
    const auto start = std::chrono::steady_clock::now();
    service->reset();
    const auto resetTook = std::chrono::steady_clock::now() - start;
    EXPECT_LT(resetTook, deadline + std::chrono::milliseconds(100));
    ASSERT_TRUE(queueDrained());
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(phone.frames.empty());
    EXPECT_LT(longestTurn, deadline);
}

TEST_F(ClipboardXclipTest, ALateAnswerIsNotTakenForTheNextRead) {
    ScriptedOwner owner({{"text/a", "answer to a", ScriptedOwner::Pace::afterTheNextRequest},
                         {"text/b", "answer to b", ScriptedOwner::Pace::now},
                         {"text/c", "answer to c", ScriptedOwner::Pace::now}});
    const auto read = [&](const char* type, std::chrono::milliseconds within) -> std::optional<std::string> {
        const auto bytes = clipboard->data(type, 100, std::chrono::steady_clock::now() + within);
        if (!bytes) return std::nullopt;
        return toString(*bytes);
    };
    EXPECT_EQ(read("text/a", std::chrono::milliseconds(300)), std::nullopt);
    // The answer to text/a comes now, just before the one to text/b.
    EXPECT_EQ(read("text/b", std::chrono::seconds(10)), "answer to b");
    EXPECT_EQ(read("text/c", std::chrono::seconds(10)), "answer to c");
}

TEST_F(ClipboardXclipTest, RequestorsThatNeverReadHoldNoMemory) {
    constexpr int kRequestors = 2000;
    struct Case {
        const char* name;
        std::chrono::milliseconds idleLimit;
        bool requestorsClose;
    };
    const Case cases[] = {
        {"the requestors close", std::chrono::seconds(600), true},
        {"the requestors stay, silent", std::chrono::seconds(1), false},
    };
    const std::string content = textOf(kLargest, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X11Clipboard::Limits limits;
        limits.sendIdleLimit = c.idleLimit;
        X11Clipboard owner({}, limits);
        ASSERT_TRUE(owner.write({{"UTF8_STRING", toBytes(content)}}));

        // Requestors that ask for the text (above the INCR threshold) and never take a piece.
        Display* requestor = XOpenDisplay(nullptr);
        ASSERT_NE(requestor, nullptr);
        const Atom clipboardAtom = XInternAtom(requestor, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(requestor, "UTF8_STRING", False);
        const Atom property = XInternAtom(requestor, "UNREAD", False);
        std::vector<Window> windows;
        for (int i = 0; i < kRequestors; ++i)
            windows.push_back(XCreateSimpleWindow(requestor, DefaultRootWindow(requestor), 0, 0, 1, 1, 0, 0, 0));
        XSync(requestor, False);
        const std::int64_t before = residentBytes();
        for (const Window w : windows) XConvertSelection(requestor, clipboardAtom, utf8, property, w, CurrentTime);
        XFlush(requestor);
        int answers = 0, started = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answers < kRequestors && std::chrono::steady_clock::now() < until) {
            if (!XPending(requestor)) {
                pollfd fd{ConnectionNumber(requestor), POLLIN, 0};
                ::poll(&fd, 1, 100);
                continue;
            }
            XEvent e;
            XNextEvent(requestor, &e);
            if (e.type != SelectionNotify) continue;
            ++answers;
            started += e.xselection.property != None;
        }
        ASSERT_EQ(answers, kRequestors);
        EXPECT_GT(started, 0) << "no transfer was begun";
        EXPECT_LT(residentBytes() - before, 20 << 20);

        if (c.requestorsClose) XCloseDisplay(requestor);
        // Once the requestors are gone or have been silent too long, another reads the whole
        // text again.
        std::string pasted;
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((pasted = xclipPaste()) != content && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(pasted == content) << "read " << pasted.size() << " bytes";
        EXPECT_LT(residentBytes() - before, 20 << 20);
        if (!c.requestorsClose) XCloseDisplay(requestor);
    }
}

// The desktop's X server can end before the host does (a logout, a crash). The clipboard's own
// thread is the one that notices; ending the clipboard afterwards must not wait on the dead
// connection (Xlib blocks a second thread's call on a connection that failed on another).
TEST(X11ClipboardServerGone, TheClipboardEndsWhenItsServerHasGone) {
    testing::PrivateXServer x(320, 240);
    if (!x.running()) GTEST_SKIP() << "needs Xvfb";
    auto clipboard = std::make_unique<X11Clipboard>(x.display());
    ASSERT_TRUE(clipboard->available());
    ASSERT_TRUE(clipboard->write({{"UTF8_STRING", toBytes("held while the server goes")}}));
    x.killServer();
    // A call served on the clipboard's thread after the server is gone, so that it is that
    // thread which meets the broken connection.
    clipboard->changeCount();

    // Ended on a thread of its own, left behind should it never return.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([owned = clipboard.release(), ended] {
        delete owned;
        *ended = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*ended) << "the clipboard did not end within 20 s of its server going";
}

}  // namespace
}  // namespace morlane
