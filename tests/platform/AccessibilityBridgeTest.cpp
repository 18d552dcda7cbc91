/*
 * Tests the accessibility bridge end to end on Linux. The suite starts a private session bus, runs
 * at-spi-bus-launcher on it and keeps one shared bridge. Each test publishes a window snapshot and
 * checks it with a pyatspi script run as a child process, once per look in dump or act mode, or
 * kept running in watch mode by Watcher. Reader requests reach the window's handler on the
 * bridge's thread, where Requests queues them for the test to take in order. If the launcher or
 * pyatspi is missing, launcher_ stays null and every fixture test is skipped.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/AccessibilityBridge.h"
#include "platform/Process.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestEnvironment.h"

// posix_spawn hands this environment, including the private bus address and runtime folder set by
// the suite, to each child.
extern char** environ;

// The bridge on a private accessibility bus, read and worked by pyatspi as a screen reader
// does, in a child process.
namespace oru::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kPython = "/usr/bin/python3";
// Given to the bridge and passed to every reader run.
constexpr const char* kApplication = "ORU Bridge Test";
// Each look starts a Python reader; on a loaded machine one look alone can take seconds.
constexpr auto kWait = 40s;

// at-spi-bus-launcher on the test's session bus, until the object goes.
class AccessibilityBusLauncher {
  public:
    // Starts the launcher with all three standard streams on /dev/null; if the spawn fails pid_
    // stays -1, which WaitRunning treats as not running and the destructor skips.
    AccessibilityBusLauncher() {
        std::vector<std::string> args = {kLauncher, "--launch-immediately"};
        std::vector<char*> argv;
        // argv needs mutable char*, so the strings live in args while argv points into them.
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, kLauncher, &actions, nullptr, argv.data(), environ) == 0) {
            pid_ = pid;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }

    // Terminates and reaps the launcher so its bus is gone before later teardown steps.
    ~AccessibilityBusLauncher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    AccessibilityBusLauncher(const AccessibilityBusLauncher&) = delete;
    AccessibilityBusLauncher& operator=(const AccessibilityBusLauncher&) = delete;

    // Polls until the launcher owns org.a11y.Bus and also answers GetAddress with a unix address,
    // or until kWait passes; each failed check sleeps 50 ms.
    bool WaitRunning() const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            // Ask for the address only once the launcher owns its name: a call to a name that
            // nobody owns yet makes the session bus start a second launcher by activation, and
            // the two then hand the name, and with it the bus, from one to the other.
            const auto owned =
                RunAndCapture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                               "--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"},
                              10s);
            if (!owned || owned->exitCode != 0 || owned->output.find("true") == std::string::npos) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            const auto run = RunAndCapture(
                {"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                 "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                10s);
            // An address containing "unix:" means the accessibility bus can be reached.
            if (run && run->exitCode == 0 && run->output.find("unix:") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
};

// The reader script in its watching mode: a screen reader listening for events, whose lines
// the test reads as they come.
class Watcher {
  public:
    // Output comes through a close-on-exec pipe whose write end the child gets as stdout by dup2.
    // The parent closes its own write end, so reads see end of file once the child exits. If pipe2
    // fails, pid_ and output_ stay -1.
    Watcher(const std::string& script, std::vector<std::string> events) {
        std::array<int, 2> pipe{};
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        // Script, application name and "watch" mode, then each event type to listen for.
        std::vector<std::string> args = {kPython, "-B", script, kApplication, "watch"};
        args.insert(args.end(), events.begin(), events.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ) == 0) {
            pid_ = pid;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = pipe[0];
    }

    ~Watcher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The next whole line, std::nullopt when none comes within `limit`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Reads until a newline is buffered; bytes after that line stay in buffer_ for the next
        // call.
        while (buffer_.find('\n') == std::string::npos) {
            // left is recomputed each round, so limit bounds the whole call: with a 100 ms limit
            // and 30 ms spent, the next poll waits 70 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{output_, POLLIN, 0};
            // A poll that times out or fails gives nullopt.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[512];
            const ssize_t got = ::read(output_, chunk, sizeof(chunk));
            // End of file or a read error also gives nullopt; any partial line stays in buffer_.
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        const std::size_t end = buffer_.find('\n');
        std::string line = buffer_.substr(0, end);
        // end + 1 also drops the newline itself.
        buffer_.erase(0, end + 1);
        return line;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// Checks the predicate every 10 ms for up to kWait; true as soon as it holds.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the window was asked to do, in order, from the bridge's thread.
class Requests {
  public:
    // Runs on the bridge's thread; the notify wakes a WaitNext blocked on the test thread.
    void Add(const AccessibleRequest& request) {
        std::lock_guard guard(mutex_);
        seen_.push_back(request);
        arrived_.notify_all();
    }

    // Hands out requests once each in arrival order: taken_ indexes the next one not yet taken,
    // and nothing leaves seen_. nullopt when none comes within kWait.
    std::optional<AccessibleRequest> WaitNext() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kWait, [&] { return seen_.size() > taken_; })) {
            return std::nullopt;
        }
        return seen_[taken_++];
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<AccessibleRequest> seen_;
    std::size_t taken_ = 0;
};

namespace state = accessible_state;
namespace interface = accessible_interface;

// The reader prints these bits as enabled,sensitive,showing,visible.
constexpr std::uint32_t kShown =
    state::kEnabled | state::kSensitive | state::kShowing | state::kVisible;

// A small window: a panel with a button, a text input, a slider, a status line, a list with a
// chosen item, and a sheet over them.
AccessibleWindowSnapshot Window() {
    AccessibleWindowSnapshot window;
    window.title = "Bridge window";
    window.states = kShown | state::kActive;
    window.screenArea = {100, 50, 640, 480};
    // Node 8 has no parent, so it becomes the frame's second child (0/1) beside the panel (0/0).
    // Extents are relative to the window: the button's 10,20 plus the screen area's 100,50 is the
    // 110,70 the reader reports.
    window.nodes = {
        {.id = 1, .role = AccessibleRole::Panel, .states = kShown, .extents = {0, 0, 640, 480}},
        {.id = 2,
         .parent = 1,
         .role = AccessibleRole::PushButton,
         .interfaces = interface::kAction,
         .name = "Find devices",
         .states = kShown | state::kFocusable,
         .extents = {10, 20, 120, 30}},
        {.id = 3,
         .parent = 1,
         .role = AccessibleRole::Entry,
         .interfaces = interface::kText | interface::kEditableText,
         .name = "Destination device",
         .states =
             kShown | state::kFocusable | state::kFocused | state::kEditable | state::kSingleLine,
         .extents = {10, 60, 200, 30},
         .text = "héllo",
         .caret = 3,
         .selectionStart = 1,
         .selectionEnd = 3},
        {.id = 4,
         .parent = 1,
         .role = AccessibleRole::Slider,
         .interfaces = interface::kValue,
         .name = "Volume",
         .states = kShown | state::kFocusable,
         .extents = {10, 100, 200, 20},
         .minimum = 0,
         .maximum = 100,
         .value = 40},
        {.id = 5,
         .parent = 1,
         .role = AccessibleRole::Label,
         .interfaces = interface::kText,
         .name = "Ready",
         .states = kShown,
         .extents = {10, 130, 300, 20},
         .text = "Ready"},
        {.id = 6,
         .parent = 1,
         .role = AccessibleRole::List,
         .states = kShown,
         .extents = {10, 160, 300, 100}},
        {.id = 7,
         .parent = 6,
         .role = AccessibleRole::ListItem,
         .interfaces = interface::kAction,
         .name = "Living room",
         .description = "Selected",
         .states = kShown | state::kSelectable | state::kSelected,
         .extents = {10, 160, 300, 30}},
        {.id = 8,
         .role = AccessibleRole::Dialog,
         .name = "Help",
         .states = kShown | state::kModal,
         .extents = {100, 100, 300, 200}},
    };
    return window;
}

// One session bus, accessibility bus and bridge for the whole suite, as a program has one
// bridge for its life; each test adds its window and takes it away again.
class AccessibilityBridgeTest : public ::testing::Test {
  protected:
    // Returns early, leaving launcher_ null, when the launcher or pyatspi is missing. The shared
    // objects are heap statics so they outlive each test and are deleted in an order chosen in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        const auto pyatspi = RunAndCapture({kPython, "-c", "import pyatspi"}, 30s);
        if (::access(kLauncher, X_OK) != 0 || !pyatspi || pyatspi->exitCode != 0) {
            return;
        }
        // The launcher puts the accessibility bus's socket at a fixed name in the user's
        // runtime folder, so suites running side by side would take each other's bus.
        runtime_ = new test::TempDir();
        // Sets XDG_RUNTIME_DIR to the temporary folder for this process and its children until the
        // ScopedEnv is deleted.
        runtimeEnvironment_ = new test::ScopedEnv("XDG_RUNTIME_DIR", runtime_->path().string());
        bus_ = new test::PrivateSessionBus();
        bridge_ =
            new std::shared_ptr<AccessibilityBridge>(AccessibilityBridge::Shared(kApplication));
        // A failed bus or bridge also leaves launcher_ null, so the tests skip.
        if (!bus_->running() || *bridge_ == nullptr) {
            return;
        }
        // A window from before the accessibility bus runs, as in a session whose bus starts
        // after the program.
        early_ = new Requests();
        // release keeps the window in a raw static so TearDownTestSuite decides when it goes.
        earlyWindow_ =
            (*bridge_)
                ->AddWindow([](const AccessibleRequest& request) { early_->Add(request); })
                .release();
        // Read before the launcher starts, for the first test's check that the bridge was not yet
        // connected.
        connectedEarly_ = (*bridge_)->connected();
        launcher_ = new AccessibilityBusLauncher();
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // WaitRunning is called each round, so every pass costs two gdbus calls; if the launcher
        // never runs, the loop ends with the bridge unconnected and SetUp's assertion reports it.
        while (launcher_->WaitRunning() && !(*bridge_)->connected() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }

    static void TearDownTestSuite() {
        // Windows go before the bridge, the bridge before the launcher and buses, and the
        // environment is restored before its folder is removed; the pointers are reset to null
        // afterwards.
        delete earlyWindow_;
        delete bridge_;
        delete launcher_;
        delete early_;
        delete bus_;
        delete runtimeEnvironment_;
        delete runtime_;
        earlyWindow_ = nullptr;
        bridge_ = nullptr;
        launcher_ = nullptr;
        early_ = nullptr;
        bus_ = nullptr;
        runtimeEnvironment_ = nullptr;
        runtime_ = nullptr;
    }

    // Skips when suite set-up gave up; otherwise each test gets a fresh window whose handler feeds
    // requests_.
    void SetUp() override {
        if (launcher_ == nullptr) {
            GTEST_SKIP() << "needs at-spi2-core and python3-pyatspi";
        }
        ASSERT_NE(*bridge_, nullptr);
        ASSERT_TRUE((*bridge_)->connected()) << "no accessibility bus";
        window_ = (*bridge_)->AddWindow(
            [this](const AccessibleRequest& request) { requests_.Add(request); });
        window_->Publish(Window());
    }

    void TearDown() override {
        if (window_) {
            window_.reset();
            // Waits until the reader sees no objects, so the next test's dump starts without this
            // window.
            DumpWhen([](const auto& lines) { return lines.empty(); });
        }
    }

    static std::string Reader() {
        const char* source = std::getenv("ORU_SOURCE_DIR");
        // Falls back to a path relative to the working directory when ORU_SOURCE_DIR is unset.
        return std::string(source != nullptr ? source : ".") + "/tests/platform/atspi_reader.py";
    }

    // The application's objects, one line each, once `done` holds for them.
    template <typename Predicate>
    std::vector<std::string> DumpWhen(Predicate done) {
        // Runs the reader in dump mode, 50 ms apart, until done accepts the lines or kWait passes;
        // a failed run counts as no lines. On timeout it adds a failure and returns the last
        // lines, so callers can still compare them.
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        do {
            const auto run = RunAndCapture({kPython, "-B", Reader(), kApplication, "dump"}, 30s);
            lines.clear();
            if (run && run->exitCode == 0) {
                std::istringstream output(run->output);
                for (std::string line; std::getline(output, line);) {
                    lines.push_back(line);
                }
                if (done(lines)) {
                    return lines;
                }
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the reader never saw what the test waited for";
        return lines;
    }

    std::string Act(const std::vector<std::string>& what) {
        std::vector<std::string> argv = {kPython, "-B", Reader(), kApplication, "act"};
        argv.insert(argv.end(), what.begin(), what.end());
        const auto run = RunAndCapture(argv, 30s);
        // A failed run gives "failed", which never equals an expected "ok\n".
        return run && run->exitCode == 0 ? run->output : "failed";
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
        // rfind at position 0 matches only at the start, so this is a prefix test.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    static inline test::TempDir* runtime_ = nullptr;
    static inline test::ScopedEnv* runtimeEnvironment_ = nullptr;
    static inline test::PrivateSessionBus* bus_ = nullptr;
    static inline Requests* early_ = nullptr;
    static inline AccessibleWindowPublication* earlyWindow_ = nullptr;
    static inline bool connectedEarly_ = false;
    static inline AccessibilityBusLauncher* launcher_ = nullptr;
    static inline std::shared_ptr<AccessibilityBridge>* bridge_ = nullptr;
    Requests requests_;
    std::unique_ptr<AccessibleWindowPublication> window_;
};

TEST_F(AccessibilityBridgeTest, AWindowFromBeforeTheBusIsAskedForItsDescription) {
    // The early window was added before the launcher ran; once the bridge connects, its first
    // request asks the window to describe itself.
    EXPECT_FALSE(connectedEarly_);
    EXPECT_EQ(early_->WaitNext(), (AccessibleRequest{.kind = AccessibleRequestKind::Describe}));
}

TEST_F(AccessibilityBridgeTest, AWindowReadsAsAScreenReaderSeesIt) {
    // Nine lines are the frame plus the eight nodes.
    const auto lines = DumpWhen([](const auto& lines) { return lines.size() == 9; });
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "0\tframe\tBridge window\t\tactive,enabled,sensitive,showing,visible\t"
                  "100,50,640,480\t\t\t",
                  "0/0\tpanel\t\t\tenabled,sensitive,showing,visible\t100,50,640,480\t\t\t",
                  "0/0/0\tpush button\tFind devices\t\tenabled,focusable,sensitive,showing,"
                  "visible\t110,70,120,30\tAction\t\t",
                  "0/0/1\tentry\tDestination device\t\teditable,enabled,focusable,focused,"
                  "sensitive,showing,single line,visible\t110,110,200,30\t"
                  "EditableText,Text\théllo@3[1,3]\t",
                  "0/0/2\tslider\tVolume\t\tenabled,focusable,sensitive,showing,visible\t"
                  "110,150,200,20\tValue\t\t40 in 0..100",
                  "0/0/3\tlabel\tReady\t\tenabled,sensitive,showing,visible\t110,180,300,20\t"
                  "Text\tReady@0\t",
                  "0/0/4\tlist\t\t\tenabled,sensitive,showing,visible\t110,210,300,100\t\t\t",
                  "0/0/4/0\tlist item\tLiving room\tSelected\tenabled,selectable,selected,"
                  "sensitive,showing,visible\t110,210,300,30\tAction\t\t",
                  "0/1\tdialog\tHelp\t\tenabled,modal,sensitive,showing,visible\t"
                  "200,150,300,200\t\t\t",
              }));
}

TEST_F(AccessibilityBridgeTest, WhatTheReaderAsksReachesTheWindowsHandler) {
    DumpWhen([](const auto& lines) { return lines.size() == 9; });
    struct Case {
        std::vector<std::string> act;
        AccessibleRequest expected;
    };
    // Reader paths map to node ids: 0/0/0 is the button (2), 0/0/1 the entry (3), 0/0/2 the slider
    // (4), 0/0/4/0 the list item (7). "caret 2" arrives as a selection from 2 to 2.
    const Case cases[] = {
        {{"0/0/0", "click"}, {.kind = AccessibleRequestKind::Click, .node = 2}},
        {{"0/0/4/0", "click"}, {.kind = AccessibleRequestKind::Click, .node = 7}},
        {{"0/0/0", "focus"}, {.kind = AccessibleRequestKind::Focus, .node = 2}},
        {{"0/0/1", "settext", "10.77.0.2"},
         {.kind = AccessibleRequestKind::ReplaceText, .node = 3, .text = "10.77.0.2"}},
        {{"0/0/1", "insert", "2", "ü"},
         {.kind = AccessibleRequestKind::InsertText, .node = 3, .text = "ü", .start = 2}},
        {{"0/0/1", "delete", "1", "4"},
         {.kind = AccessibleRequestKind::DeleteText, .node = 3, .start = 1, .end = 4}},
        {{"0/0/1", "select", "0", "5"},
         {.kind = AccessibleRequestKind::SetSelection, .node = 3, .start = 0, .end = 5}},
        {{"0/0/1", "caret", "2"},
         {.kind = AccessibleRequestKind::SetSelection, .node = 3, .start = 2, .end = 2}},
        {{"0/0/2", "value", "75"},
         {.kind = AccessibleRequestKind::SetValue, .node = 4, .value = 75}},
    };
    // Each act must answer ok and its request must be the next one taken, so requests keep the
    // table's order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act[0] + " " + c.act[1]);
        EXPECT_EQ(Act(c.act), "ok\n");
        EXPECT_EQ(requests_.WaitNext(), c.expected);
    }
    // Not focusable: the reader is told no, and the window hears nothing.
    EXPECT_EQ(Act({"0/0/3", "focus"}), "refused\n");
    // Because the refused focus queued nothing, the next request taken must be this click and not
    // a focus on node 5.
    EXPECT_EQ(Act({"0/0/0", "click"}), "ok\n");
    EXPECT_EQ(requests_.WaitNext(),
              (AccessibleRequest{.kind = AccessibleRequestKind::Click, .node = 2}));
}

TEST_F(AccessibilityBridgeTest, ChangesReachTheSameObjectsAndAClosedWindowLeaves) {
    DumpWhen([](const auto& lines) { return lines.size() == 9; });
    AccessibleWindowSnapshot changed = Window();
    // nodes[1] is the button; clearing enabled and sensitive leaves focusable,showing,visible, as
    // in the prefix awaited below.
    changed.nodes[1].name = "Cari perangkat";
    changed.nodes[1].states &= ~(state::kEnabled | state::kSensitive);
    changed.nodes[2].text = "hé";
    changed.nodes[2].caret = changed.nodes[2].selectionStart = changed.nodes[2].selectionEnd = 2;
    changed.nodes[3].value = 75;
    // The list loses its item, the sheet goes, a status line comes.
    changed.nodes.erase(changed.nodes.begin() + 6, changed.nodes.end());
    changed.nodes.push_back({.id = 9,
                             .parent = 1,
                             .role = AccessibleRole::Label,
                             .interfaces = interface::kText,
                             .name = "Searching",
                             .states = kShown,
                             .extents = {10, 270, 300, 20},
                             .text = "Searching"});
    window_->Publish(changed);
    // Eight lines: frame, panel, button, entry, slider, label, list and the new label.
    const auto lines = DumpWhen([](const auto& lines) {
        return lines.size() == 8 && Has(lines,
                                        "0/0/0\tpush button\tCari perangkat\t\t"
                                        "focusable,showing,visible\t");
    });
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(Has(lines, "0/0/1\tentry\tDestination device\t")) << lines[3];
    // Dump order puts the entry at index 3 and the slider at 4; a caret of 2 with an empty
    // selection prints as hé@2.
    EXPECT_NE(lines[3].find("\thé@2\t"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("\t75 in 0..100"), std::string::npos) << lines[4];
    EXPECT_TRUE(Has(lines, "0/0/4\tlist\t"));
    EXPECT_TRUE(Has(lines, "0/0/5\tlabel\tSearching\t"));
    EXPECT_FALSE(Has(lines, "0/1\t"));

    // A second window, then the first one closes: only the second is left to read.
    auto second = (*bridge_)->AddWindow([](const AccessibleRequest&) {});
    AccessibleWindowSnapshot other;
    other.title = "About";
    other.states = kShown;
    second->Publish(other);
    // Nine lines: the first window's eight plus the second window's frame, which has no nodes.
    DumpWhen([](const auto& lines) { return lines.size() == 9; });
    window_.reset();
    // The second window never set a screen area, so its extents print as zeros.
    EXPECT_EQ(DumpWhen([](const auto& lines) { return lines.size() == 1; }),
              (std::vector<std::string>{"0\tframe\tAbout\t\tenabled,sensitive,showing,visible\t"
                                        "0,0,0,0\t\t\t"}));
    second.reset();
    DumpWhen([](const auto& lines) { return lines.empty(); });
}

// A reader that listens hears each kind of change of a new snapshot as an event of the object
// concerned.
TEST_F(AccessibilityBridgeTest, EventsGoOutWhileAReaderListensForThem) {
    DumpWhen([](const auto& lines) { return lines.size() == 9; });
    const AccessibilityBridge& bridge = **bridge_;
    {
        Watcher watcher(Reader(),
                        {"object:property-change:accessible-name", "object:state-changed:focused",
                         "object:children-changed", "object:text-changed"});
        // The script prints "ready" once it has registered its listeners; listening() then
        // confirms the bridge knows of them.
        ASSERT_EQ(watcher.ReadLine(), "ready");
        ASSERT_TRUE(WaitUntil([&] { return bridge.listening(); }));
        // Each kind of event the reader asked for reaches the bridge on its own, the text
        // changes last: a text change is made again until the reader hears one.
        AccessibleWindowSnapshot warm = Window();
        bool heard = false;
        // Up to 80 rounds; each publishes a different text, "hwarm 0", "hwarm 1" and so on, so
        // every round is a real change.
        for (int round = 0; !heard && round < 80; ++round) {
            // Beginning as the text below does, so its change there starts where it did.
            warm.nodes[2].text = "hwarm " + std::to_string(round);
            window_->Publish(warm);
            for (auto line = watcher.ReadLine(500ms); line && !heard;
                 line = watcher.ReadLine(500ms)) {
                heard = line->starts_with("object:text-changed");
            }
        }
        ASSERT_TRUE(heard) << "the reader never heard a text change";

        // The button is renamed and gains focus, the entry loses focus and its text changes, and a
        // label is added under the panel; the expected lines are the reader's output for these.
        AccessibleWindowSnapshot changed = Window();
        changed.nodes[1].name = "Cari perangkat";
        changed.nodes[1].states |= state::kFocused;
        changed.nodes[2].states &= ~state::kFocused;
        changed.nodes[2].text = "hallo";
        changed.nodes.push_back({.id = 9,
                                 .parent = 1,
                                 .role = AccessibleRole::Label,
                                 .name = "Searching",
                                 .states = kShown});
        window_->Publish(changed);
        const std::vector<std::string> expected = {
            "object:children-changed:add\t\t5",
            "object:property-change:accessible-name\tCari perangkat\t0",
            "object:state-changed:focused\tCari perangkat\t1",
            "object:state-changed:focused\tDestination device\t0",
            "object:text-changed:delete\tDestination device\t1",
            "object:text-changed:insert\tDestination device\t1",
        };
        std::vector<std::string> seen;
        // Reads until every expected line has been seen, in any order and with other lines
        // between; a line not coming within kWait fails the test and prints what was seen.
        while (!std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return std::find(seen.begin(), seen.end(), line) != seen.end();
        })) {
            const auto line = watcher.ReadLine();
            ASSERT_TRUE(line) << ::testing::PrintToString(seen);
            seen.push_back(*line);
        }
    }
}

// Uses no fixture, so it runs even without the launcher or pyatspi.
TEST(AccessibilityBridgeOffTest, NoBridgeWhenTurnedOffOrWithoutASessionBus) {
    {
        test::ScopedEnv off("NO_AT_BRIDGE", "1");
        EXPECT_EQ(AccessibilityBridge::Shared(kApplication), nullptr);
    }
    // nullopt unsets the variable for this scope, leaving no session bus address.
    test::ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "/nonexistent");
    EXPECT_EQ(AccessibilityBridge::Shared(kApplication), nullptr);
}

}  // namespace
}  // namespace oru::platform
