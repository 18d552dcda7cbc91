/*
 * Checks that ProcessGroup::RequestWindowsClose asks the window manager to close only the windows
 * of the group's own processes. PrivateXServer starts Xvfb inside a ProcessGroup and waits for its
 * display number. FakeWindowManager connects to that display and takes the manager's place on the
 * root window. It lists windows that claim an owner pid in the root's client list and collects the
 * close messages that reach it. The test points DISPLAY at that server before the group is asked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessGroup.h"
#include "tests/support/TestEnvironment.h"

// Xlib's macros (None, Status, Bool ...) come last, after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

// A private X server; its display number is what Xvfb writes on -displayfd once it accepts
// connections.
class PrivateXServer {
  public:
    PrivateXServer() {
        // Xvfb's standard output goes to this file, and -displayfd 1 makes it write the display
        // number there.
        const std::string numberFile = (dir_.path() / "display").string();
        server_ = ProcessGroup::Start(
            "/bin/sh", {"-c", "exec Xvfb -displayfd 1 -nolisten tcp > '" + numberFile + "'"}, {});
        // Polls every 20 ms for up to 20 s. A group that fails to start skips the loop and leaves
        // display_ empty.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (server_ && std::chrono::steady_clock::now() < deadline) {
            const std::string text = test::ReadFileText(numberFile).value_or("");
            // Only a complete line counts, so a number still being written is never read; the text
            // 3 plus a newline gives ":3".
            if (!text.empty() && text.back() == '\n') {
                display_ = ":" + text.substr(0, text.size() - 1);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~PrivateXServer() {
        if (server_) {
            // Ends the server's whole group on teardown.
            server_->Terminate();
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::optional<std::string>& display() const { return display_; }

  private:
    test::TempDir dir_;
    std::optional<ProcessGroup> server_;
    std::optional<std::string> display_;
};

// Plays the window manager: it alone receives the close requests sent to the root window.
class FakeWindowManager {
  public:
    // If the display cannot be opened, the object stays unconnected, and connected() reports it.
    explicit FakeWindowManager(const std::string& display)
        : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) {
            return;
        }
        root_ = DefaultRootWindow(display_);
        // Only one client at a time may select SubstructureRedirectMask on a window, so holding it
        // on the root is what makes this client the manager.
        XSelectInput(display_, root_, SubstructureRedirectMask);
        closeAtom_ = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    }
    ~FakeWindowManager() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    bool connected() const { return display_ != nullptr; }

    // A managed top-level window that claims to belong to `pid`.
    Window ManageWindowOf(unsigned long pid) {
        const Window window = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
        // Xlib takes format-32 property data as an array of long, hence the unsigned long pid.
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        managed_.push_back(window);
        // The whole client list is rewritten from managed_ each time, so it names every window
        // made so far.
        XChangeProperty(display_, root_, XInternAtom(display_, "_NET_CLIENT_LIST", False),
                        XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(managed_.data()),
                        static_cast<int>(managed_.size()));
        // XSync makes the properties reach the server before the group reads them.
        XSync(display_, False);
        return window;
    }

    // The windows whose close was requested so far.
    std::vector<Window> CloseRequests() {
        // Syncing first lets events the group has already sent arrive before the queue is drained.
        XSync(display_, False);
        std::vector<Window> asked;
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            // Only _NET_CLOSE_WINDOW client messages are kept; all other events are dropped.
            if (event.type == ClientMessage && event.xclient.message_type == closeAtom_) {
                asked.push_back(event.xclient.window);
            }
        }
        return asked;
    }

  private:
    Display* display_ = nullptr;
    Window root_ = 0;
    Atom closeAtom_ = 0;
    std::vector<Window> managed_;
};

TEST(ProcessGroupWindowsTest, AsksOnlyTheGroupsWindowsToClose) {
    PrivateXServer server;
    ASSERT_TRUE(server.display().has_value()) << "Xvfb did not start";
    test::ScopedEnv display("DISPLAY", *server.display());
    FakeWindowManager manager(*server.display());
    ASSERT_TRUE(manager.connected());

    std::optional<ProcessGroup> group = ProcessGroup::Start("/bin/sh", {"-c", "exec sleep 30"}, {});
    ASSERT_TRUE(group.has_value());
    const Window ours = manager.ManageWindowOf(static_cast<unsigned long>(group->id()));
    // A second window claims the test's own pid, which is outside the group, and must not be asked
    // to close.
    manager.ManageWindowOf(static_cast<unsigned long>(::getpid()));

    // Exactly one request is expected: for the window whose pid is the group leader's.
    EXPECT_EQ(group->RequestWindowsClose(), 1u);
    EXPECT_EQ(manager.CloseRequests(), std::vector<Window>{ours});
    group->Terminate();
}

}  // namespace
}  // namespace oru::platform
