/*
 * Provides X servers and X clients for desktop tests. TestXServer launches Xvfb or a dummy-driver
 * Xorg through /bin/sh in a process group of its own, and learns its display number from a file
 * written through -displayfd. TestWindows holds one xcb connection to such a display and creates
 * windows carrying the title, class, type, state and pid properties tests ask for. When EWMH is on
 * it republishes the windows in _NET_CLIENT_LIST on the root window. Each change ends with a round
 * trip, so the server has applied it before the test reads anything back.
 */
#include "tests/support/TestDesktop.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace oru::test {
namespace {

using namespace std::chrono_literals;

// The virtual screen is 3200×1080, wide enough for the 1920-wide LEFT and 1280-wide RIGHT monitors
// side by side and as tall as the taller one.
constexpr const char* kDummyConfig = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
)";

}  // namespace

std::optional<TestXServer> TestXServer::Start(const std::string& command, TempDir* dir) {
    TestXServer server;
    // The server object takes over `dir`, which holds the display-number file and, for Xorg, its
    // config and log.
    server.dir_.reset(dir);
    const std::string numberFile = (dir->path() / "display").string();
    server.server_ =
        platform::ProcessGroup::Start("/bin/sh",
                                      {"-c", "exec " + command + " -displayfd 1 -nolisten tcp > '" +
                                                 numberFile + "' 2>/dev/null"},
                                      {});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Gives up when the server has exited or 20 seconds pass. The number counts only once its
    // newline is written: "1\n" becomes ":1".
    while (server.server_ && !server.server_->ExitCode() &&
           std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadFileText(numberFile).value_or("");
        if (!text.empty() && text.back() == '\n') {
            server.display_ = ":" + text.substr(0, text.size() - 1);
            return server;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::optional<TestXServer> TestXServer::StartXvfb() {
    return Start("Xvfb", new TempDir());
}

std::optional<TestXServer> TestXServer::StartTwoMonitors() {
    // Without the dummy driver module no two-monitor server can start, and nullopt lets callers
    // skip.
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
        return std::nullopt;
    }
    auto* dir = new TempDir();
    const auto config = dir->path() / "xorg.conf";
    WriteFileText(config, kDummyConfig);
    std::optional<TestXServer> server =
        Start("Xorg -config '" + config.string() + "' -noreset -logfile '" +
                  (dir->path() / "log").string() + "'",
              dir);
    // The output's own monitor is taken into LEFT, so exactly the two defined remain.
    if (!server || server->Run("xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 DUMMY0") != 0 ||
        server->Run("xrandr --setmonitor RIGHT 1280/338x720/190+1920+0 none") != 0) {
        return std::nullopt;
    }
    return server;
}

TestXServer::~TestXServer() {
    if (server_) {
        server_->Terminate();
    }
}

int TestXServer::Run(const std::string& command) const {
    // DISPLAY is set for this command only, and all of its output is discarded.
    const std::string line = "DISPLAY='" + display_ + "' " + command + " >/dev/null 2>&1";
    // Through a process group of our own: the groups' reaper would take a plain child's status.
    std::optional<platform::ProcessGroup> shell =
        platform::ProcessGroup::Start("/bin/sh", {"-c", line}, {});
    // -1 when the shell could not start or did not exit within 20 seconds.
    return shell ? shell->WaitExit(20s).value_or(-1) : -1;
}

TestWindows::TestWindows(const std::string& display, bool ewmh)
    : connection_(xcb_connect(display.c_str(), nullptr)), ewmh_(ewmh) {
    if (connected()) {
        // Windows are created under the first screen's root.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
}

TestWindows::~TestWindows() {
    xcb_disconnect(connection_);
}

bool TestWindows::connected() const {
    return xcb_connection_has_error(connection_) == 0;
}

std::uint32_t TestWindows::Atom(const char* name) {
    // only_if_exists 0 creates the atom when the server does not know it yet.
    auto cookie =
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    // 0 when the request failed; the reply is freed with free, as xcb allocates it.
    const std::uint32_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
}

std::uint32_t TestWindows::Open(const TestWindowSpec& spec) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // The back pixel is set only when the spec gives a background; otherwise the value mask is 0
    // and no list is passed.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_,
                      static_cast<std::int16_t>(spec.x), static_cast<std::int16_t>(spec.y),
                      spec.width, spec.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, spec.background ? XCB_CW_BACK_PIXEL : 0u,
                      spec.background ? &*spec.background : nullptr);
    auto set = [&](std::uint32_t property, std::uint32_t type, std::uint8_t format,
                   std::size_t count, const void* data) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                            static_cast<std::uint32_t>(count), data);
    };
    if (!spec.title.empty()) {
        if (spec.utf8Title) {
            set(Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8, spec.title.size(), spec.title.data());
        } else {
            set(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, spec.title.size(), spec.title.data());
        }
    }
    // WM_CLASS holds the instance and then the class, each NUL-terminated, e.g. "term\0Term\0".
    const std::string classes = spec.instance + '\0' + spec.wmClass + '\0';
    set(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, classes.size(), classes.data());
    if (!spec.type.empty()) {
        const std::uint32_t type = Atom(("_NET_WM_WINDOW_TYPE_" + spec.type).c_str());
        set(Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    }
    if (spec.skipTaskbar) {
        const std::uint32_t state = Atom("_NET_WM_STATE_SKIP_TASKBAR");
        set(Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
    }
    if (spec.pid != 0) {
        set(Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &spec.pid);
    }
    // Without EWMH no client list is published, and this property is the only mark of a managed
    // top-level window.
    if (!ewmh_) {
        // WM_STATE NormalState, no icon window: what an older window manager marks.
        const std::uint32_t state[2] = {1, 0};
        const std::uint32_t type = Atom("WM_STATE");
        set(type, type, 32, 2, state);
    }
    if (spec.mapped) {
        xcb_map_window(connection_, window);
    }
    // Every opened window is listed, mapped or not, and remains listed after Destroy.
    listed_.push_back(window);
    Publish();
    return window;
}

void TestWindows::ListVanished() {
    // The id is generated but never created, so the published list names a window the server does
    // not have.
    const xcb_window_t window = xcb_generate_id(connection_);
    listed_.push_back(window);
    Publish();
}

void TestWindows::Destroy(std::uint32_t window) {
    // listed_ is left unchanged, so under EWMH the client list still names the destroyed window.
    xcb_destroy_window(connection_, window);
    Sync();
}

void TestWindows::ClaimCompositor() {
    // A 1×1 input-only window owns the _NET_WM_CM_S0 selection, the way a compositor on screen 0
    // announces itself.
    const xcb_window_t owner = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, owner, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection_, owner, Atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    Sync();
}

void TestWindows::Grab() {
    // While grabbed, other connections' requests wait until Ungrab.
    xcb_grab_server(connection_);
    Sync();
}

void TestWindows::Ungrab() {
    xcb_ungrab_server(connection_);
    Sync();
}

void TestWindows::Publish() {
    if (!ewmh_) {
        Sync();
        return;
    }
    // Replaces the whole root property with listed_, in the order windows were added.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, Atom("_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, static_cast<std::uint32_t>(listed_.size()),
                        listed_.data());
    Sync();
}

void TestWindows::Sync() {
    // Waiting for a GetInputFocus reply ensures the server has processed every earlier request on
    // this connection; the reply itself is only freed.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace oru::test
