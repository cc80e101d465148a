/*
 * Checks the list of things a host offers for capture and how a chosen one is turned into a
 * capture source. The first test feeds a changing content snapshot through refresh and compares
 * options, targets and identifiers between calls. The second bypasses the list and hands self-made
 * targets straight to resolve. Both build their windows on the pids and launch dates of real
 * processes, because a target has to match on both.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/Capture/X11Screen.hpp"
#include "RemoteHost/Capture/CaptureError.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Two live processes stand in for applications: this test and its parent.
struct Apps {
    int self = getpid();
    int parent = getppid();
    std::optional<double> selfLaunch = processLaunchDate(getpid());
    std::optional<double> parentLaunch = processLaunchDate(getppid());
};

ShareableWindow window(std::uint32_t id, int pid, std::optional<double> launch, std::string title, std::string app,
                       bool normal = true) {
    // The resolve test expects this fixed 300 × 200 size back as the window's geometry.
    return ShareableWindow{id, pid, launch, std::move(title), std::move(app), 10, 10, 300, 200, normal};
}

TEST(HostCaptureScopeTest, RefreshListsApplicationsAndWindowsAndKeepsIdentifiers) {
    Apps apps;
    ASSERT_TRUE(apps.selfLaunch && apps.parentLaunch);
    HostDisplay display;
    display.id = 42;
    display.pixelWidth = 1920;
    display.pixelHeight = 1080;
    ShareableContent content{{display},
                             {window(1, apps.parent, apps.parentLaunch, "Notes", "Editor"),
                              window(2, apps.parent, apps.parentLaunch, "", "Editor"),
                              window(3, apps.parent, apps.parentLaunch, "dock", "Editor", false),
                              window(4, apps.self, apps.selfLaunch, "Host", "Host"),
                              window(5, 999999, std::nullopt, "no process", "Ghost")}};
    // The chooser never offers its own process.
    HostCaptureScope scope([&] { return content; }, apps.self);
    // Before the first refresh only the whole display is on offer.
    EXPECT_EQ(scope.options(), (std::vector<HostCaptureScopeOption>{{"display", "Entire display"}}));
    scope.refresh(42);
    const auto options = scope.options();
    // The display, one entry for Editor, and windows 1 and 2. Window 3 is not a normal window, 4
    // belongs to the excluded process and 5 has no launch date.
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[1].name, "App: Editor");
    EXPECT_EQ(options[2].name, "Window: Notes");
    EXPECT_EQ(options[3].name, "Window: Editor") << "an untitled window goes by its application's name";

    const auto first = scope.targets();
    // The scope's provider captures content by reference, so these edits show up at the next
    // refresh.
    content.windows.push_back(window(6, apps.parent, apps.parentLaunch, "New", "Editor"));
    content.windows.erase(content.windows.begin());  // window 1 closed
    scope.refresh(42);
    const auto second = scope.targets();
    ASSERT_EQ(second.size(), 3u);
    // first holds Editor, window 1, window 2; second holds Editor, window 2, window 6. Window 2
    // therefore moves from index 2 to 1 and keeps its identifier, while the new window must not
    // inherit the closed one's.
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_EQ(second[1].id, first[2].id);
    EXPECT_NE(second[2].id, first[1].id);
    EXPECT_EQ(scope.target(second[2].id)->windowID, 6u);
    EXPECT_FALSE(scope.target(first[1].id)) << "the closed window's choice is gone";

    // The content holds display 42 only, so asking for 7 has to throw.
    EXPECT_THROW(scope.refresh(7), CaptureError);
    EXPECT_EQ(scope.targets(), second) << "a failed refresh keeps the list";
}

TEST(HostCaptureScopeTest, ResolveNeedsTheSameLiveProcessAndAWindow) {
    Apps apps;
    HostDisplay display;
    display.id = 42;
    display.pixelWidth = 1280;
    display.pixelHeight = 800;
    const ShareableContent content{{display}, {window(9, apps.parent, apps.parentLaunch, "Doc", "Editor")}};
    using Kind = CaptureScopeFrame::Kind;
    const HostCaptureTarget app{"a", Kind::application, 42, std::nullopt, apps.parent, apps.parentLaunch, "Editor"};
    const HostCaptureTarget win{"w", Kind::window, 42, 9u, apps.parent, apps.parentLaunch, "Doc"};
    const auto resolvedApp = HostCaptureScope::resolve(app, content);
    EXPECT_EQ(resolvedApp.source.kind, CaptureSource::Kind::application);
    EXPECT_EQ(resolvedApp.source.pid, apps.parent);
    EXPECT_EQ(resolvedApp.source.width, 1280);
    const auto resolvedWindow = HostCaptureScope::resolve(win, content);
    EXPECT_EQ(resolvedWindow.source.window, 9u);
    EXPECT_EQ(resolvedWindow.geometry.size, (Size{300, 200}));

    struct Row {
        const char* name;
        HostCaptureTarget target;
    };
    auto relaunched = win;
    // The pid still matches and only the launch date is 5 s off: a system can reuse a pid, so the
    // pid alone does not prove it is the same process.
    relaunched.launchDate = *apps.parentLaunch - 5;
    auto otherWindow = win;
    otherWindow.windowID = 10;
    auto noWindowID = win;
    noWindowID.windowID.reset();
    auto otherDisplay = app;
    otherDisplay.displayID = 43;
    auto whole = app;
    // Display 42 and the process are both present here, so the kind alone makes resolve refuse.
    whole.kind = Kind::display;
    const Row failing[] = {{"relaunched process", relaunched}, {"window gone", otherWindow},
                           {"window target without a window", noWindowID}, {"display gone", otherDisplay},
                           {"display kind", whole}};
    for (const auto& row : failing) {
        try {
            HostCaptureScope::resolve(row.target, content);
            // Reached only when resolve does not throw. The failure is non-fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << row.name << " resolved";
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind, CaptureError::Kind::targetUnavailable) << row.name;
        }
    }
}

}  // namespace
}  // namespace morlane
