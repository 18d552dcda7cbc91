/*
 * Tests the X11 desktop queries against throwaway X servers: RandR monitors, top-level windows and
 * their properties, screen capture, and compositor detection, plus the desktop-entry lookup that
 * names applications. DesktopWindowsTest starts an Xvfb server in SetUp and points DISPLAY at it;
 * test::TestWindows then opens windows with the properties each case needs. Listing rules are
 * tested with and without an EWMH client list, under a real window manager, and while a client
 * holds the server. The ApplicationNames tests use only files: one parses single entries, and one
 * loads a user folder and an XDG_DATA_DIRS folder and then looks names up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopSources.h"
#include "platform/ProcessGroup.h"
#include "tests/support/TestDesktop.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;
using test::TestWindowSpec;

TEST(DesktopMonitorsTest, TwoRandrMonitorsInTheServersOrderWithThePrimaryMarked) {
    std::optional<test::TestXServer> server = test::TestXServer::StartTwoMonitors();
    if (!server) {
        // Needs Xorg with the dummy driver, which is often absent, so the test skips instead of
        // failing.
        GTEST_SKIP() << "Xorg with the dummy driver cannot run here";
    }
    test::ScopedEnv display("DISPLAY", server->display());
    const std::vector<DisplayMonitor> expected = {
        {.name = "LEFT", .x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true},
        {.name = "RIGHT", .x = 1920, .y = 0, .width = 1280, .height = 720, .primary = false},
    };
    // The order is the server's order, with LEFT marked primary.
    EXPECT_EQ(ListMonitors(), expected);
}

TEST(DesktopMonitorsTest, XvfbHasItsOneScreenAndNoDisplayHasNone) {
    std::optional<test::TestXServer> server = test::TestXServer::StartXvfb();
    ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
    {
        test::ScopedEnv display("DISPLAY", server->display());
        const std::vector<DisplayMonitor> monitors = ListMonitors();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].name, "screen");
        EXPECT_EQ(monitors[0].width, 1280);
    }
    // No test starts a server on this display number, so both queries must come back empty rather
    // than fail.
    test::ScopedEnv display("DISPLAY", ":9999");
    EXPECT_TRUE(ListMonitors().empty());
    EXPECT_TRUE(ListTopLevelWindows().empty());
}

class DesktopWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = test::TestXServer::StartXvfb();
        ASSERT_TRUE(server_.has_value()) << "Xvfb did not start";
        // Destroyed before server_ because members are destroyed in reverse order, so DISPLAY is
        // restored while the server still exists.
        display_.emplace("DISPLAY", server_->display());
    }

    std::vector<std::string> ListedTitles() {
        std::vector<std::string> titles;
        for (const TopLevelWindow& window : ListTopLevelWindows()) {
            titles.push_back(window.title);
        }
        return titles;
    }

    std::optional<test::TestXServer> server_;
    std::optional<test::ScopedEnv> display_;
};

TEST_F(DesktopWindowsTest, ListsOnlyShownApplicationWindowsInTheClientListsOrder) {
    test::TestWindows windows(server_->display());
    ASSERT_TRUE(windows.connected());
    struct Case {
        TestWindowSpec spec;
        bool listed;
    };
    // Only normal windows, dialogs and windows with no type are listed, and only when they are
    // mapped and not hidden from the taskbar.
    const Case cases[] = {
        {{.title = "Editor"}, true},
        {{.title = "Palette", .type = "UTILITY"}, false},
        {{.title = "Panel", .type = "DOCK"}, false},
        {{.title = "Desktop", .type = "DESKTOP"}, false},
        {{.title = "Toolbar", .type = "TOOLBAR"}, false},
        {{.title = "Menu", .type = "MENU"}, false},
        {{.title = "Splash", .type = "SPLASH"}, false},
        {{.title = "Toast", .type = "NOTIFICATION"}, false},
        {{.title = "Dialog", .type = "DIALOG"}, true},
        {{.title = "Normal", .type = "NORMAL"}, true},
        {{.title = "Hidden from the taskbar", .skipTaskbar = true}, false},
        {{.title = "Unmapped", .mapped = false}, false},
        // Size, owner and title length are the caller's rules, not the window system's.
        {{.title = "Small", .width = 63, .height = 200}, true},
        {{.title = ""}, true},
    };
    // Built in opening order, which is the order the client list is expected to report.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        windows.Open(c.spec);
        if (c.listed) {
            expected.push_back(c.spec.title);
        }
    }
    EXPECT_EQ(ListedTitles(), expected);
}

TEST_F(DesktopWindowsTest, ReadsOwnerClassSizeAndTitlesOfEitherKind) {
    test::TestWindows windows(server_->display());
    const std::uint32_t utf8 = windows.Open({.title = "Caf\xC3\xA9 \xE2\x80\x94 notes",
                                             .width = 320,
                                             .height = 240,
                                             .instance = "notes",
                                             .wmClass = "Notes",
                                             .pid = static_cast<std::uint32_t>(::getpid())});
    // A title stored without the UTF-8 flag, and with no pid given.
    windows.Open({.title = "Caf\xE9", .utf8Title = false});
    windows.Open({.title = "bad \xFF\xC3 bytes"});
    const std::vector<TopLevelWindow> listed = ListTopLevelWindows();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, utf8);
    EXPECT_EQ(listed[0].title, "Caf\xC3\xA9 \xE2\x80\x94 notes");
    EXPECT_EQ(listed[0].wmInstance, "notes");
    EXPECT_EQ(listed[0].wmClass, "Notes");
    // The pid is this test process, so the executable path must resolve to the target of
    // /proc/self/exe.
    EXPECT_EQ(listed[0].pid, ::getpid());
    EXPECT_EQ(listed[0].executablePath, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(listed[0].width, 320);
    EXPECT_EQ(listed[0].height, 240);
    // WM_NAME is Latin-1.
    EXPECT_EQ(listed[1].title, "Caf\xC3\xA9");
    // No pid property gives 0 and an empty executable path.
    EXPECT_EQ(listed[1].pid, 0);
    EXPECT_TRUE(listed[1].executablePath.empty());
    // Invalid bytes are handed on for the caller to mend.
    EXPECT_EQ(listed[2].title, "bad \xFF\xC3 bytes");
}

TEST_F(DesktopWindowsTest, HugeTitlesVanishedWindowsAndAWindowWithoutOwnerStillList) {
    test::TestWindows windows(server_->display());
    windows.Open({.title = std::string(100 * 1024, 'x')});
    // Vanished entries and a destroyed window must not stop the listing; only the two live windows
    // remain.
    windows.ListVanished();
    const std::uint32_t doomed = windows.Open({.title = "Closing"});
    windows.Destroy(doomed);
    windows.Open({.title = "Survivor", .pid = 999999});
    const std::vector<TopLevelWindow> listed = ListTopLevelWindows();
    ASSERT_EQ(listed.size(), 2u);
    // A 100 KiB title comes back cut to kTitleReadBytes.
    EXPECT_EQ(listed[0].title, std::string(kTitleReadBytes, 'x'));
    EXPECT_EQ(listed[1].title, "Survivor");
    // Pid 999999 is expected to match no running process, so no executable path is found.
    EXPECT_TRUE(listed[1].executablePath.empty());
}

TEST_F(DesktopWindowsTest, WithoutAClientListTheRootsMarkedChildrenAreListed) {
    // Without EWMH there is no client list, so the root's marked children are used and the
    // unmapped one is still left out.
    test::TestWindows windows(server_->display(), /*ewmh=*/false);
    windows.Open({.title = "First"});
    windows.Open({.title = "Second"});
    windows.Open({.title = "Unmapped", .mapped = false});
    EXPECT_EQ(ListedTitles(), (std::vector<std::string>{"First", "Second"}));
}

// Under a real reparenting window manager the client windows are listed, not the frames
// around them, with the client's own size, filtered by the same rules.
TEST_F(DesktopWindowsTest, UnderARealWindowManagerItsClientListIsRead) {
    if (::access("/usr/bin/openbox", X_OK) != 0) {
        GTEST_SKIP() << "openbox is not installed";
    }
    test::TempDir home;
    // A temporary HOME keeps openbox from reading or writing the real user's files.
    test::ScopedEnv homeVariable("HOME", home.path().string());
    std::optional<ProcessGroup> manager =
        ProcessGroup::Start("/usr/bin/openbox", {"--sm-disable", "--config-file", "/dev/null"}, {});
    ASSERT_TRUE(manager.has_value());
    // The deleter terminates the manager on every exit, including an early return from a failed
    // ASSERT.
    const std::unique_ptr<ProcessGroup, void (*)(ProcessGroup*)> ended(
        &*manager, [](ProcessGroup* group) { group->Terminate(); });
    // The manager owns the screen once it has marked the root as supporting EWMH.
    ASSERT_TRUE(test::Eventually(
        [&] { return server_->Run("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window") == 0; },
        10s));
    test::TestWindows windows(server_->display(), /*ewmh=*/false);
    const std::uint32_t editor = windows.Open({.title = "Editor", .width = 320, .height = 240});
    windows.Open({.title = "Palette", .type = "UTILITY"});
    const std::uint32_t dialog = windows.Open({.title = "Dialog", .type = "DIALOG"});
    windows.Open({.title = "Hidden from the taskbar", .skipTaskbar = true});
    std::vector<TopLevelWindow> listed;
    // The manager maps and manages windows asynchronously, so the listing is polled until the two
    // expected windows appear.
    EXPECT_TRUE(test::Eventually(
        [&] {
            listed = ListTopLevelWindows();
            return listed.size() == 2;
        },
        10s));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, editor);
    EXPECT_EQ(listed[0].title, "Editor");
    // The size is the client window's own 320x240, not that of the frame around it.
    EXPECT_EQ(std::make_pair(listed[0].width, listed[0].height), std::make_pair(320, 240));
    EXPECT_EQ(listed[1].id, dialog);
}

// A client that holds the server and never lets go stalls a listing only until its deadline;
// afterwards the listing works again.
TEST_F(DesktopWindowsTest, AServerHeldByAHungClientEndsTheListingAtItsDeadline) {
    test::TestWindows windows(server_->display());
    windows.Open({.title = "Editor"});
    EXPECT_EQ(ListedTitles(), std::vector<std::string>{"Editor"});
    windows.Grab();
    // With the server grabbed, both calls give up after 300 ms and return empty lists.
    EXPECT_TRUE(ListTopLevelWindows(300ms).empty());
    EXPECT_TRUE(ListMonitors(300ms).empty());
    windows.Ungrab();
    // After Ungrab a listing with the default deadline sees the window again.
    EXPECT_EQ(ListedTitles(), std::vector<std::string>{"Editor"});
}

TEST_F(DesktopWindowsTest, TheScreensPixelsAndWhetherItComposites) {
    test::TestWindows windows(server_->display());
    windows.Open(
        {.title = "Red", .x = 40, .y = 30, .width = 100, .height = 80, .background = 0xFF2010});
    EXPECT_FALSE(DesktopComposites());
    // The 20x10 area at (50,40) lies wholly inside the red window that spans 40..140 by 30..110.
    const std::optional<ScreenPixels> pixels = CaptureScreenArea(50, 40, 20, 10);
    ASSERT_TRUE(pixels.has_value());
    ASSERT_EQ(pixels->width, 20);
    ASSERT_EQ(pixels->height, 10);
    ASSERT_EQ(pixels->bgra.size(), 20u * 10 * 4);
    // Background 0xFF2010 arrives in BGRA order as 0x10, 0x20, 0xFF, followed by an alpha of 0xFF.
    for (std::size_t i = 0; i < pixels->bgra.size(); i += 4) {
        ASSERT_EQ(pixels->bgra[i], 0x10) << i;
        ASSERT_EQ(pixels->bgra[i + 1], 0x20) << i;
        ASSERT_EQ(pixels->bgra[i + 2], 0xFF) << i;
        ASSERT_EQ(pixels->bgra[i + 3], 0xFF) << i;
    }
    // A zero-width area yields no pixels at all.
    EXPECT_FALSE(CaptureScreenArea(0, 0, 0, 10).has_value());
    windows.ClaimCompositor();
    EXPECT_TRUE(DesktopComposites());
}

TEST(ApplicationNamesTest, ParsesApplicationEntriesOnly) {
    struct Case {
        const char* text;
        std::optional<ApplicationNames::Entry> expected;
    };
    // The program is the first word of Exec: field codes like %U are dropped, a leading env with
    // its assignments is skipped, and quotes are removed.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nName=Text Editor\nExec=/usr/bin/gedit %U\n"
         "StartupWMClass=Gedit\n",
         ApplicationNames::Entry{"Text Editor", "Gedit", "/usr/bin/gedit"}},
        {"[Desktop Entry]\nType=Application\nName=Browser\nExec=env GDK_BACKEND=x11 firefox\n",
         ApplicationNames::Entry{"Browser", "", "firefox"}},
        {"[Desktop Entry]\nType=Application\nName=Quoted\nExec=\"/opt/My App/run\" --x\n",
         ApplicationNames::Entry{"Quoted", "", "/opt/My App/run"}},
        {"[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=gone\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=nameless\n", std::nullopt},
        {"not a key file", std::nullopt},
        {"[Desktop Entry]\nType=Application\nName=\xFF\xFE\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto entry = ParseDesktopEntry(c.text);
        ASSERT_EQ(entry.has_value(), c.expected.has_value());
        if (entry) {
            EXPECT_EQ(entry->name, c.expected->name);
            EXPECT_EQ(entry->startupWmClass, c.expected->startupWmClass);
            EXPECT_EQ(entry->program, c.expected->program);
        }
    }
}

TEST(ApplicationNamesTest, FindsByWindowClassThenByTheProgramStarted) {
    test::UserFolders folders;
    test::TempDir system;
    test::ScopedEnv dirs("XDG_DATA_DIRS", system.path().string());
    test::WriteFileText(folders.data() / "applications" / "editor.desktop",
                        "[Desktop Entry]\nType=Application\nName=Text Editor\n"
                        "Exec=/usr/bin/editor\nStartupWMClass=Editor\n");
    test::WriteFileText(system.path() / "applications" / "vendor" / "tool.desktop",
                        "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool %f\n");
    test::WriteFileText(system.path() / "applications" / "self.desktop",
                        "[Desktop Entry]\nType=Application\nName=Ourselves\nExec=" +
                            std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    test::WriteFileText(system.path() / "applications" / "elsewhere.desktop",
                        "[Desktop Entry]\nType=Application\nName=Elsewhere\n"
                        "Exec=/nonexistent/bin/tool\n");
    // Loads the user data folder and every XDG_DATA_DIRS folder, subfolders such as vendor
    // included, giving four entries.
    const ApplicationNames names = ApplicationNames::Load();
    EXPECT_EQ(names.entries().size(), 4u);
    // A window matches by instance or by class against StartupWMClass before the program is
    // considered.
    EXPECT_EQ(names.Find("editor", "Editor", "/opt/x/unrelated"), "Text Editor");
    EXPECT_EQ(names.Find("Editor", "Other", ""), "Text Editor");
    // A bare Exec name matches by file name, while an absolute Exec path must equal the program
    // path, so "Elsewhere" does not match here.
    EXPECT_EQ(names.Find("x", "y", "/usr/local/bin/tool"), "Tool");
    EXPECT_EQ(names.Find("x", "y", std::filesystem::read_symlink("/proc/self/exe")), "Ourselves");
    EXPECT_EQ(names.Find("x", "y", "/usr/bin/unknown"), std::nullopt);
    // An empty program path with no class match gives nullopt.
    EXPECT_EQ(names.Find("x", "y", ""), std::nullopt);
}

}  // namespace
}  // namespace oru::platform
