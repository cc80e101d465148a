#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Input/X11LocalInputWatch.hpp"
#include "Platform/Input/X11LocalKeyMonitor.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Input from xdotool (another client's XTest posts, as a person's input looks to the server)
// counts; the host's own posts through XTestPoster do not, while the curtain's key watch over the
// same ledger still sees them as injected. Each case is followed by a pointer move of xdotool's,
// whose arrival shows that everything the case made has been read. (xdotool's absolute move warps
// the pointer, which makes no device event, so the moves here are relative ones: device motion.)
TEST(X11LocalInputWatchIntegration, CountsOtherInputButNotTheHostsOwnPosts) {
    testing::PrivateXServer server(640, 480);
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    auto ledger = std::make_shared<OwnPostLedger>();
    ManualExecutor main;
    X11LocalInputWatch watch(server.display(), ledger, main);
    int calls = 0;
    std::string error;
    ASSERT_TRUE(watch.start([&] { ++calls; }, error)) << error;
    EXPECT_TRUE(watch.start([&] { calls += 100; }, error)) << "a second start changes nothing";

    X11LocalKeyMonitor keys(server.display(), ledger);
    std::atomic<int> keyPresses{0}, injectedPresses{0};
    ASSERT_TRUE(keys.start([&](const X11KeyPress& press) {
        ++keyPresses;
        if (press.injected) ++injectedPresses;
    }, error)) << error;

    auto poster = XTestPoster::open(server.display(), error, nullptr, ledger);
    ASSERT_TRUE(poster) << error;

    const auto xdotool = [&](const std::string& arguments) { return [&server, arguments] { server.run("xdotool " + arguments); }; };
    struct Case {
        const char* name;
        std::function<void()> act;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"a pointer move", xdotool("mousemove_relative 7 7"), 1},
        {"a key pressed and released", xdotool("key a"), 1},
        {"a click", xdotool("click 1"), 1},
        {"the wheel", xdotool("click 5"), 1},
        {"a key held down", xdotool("keydown b"), 1},
        {"its release alone", xdotool("keyup b"), 0},
        {"a button held down", xdotool("mousedown 3"), 1},
        {"its release alone", xdotool("mouseup 3"), 0},
        {"the host's own move, key and click",
         [&] {
             poster->moveTo(300, 200);
             ASSERT_TRUE(poster->key(XK_c, {}));
             poster->button(1, true);
             poster->button(1, false);
             poster->button(4, true);
             poster->button(4, false);
             poster->flush();
         },
         0},
    };
    int marker = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = watch.counted();
        c.act();
        server.run("xdotool mousemove_relative -- " + std::to_string(5 * marker) + " " + std::to_string(5 * marker));
        marker = -marker;
        ASSERT_TRUE(waitFor([&] { return watch.counted() >= before + c.counted + 1; })) << watch.counted() - before;
        EXPECT_EQ(watch.counted() - before, c.counted + 1);
    }
    // The curtain's watch saw the host's key as injected and xdotool's as a person's.
    ASSERT_TRUE(waitFor([&] { return keyPresses.load() >= 3; }));
    EXPECT_EQ(injectedPresses.load(), 1);

    // The hops to the main thread: at most one pending, and none of them fires after a stop.
    main.runUntilIdle();
    EXPECT_EQ(calls, 1);
    const auto before = watch.counted();
    server.run("xdotool mousemove_relative 3 3");
    ASSERT_TRUE(waitFor([&] { return watch.counted() > before; }));
    EXPECT_EQ(main.pendingCount(), 1u);
    watch.stop();
    watch.stop();
    main.runUntilIdle();
    EXPECT_EQ(calls, 1);
    keys.stop();
}

}  // namespace
}  // namespace morlane
