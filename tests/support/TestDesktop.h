#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessGroup.h"
#include "tests/support/TestEnvironment.h"

struct xcb_connection_t;

// A private X server for tests, with windows of chosen titles, sizes, types, classes and
// owners managed the way an EWMH window manager lists them.
namespace oru::test {

class TestXServer {
  public:
    // Xvfb: one screen, one monitor.
    static std::optional<TestXServer> StartXvfb();
    // Xorg with the dummy video driver on a 3200x1080 screen, its monitors redefined as
    // "LEFT" 1920x1080+0+0 (primary) and "RIGHT" 1280x720+1920+0. std::nullopt when Xorg or
    // the driver is missing or may not run here.
    static std::optional<TestXServer> StartTwoMonitors();

    TestXServer(TestXServer&&) noexcept = default;
    TestXServer& operator=(TestXServer&&) noexcept = default;
    ~TestXServer();

    // ":<number>"
    const std::string& display() const { return display_; }
    // Runs a command with DISPLAY set to this server; its exit code.
    int Run(const std::string& command) const;

  private:
    TestXServer() = default;
    static std::optional<TestXServer> Start(const std::string& command, TempDir* dir);

    std::unique_ptr<TempDir> dir_;
    std::optional<platform::ProcessGroup> server_;
    std::string display_;
};

struct TestWindowSpec {
    std::string title;
    // Title in _NET_WM_NAME (UTF-8); otherwise in WM_NAME as Latin-1.
    bool utf8Title = true;
    std::int32_t x = 10;
    std::int32_t y = 10;
    std::uint16_t width = 200;
    std::uint16_t height = 150;
    // A _NET_WM_WINDOW_TYPE suffix such as "UTILITY"; "" for none.
    std::string type;
    bool skipTaskbar = false;
    std::string instance = "test-instance";
    std::string wmClass = "TestClass";
    // The _NET_WM_PID; 0 sets none.
    std::uint32_t pid = 0;
    bool mapped = true;
    // The window's background as 0xRRGGBB; none leaves it to the server.
    std::optional<std::uint32_t> background;
};

// Opens windows on its own connection and keeps _NET_CLIENT_LIST on the root up to date, as a
// window manager does. Windows stay until it is destroyed.
class TestWindows {
  public:
    // Without `ewmh` no client list is kept; the windows carry WM_STATE instead.
    explicit TestWindows(const std::string& display, bool ewmh = true);
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    bool connected() const;
    std::uint32_t Open(const TestWindowSpec& spec);
    // Lists an id that no window has, as a window manager does for a window destroyed after
    // it published its list.
    void ListVanished();
    // Destroys a window but leaves it in the list.
    void Destroy(std::uint32_t window);
    // Holds the server for this connection alone: every other client waits until Ungrab.
    // Owns the compositing manager's selection, as a compositor does.
    void ClaimCompositor();
    void Grab();
    void Ungrab();
    void Sync();

  private:
    void Publish();
    std::uint32_t Atom(const char* name);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    bool ewmh_ = true;
    std::vector<std::uint32_t> listed_;
};

}  // namespace oru::test
