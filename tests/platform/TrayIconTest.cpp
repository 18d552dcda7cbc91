/*
 * Exercises TrayIcon end to end on a private D-Bus session bus. The `oru-tray-watcher` program
 * runs as a child process whose stdout lines report registrations, and BusPeer plays the desktop
 * side, calling the item and menu objects and recording every signal. The fixture's SetUp needs
 * this order: bus running, peer connected, watcher spawned, then the watcher's name owned.
 * CreateIcon then reads the watcher's "registered" line to learn the icon's bus name in `item_`,
 * which all later calls address. Owner callbacks go into a Recorder, and menu layouts are compared
 * as text built by DescribeNode.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/TrayIcon.h"
#include "tests/support/PrivateSessionBus.h"

extern char** environ;

namespace oru::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound on every wait here: watcher output, exit polling, name-owner polling, signal loops and
// recorded events.
constexpr auto kWait = 10s;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Lets Variant own the new references returned by calls such as `g_variant_get_child_value` and
// `g_dbus_connection_call_sync`.
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Prints without type annotations; the GLib string is freed once copied.
std::string Print(GVariant* value) {
    gchar* text = g_variant_print(value, FALSE);
    std::string result(text);
    g_free(text);
    return result;
}

// "id key=value ..." for a layout node (ia{sv}av), keys in name order.
std::string DescribeNode(GVariant* node) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references to the property dictionary and the children array,
    // which is why both are unreffed before returning.
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    // The map orders keys by name, so the text does not depend on the order in which the service
    // emits properties.
    std::map<std::string, std::string> sorted;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key and `g_variant_iter_loop` releases the previous value each round, so
    // nothing here needs freeing.
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
        sorted[key] = Print(value);
    }
    std::string text = std::to_string(id);
    for (const auto& [name, shown] : sorted) {
        text += " " + name + "=" + shown;
    }
    // Only the number of children is shown, not their contents.
    text += " children=" + std::to_string(g_variant_n_children(children));
    g_variant_unref(properties);
    g_variant_unref(children);
    return text;
}

// The node itself, then each of its children.
std::vector<std::string> DescribeLayout(GVariant* layout) {
    std::vector<std::string> lines = {DescribeNode(layout)};
    // Element 2 of the (ia{sv}av) tuple is the children array, and each entry boxes a node in a
    // variant, hence the unboxing. Only one level below the node is described.
    Variant children(g_variant_get_child_value(layout, 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        lines.push_back(DescribeNode(child.get()));
    }
    return lines;
}

// What the icon told its owner, in order, waited for with a bound.
class Recorder {
  public:
    void Add(std::string event) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
        // Notifying while the lock is held wakes any WaitFor that is blocked on the count.
        arrived_.notify_all();
    }
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns whatever has arrived when the wait ends, even if fewer than `count`, so a
        // shortfall shows up as a mismatch in the caller's comparison.
        arrived_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> events_;
};

// oru-tray-watcher as a child process whose output lines we read.
class WatcherProcess {
  public:
    // If `pipe2` fails, both descriptors stay -1. If the spawn fails, `pid_` stays -1 but the read
    // end is still kept. O_CLOEXEC keeps both pipe ends out of the child except through the dup2
    // onto its stdout, and stdin comes from /dev/null.
    WatcherProcess() {
        std::array<int, 2> pipe{};
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        // `ORU_TRAY_WATCHER` supplies the program path, which also serves as argv[0];
        // `posix_spawn` uses it as given, without a PATH search.
        std::string program = ORU_TRAY_WATCHER;
        std::array<char*, 2> argv = {program.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            pid_ = pid;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    ~WatcherProcess() {
        Stop();
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    WatcherProcess(const WatcherProcess&) = delete;
    WatcherProcess& operator=(const WatcherProcess&) = delete;

    // The next line it prints, without the newline; std::nullopt when none comes in time.
    std::optional<std::string> ReadLine() {
        const auto deadline = Clock::now() + kWait;
        for (;;) {
            // One read can bring several lines, so lines already buffered are served first and the
            // remainder stays in `buffer_`.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // The time left is recomputed on each pass, so several partial reads together still
            // stay within kWait.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd waiting{output_, POLLIN, 0};
            // A timeout or poll error gives std::nullopt; a partial line without a newline stays
            // buffered for the next call.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[256];
            const ssize_t got = ::read(output_, chunk, sizeof(chunk));
            // End of file, meaning the child closed its stdout, or a read error.
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Its exit code once it has ended by itself; std::nullopt when it still runs.
    std::optional<int> WaitExit() {
        // Polls `waitpid` with WNOHANG every 10 ms. An end by signal gives -1. Clearing `pid_`
        // keeps Stop and the destructor from waiting on a reaped child.
        const auto deadline = Clock::now() + kWait;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Ends it with SIGTERM; its exit code.
    int Stop() {
        // Returns -1 when the child never started or was already reaped; otherwise it blocks until
        // the child has ended after SIGTERM.
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    int pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// A desktop process of the test's own: calls objects on the bus and records their signals.
class BusPeer {
  public:
    // The new context is made thread-default before connecting, so the connection's signal
    // callbacks are dispatched on it, and SignalsUntil iterates exactly this context. The
    // destructor's pop has to happen on the same thread.
    explicit BusPeer(const std::string& address) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_ != nullptr) {
            // With every filter null, the subscription receives every signal on the connection,
            // passing `this` to OnSignal.
            subscription_ = g_dbus_connection_signal_subscribe(
                connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                OnSignal, this, nullptr);
        }
    }
    // Unsubscribes and closes first, then drains the context so that queued callbacks run before
    // the connection and context are released.
    ~BusPeer() {
        if (connection_ != nullptr) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const { return connection_ != nullptr; }

    struct Reply {
        Variant value;      // empty on an error
        std::string error;  // the D-Bus error name
    };
    // Blocks for up to 5000 ms. On failure, `error` holds the remote D-Bus error name when there
    // is one, else the GError message, as for a timeout.
    Reply Call(const std::string& destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
        GError* error = nullptr;
        Reply reply;
        reply.value.reset(g_dbus_connection_call_sync(
            connection_, destination.c_str(), path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
        if (error != nullptr) {
            gchar* name = g_dbus_error_get_remote_error(error);
            reply.error = name != nullptr ? name : error->message;
            g_free(name);
            g_error_free(error);
        }
        return reply;
    }
    // The type and printed value of a property; empty when it cannot be read.
    std::string Property(const std::string& destination, const char* path, const char* interface,
                         const char* name) {
        // Properties.Get replies with (v), which is unboxed and shown as type and value, e.g. "s
        // 'Active'" or "u 3".
        Reply reply = Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
        if (!reply.value) {
            return {};
        }
        Variant boxed(g_variant_get_child_value(reply.value.get(), 0));
        Variant value(g_variant_get_variant(boxed.get()));
        return std::string(g_variant_get_type_string(value.get())) + " " + Print(value.get());
    }
    // A failed call counts as no owner.
    bool HasOwner(const std::string& name) {
        Reply reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply.value) {
            g_variant_get(reply.value.get(), "(b)", &owned);
        }
        return owned;
    }
    // Until `name` has an owner or, with `owned` false, until it has none.
    bool WaitForOwner(const std::string& name, bool owned = true) {
        const auto deadline = Clock::now() + kWait;
        while (HasOwner(name) != owned) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Every signal as "path Member signature printed-arguments", in order of arrival, up to the
    // first `member` (or until the wait ran out).
    std::vector<std::string> SignalsUntil(const std::string& member) {
        // Matching " member " with the surrounding spaces finds the member field of the recorded
        // text rather than any substring of a path.
        const auto arrived = [&] {
            return std::any_of(signals_.begin(), signals_.end(), [&](const std::string& text) {
                return text.find(" " + member + " ") != std::string::npos;
            });
        };
        // Wakes the loop now and then to look at the clock.
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context_);
        const auto deadline = Clock::now() + kWait;
        while (!arrived() && Clock::now() < deadline) {
            g_main_context_iteration(context_, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        // Hands over everything recorded so far, including signals from before this call, and
        // starts the next call with an empty list.
        return std::exchange(signals_, {});
    }

  private:
    // Static trampoline for the subscription; `self` is the BusPeer passed when subscribing. It
    // records signals from every sender, so IconSignalsUntil filters by path.
    static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar* member, GVariant* parameters, gpointer self) {
        static_cast<BusPeer*>(self)->signals_.push_back(std::string(path) + " " + member + " " +
                                                        g_variant_get_type_string(parameters) +
                                                        " " + Print(parameters));
    }

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::vector<std::string> signals_;
};

// Ids 2001 to 2005 with an id-less separator. The label's single underscore appears doubled in
// kMenuLayout.
std::vector<TrayMenuItem> Menu() {
    return {
        {.id = 2001, .label = "Show ORU_Stream"},
        {.separator = true},
        {.id = 2003, .label = "Start with the desktop", .checkable = true, .checked = true},
        {.id = 2005, .label = "Pair a device", .enabled = false},
        {.id = 2004, .label = "Quit"},
    };
}

// What GetLayout(0, -1, []) shows of Menu(): the root, then each item in order. The
// separator takes the smallest id no command uses.
const std::vector<std::string> kMenuLayout = {
    "0 children-display='submenu' children=5",
    "2001 enabled=true label='Show ORU__Stream' visible=true children=0",
    "1 type='separator' visible=true children=0",
    "2003 enabled=true label='Start with the desktop' toggle-state=1 toggle-type='checkmark' "
    "visible=true children=0",
    "2005 enabled=false label='Pair a device' visible=true children=0",
    "2004 enabled=true label='Quit' visible=true children=0",
};

// Four bytes per pixel, opaque alpha followed by the same shade three times, so size 16 gives 1024
// bytes.
TrayIconImage SolidImage(std::int32_t size, std::uint8_t shade) {
    TrayIconImage image{size, size, {}};
    for (std::int32_t i = 0; i < size * size; ++i) {
        image.argb.insert(image.argb.end(), {0xff, shade, shade, shade});
    }
    return image;
}

class TrayIconTest : public ::testing::Test {
  protected:
    // An ASSERT failing in SetUp ends the test before its body runs. The watcher is spawned after
    // the peer connects, so the peer can poll for its name.
    void SetUp() override {
        ASSERT_TRUE(bus_.running()) << "dbus-daemon did not start";
        peer_.emplace(bus_.address());
        ASSERT_TRUE(peer_->connected());
        watcher_.emplace();
        ASSERT_TRUE(peer_->WaitForOwner(kWatcherName)) << "oru-tray-watcher did not start";
    }

    // The callbacks only append to `events_`; Recorder's mutex lets them arrive from any thread.
    TrayIconEvents Events() {
        return {
            .activated = [this] { events_.Add("activated"); },
            .menuItem = [this](std::int32_t id) { events_.Add("item " + std::to_string(id)); },
            .menuOpening = [this] { events_.Add("opening"); },
        };
    }

    // An icon, and its bus name as the watcher printed it.
    std::unique_ptr<TrayIcon> CreateIcon() {
        // The third image declares 8×8 pixels but carries only 2 bytes; the IconPixmap check
        // expects it to be left out.
        TrayIconOptions options{
            .id = "oru-stream-host",
            .title = "ORU Stream Host",
            .tooltip = "ORU Stream Host",
            .images = {SolidImage(16, 0x20), SolidImage(32, 0x40), TrayIconImage{8, 8, {1, 2}}},
            .menu = Menu(),
        };
        auto icon = TrayIcon::Create(std::move(options), Events());
        if (icon) {
            // The watcher prints "registered N /StatusNotifierItem", and N becomes `item_`. A
            // missing or malformed line fails the expectation and leaves `item_` empty.
            const auto line = watcher_->ReadLine();
            const std::string prefix = "registered ";
            const std::string suffix = std::string(" ") + kItemPath;
            EXPECT_TRUE(line && line->starts_with(prefix) && line->ends_with(suffix))
                << line.value_or("(nothing)");
            // The size check keeps `substr` away from a line too short to hold a name.
            if (line && line->size() > prefix.size() + suffix.size()) {
                item_ = line->substr(prefix.size(), line->size() - prefix.size() - suffix.size());
            }
        }
        return icon;
    }

    // The defaults ask for the whole tree from the root with every property. An error reply
    // becomes a single line holding the error name, so it can be compared with kInvalidArgs.
    std::vector<std::string> Layout(gint32 parent = 0, gint32 depth = -1,
                                    std::vector<const gchar*> names = {}) {
        auto reply = peer_->Call(item_, kMenuPath, kMenuInterface, "GetLayout",
                                 g_variant_new("(ii^as)", parent, depth, Strv(names).data()));
        if (!reply.value) {
            return {reply.error};
        }
        Variant layout(g_variant_get_child_value(reply.value.get(), 1));
        return DescribeLayout(layout.get());
    }
    // A depth-0 GetLayout is the cheapest way to read the revision in element 0 of the reply; 0
    // stands for a failed call.
    std::uint32_t Revision() {
        auto reply = peer_->Call(item_, kMenuPath, kMenuInterface, "GetLayout",
                                 g_variant_new("(ii^as)", 0, 0, Strv({}).data()));
        guint32 revision = 0;
        if (reply.value) {
            g_variant_get_child(reply.value.get(), 0, "u", &revision);
        }
        return revision;
    }
    // "^as" needs a null-terminated array. The vector is taken by value, and the temporary it
    // returns lives to the end of the full expression, past the `g_variant_new` call that copies
    // it.
    static std::vector<const gchar*> Strv(std::vector<const gchar*> strings) {
        strings.push_back(nullptr);
        return strings;
    }
    // Gives either the printed reply or the error name, so one string comparison covers both
    // outcomes.
    std::string MenuCall(const char* method, GVariant* parameters) {
        auto reply = peer_->Call(item_, kMenuPath, kMenuInterface, method, parameters);
        return reply.value ? Print(reply.value.get()) : reply.error;
    }
    std::string ItemCall(const char* method, GVariant* parameters) {
        auto reply = peer_->Call(item_, kItemPath, kItemInterface, method, parameters);
        return reply.value ? Print(reply.value.get()) : reply.error;
    }
    // The icon's signals, up to the first `member`.
    std::vector<std::string> IconSignalsUntil(const std::string& member) {
        std::vector<std::string> icon;
        for (std::string& text : peer_->SignalsUntil(member)) {
            if (text.starts_with(std::string(kItemPath) + " ") ||
                text.starts_with(std::string(kMenuPath) + " ")) {
                icon.push_back(std::move(text));
            }
        }
        return icon;
    }
    std::string ItemProperty(const char* name) {
        return peer_->Property(item_, kItemPath, kItemInterface, name);
    }

    // Members are destroyed in reverse order, so the watcher is stopped and the peer closed before
    // the private bus goes away.
    test::UserFolders folders_;
    test::PrivateSessionBus bus_;
    // Both are optional so they can be built in SetUp after the bus check, and the watcher can be
    // replaced with `emplace`.
    std::optional<BusPeer> peer_;
    std::optional<WatcherProcess> watcher_;
    Recorder events_;
    // Empty until CreateIcon parses the watcher's line.
    std::string item_;
};

TEST(TrayIcon, IsAbsentWithoutASessionBus) {
    test::UserFolders folders;
    // With the bus address removed, Create is expected to return nullptr.
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(TrayIcon::Create({.id = "oru-stream-host", .menu = Menu()}, {}), nullptr);
}

// With a private bus but no watcher, Create must return nullptr within 2 s rather than waiting for
// a watcher to appear.
TEST(TrayIcon, IsAbsentWithoutAWatcherAndSaysSoAtOnce) {
    test::UserFolders folders;
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    const auto start = Clock::now();
    EXPECT_EQ(TrayIcon::Create({.id = "oru-stream-host", .menu = Menu()}, {}), nullptr);
    EXPECT_LT(Clock::now() - start, 2s) << "a missing watcher is seen, not waited out";
}

// Id 0, a negative id and a repeated command id must each raise a failure, as seen through
// FailureOf, not merely a nullptr, even with no bus. A separator's id is exempt, so a separator
// and an item may both carry 9.
TEST(TrayIcon, RefusesMenusWhoseIdsAreNotCommands) {
    test::UserFolders folders;
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::vector<std::vector<TrayMenuItem>> menus = {
        {{.id = 0, .label = "Zero"}},
        {{.id = -3, .label = "Negative"}},
        {{.id = 7, .label = "One"}, {.separator = true}, {.id = 7, .label = "Again"}},
    };
    for (const auto& menu : menus) {
        EXPECT_NE(test::FailureOf([&] { TrayIcon::Create({.menu = menu}, {}); }), test::kNoFailure)
            << menu.back().label;
    }
    EXPECT_EQ(test::FailureOf([] {
                  TrayIcon::Create({.menu = {{.id = 9, .separator = true}, {.id = 9}}}, {});
              }),
              test::kNoFailure)
        << "a separator's id is not used";
}

TEST_F(TrayIconTest, RegistersWithTheWatcherAndShowsItself) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    // The well-known name carries the process id; the watcher lists it concatenated with the
    // object path, as "as ['<name>/StatusNotifierItem']".
    EXPECT_TRUE(item_.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"))
        << item_;
    EXPECT_EQ(peer_->Property(kWatcherName, "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
              "as ['" + item_ + kItemPath + "']");

    const std::vector<std::pair<const char*, std::string>> properties = {
        {"Category", "s 'ApplicationStatus'"},
        {"Id", "s 'oru-stream-host'"},
        {"Title", "s 'ORU Stream Host'"},
        {"Status", "s 'Active'"},
        {"WindowId", "i 0"},
        {"IconName", "s ''"},
        {"ItemIsMenu", "b false"},
        {"Menu", "o '/MenuBar'"},
        {"ToolTip", "(sa(iiay)ss) ('', [], 'ORU Stream Host', '')"},
    };
    for (const auto& [name, value] : properties) {
        EXPECT_EQ(ItemProperty(name), value) << name;
    }
    // IconPixmap is a(iiay). Only the two well-formed images come back, each checked against a
    // freshly built SolidImage.
    auto pixmaps = peer_->Call(item_, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, "IconPixmap"));
    ASSERT_TRUE(pixmaps.value) << pixmaps.error;
    Variant boxed(g_variant_get_child_value(pixmaps.value.get(), 0));
    Variant images(g_variant_get_variant(boxed.get()));
    ASSERT_EQ(g_variant_n_children(images.get()), 2u) << "the image of 2 bytes is left out";
    const std::vector<TrayIconImage> expected = {SolidImage(16, 0x20), SolidImage(32, 0x40)};
    for (gsize i = 0; i < 2; ++i) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(images.get(), i, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        // The fixed array borrows its bytes from `bytes`, so they are copied into a vector before
        // `bytes` is unreffed.
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        EXPECT_EQ((TrayIconImage{width, height, std::vector<std::uint8_t>(data, data + size)}),
                  expected[i])
            << "image " << i;
        g_variant_unref(bytes);
    }

    // dbusmenu properties: protocol version 3 and left-to-right text.
    EXPECT_EQ(peer_->Property(item_, kMenuPath, kMenuInterface, "Version"), "u 3");
    EXPECT_EQ(peer_->Property(item_, kMenuPath, kMenuInterface, "TextDirection"), "s 'ltr'");
}

TEST_F(TrayIconTest, MenuLayoutShowsTheItemsInOrder) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(Layout(), kMenuLayout);
    // Depth 0 returns the root without children, and parent 2004 returns just that item. Filtering
    // by names drops every other property, leaving the root with only its child count.
    EXPECT_EQ(Layout(0, 0), std::vector<std::string>{"0 children-display='submenu' children=0"});
    EXPECT_EQ(Layout(2004), std::vector<std::string>{kMenuLayout[5]});
    EXPECT_EQ(Layout(0, 1, {"label", "toggle-state"}),
              (std::vector<std::string>{
                  "0 children=5",
                  "2001 label='Show ORU__Stream' children=0",
                  "1 children=0",
                  "2003 label='Start with the desktop' "
                  "toggle-state=1 children=0",
                  "2005 label='Pair a device' children=0",
                  "2004 label='Quit' children=0",
              }));
    EXPECT_EQ(Layout(4242), std::vector<std::string>{kInvalidArgs});

    const std::vector<std::int32_t> ids = {2003, 4242, 2004};
    // The unknown id 4242 is simply missing from the reply, and 2004, which has no toggle-state,
    // reports only its label.
    EXPECT_EQ(MenuCall("GetGroupProperties",
                       g_variant_new("(@ai^as)",
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(),
                                                               ids.size(), sizeof(std::int32_t)),
                                     Strv({"toggle-state", "label"}).data())),
              "([(2003, {'label': <'Start with the desktop'>, 'toggle-state': <1>}), "
              "(2004, {'label': <'Quit'>})],)");
    // Asking for a property the item lacks, or for an unknown id, is refused with InvalidArgs.
    EXPECT_EQ(MenuCall("GetProperty", g_variant_new("(is)", 2005, "enabled")), "(<false>,)");
    EXPECT_EQ(MenuCall("GetProperty", g_variant_new("(is)", 2005, "toggle-state")), kInvalidArgs);
    EXPECT_EQ(MenuCall("GetProperty", g_variant_new("(is)", 4242, "label")), kInvalidArgs);
}

TEST_F(TrayIconTest, ChangesAreAnnouncedOnlyWhenThereAreAny) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    // The revision before any change is the base; each real layout change must add exactly one to
    // it.
    const std::uint32_t first = Revision();

    // Signals arrive in the order they were sent, so NewToolTip shows what came before it.
    icon->SetMenu(Menu());
    icon->SetTooltip("ORU Stream Host");
    icon->SetTooltip("ORU Stream Host - streaming");
    // NewToolTip being the only signal proves that re-sending the same menu, and repeating the
    // first tooltip, emitted nothing.
    EXPECT_EQ(IconSignalsUntil("NewToolTip"),
              std::vector<std::string>{"/StatusNotifierItem NewToolTip () ()"})
        << "the same menu and tooltip again are no change";
    EXPECT_EQ(ItemProperty("ToolTip"), "(sa(iiay)ss) ('', [], 'ORU Stream Host - streaming', '')");
    EXPECT_EQ(Revision(), first);

    // Making item 2003 non-checkable yields one ItemsPropertiesUpdated, with its remaining
    // properties and the removed keys toggle-state and toggle-type, followed by LayoutUpdated at
    // revision first+1 for parent 0.
    auto unchecked = Menu();
    unchecked[2].checked = false;
    unchecked[2].checkable = false;
    icon->SetMenu(unchecked);
    EXPECT_EQ(
        IconSignalsUntil("LayoutUpdated"),
        (std::vector<std::string>{
            "/MenuBar ItemsPropertiesUpdated (a(ia{sv})a(ias)) ([(2003, {'label': <'Start with the "
            "desktop'>, 'enabled': <true>, 'visible': <true>})], [(2003, ['toggle-state', "
            "'toggle-type'])])",
            "/MenuBar LayoutUpdated (ui) (" + std::to_string(first + 1) + ", 0)",
        }));
    EXPECT_EQ(Layout()[3],
              "2003 enabled=true label='Start with the desktop' visible=true children=0");

    auto shorter = Menu();
    // Erasing elements 1 and 2 drops the separator and item 2003, leaving 2001, 2005 and 2004.
    // Only LayoutUpdated follows, at first+2.
    shorter.erase(shorter.begin() + 1, shorter.begin() + 3);
    icon->SetMenu(shorter);
    EXPECT_EQ(IconSignalsUntil("LayoutUpdated"),
              std::vector<std::string>{"/MenuBar LayoutUpdated (ui) (" + std::to_string(first + 2) +
                                       ", 0)"})
        << "new items are a new layout, not new properties";
    EXPECT_EQ(Layout(), (std::vector<std::string>{"0 children-display='submenu' children=3",
                                                  kMenuLayout[1], kMenuLayout[4], kMenuLayout[5]}));

    // Duplicate ids make SetMenu fail, and the revision stays at first+2.
    EXPECT_NE(test::FailureOf([&] { icon->SetMenu({{.id = 5}, {.id = 5}}); }), test::kNoFailure);
    EXPECT_EQ(Revision(), first + 2) << "a refused menu leaves the shown one";
}

TEST_F(TrayIconTest, ClicksReachTheOwnerAndStrangersAreTurnedAway) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    // Builds a dbusmenu event (isvu) with int32 0 as data and timestamp 0.
    const auto event = [](std::int32_t id, const char* name) {
        return g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u);
    };
    // Every call gets an empty reply whether or not it reaches the owner; the four events expected
    // below show which ones did, in order.
    EXPECT_EQ(ItemCall("Activate", g_variant_new("(ii)", 10, 20)), "()");
    EXPECT_EQ(ItemCall("SecondaryActivate", g_variant_new("(ii)", 10, 20)), "()");
    EXPECT_EQ(ItemCall("ContextMenu", g_variant_new("(ii)", 10, 20)), "()");
    EXPECT_EQ(ItemCall("Scroll", g_variant_new("(is)", 120, "vertical")), "()");
    EXPECT_EQ(MenuCall("Event", event(2004, "clicked")), "()");
    // Passed over: unknown ids, the separator, a disabled item, the root, other events.
    for (const std::int32_t id : {4242, 1, 2005, 0}) {
        EXPECT_EQ(MenuCall("Event", event(id, "clicked")), "()") << id;
    }
    EXPECT_EQ(MenuCall("Event", event(2001, "hovered")), "()");
    GVariantBuilder group;
    g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add_value(&group, event(4242, "clicked"));
    g_variant_builder_add_value(&group, event(2003, "clicked"));
    // EventGroup replies with the ids it could not find, here [4242], while the click on 2003
    // still gets through.
    EXPECT_EQ(MenuCall("EventGroup", g_variant_new("(a(isvu))", &group)), "([4242],)");
    EXPECT_EQ(MenuCall("AboutToShow", g_variant_new("(i)", 2001)), "(false,)");
    EXPECT_EQ(MenuCall("AboutToShow", g_variant_new("(i)", 0)), "(false,)");

    EXPECT_EQ(events_.WaitFor(4),
              (std::vector<std::string>{"activated", "item 2004", "item 2003", "opening"}));

    // Wrong argument types or counts, and AboutToShowGroup sent an array of strings, are each
    // refused with InvalidArgs.
    const std::vector<std::tuple<const char*, const char*, GVariant*>> wrong = {
        {kItemInterface, "Activate", g_variant_new("(s)", "2004")},
        {kItemInterface, "Activate", g_variant_new("(uu)", 1u, 2u)},
        {kMenuInterface, "Event",
         g_variant_new("(ssvu)", "2004", "clicked", g_variant_new_int32(0), 0u)},
        {kMenuInterface, "GetLayout", g_variant_new("(i)", 0)},
        {kMenuInterface, "AboutToShowGroup",
         g_variant_new("(@as)", g_variant_new_strv(nullptr, 0))},
    };
    for (const auto& [interface, method, parameters] : wrong) {
        const char* path = std::string_view(interface) == kItemInterface ? kItemPath : kMenuPath;
        EXPECT_EQ(peer_->Call(item_, path, interface, method, parameters).error, kInvalidArgs)
            << method;
    }
    // The count must still be 4, so none of the refused calls reached the owner.
    EXPECT_EQ(events_.WaitFor(4).size(), 4u);
}

TEST_F(TrayIconTest, RegistersAgainWhenTheWatcherComesBack) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    // Stopping the watcher must end it with exit code 0, and its name must disappear before a new
    // one starts.
    EXPECT_EQ(watcher_->Stop(), 0) << "oru-tray-watcher ends cleanly";
    ASSERT_TRUE(peer_->WaitForOwner(kWatcherName, false));
    watcher_.emplace();
    // The new watcher process reports the same item name, so the icon registers again by itself
    // and still serves Activate.
    EXPECT_EQ(watcher_->ReadLine(), "registered " + item_ + " " + kItemPath);
    EXPECT_EQ(ItemCall("Activate", g_variant_new("(ii)", 0, 0)), "()");
    EXPECT_EQ(events_.WaitFor(1), std::vector<std::string>{"activated"});
}

TEST_F(TrayIconTest, DestructionTakesTheIconOffTheBus) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(peer_->HasOwner(item_));
    // Destroying the icon must make the watcher print "unregistered", release the item's name and
    // empty the watcher's list.
    icon.reset();
    EXPECT_EQ(watcher_->ReadLine(), "unregistered " + item_);
    EXPECT_FALSE(peer_->HasOwner(item_));
    EXPECT_EQ(peer_->Property(kWatcherName, "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
              "as []");

    const std::string first = item_;
    auto second = CreateIcon();
    ASSERT_NE(second, nullptr);
    // A second icon in the same process gets a different bus name.
    EXPECT_NE(item_, first) << "a later icon of the process takes a name of its own";
}

TEST_F(TrayIconTest, ServesTheMenuWhileItChanges) {
    auto icon = CreateIcon();
    ASSERT_NE(icon, nullptr);
    auto unchecked = Menu();
    unchecked[2].checked = false;
    std::atomic<bool> done{false};
    // Flips between the checked and the unchecked menu, and between two tooltips, until `done` is
    // set; `done` is atomic because the main thread sets it.
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            icon->SetMenu(i % 2 == 0 ? unchecked : Menu());
            icon->SetTooltip(i % 2 == 0 ? "A" : "B");
            // Paced, so that the bus is not flooded with announcements.
            std::this_thread::sleep_for(500us);
        }
    });
    std::vector<std::string> uncheckedLayout = kMenuLayout;
    // The two menus differ only in item 2003's toggle-state, 0 versus 1.
    uncheckedLayout[3] =
        "2003 enabled=true label='Start with the desktop' toggle-state=0 "
        "toggle-type='checkmark' visible=true children=0";
    std::vector<std::string> torn;
    std::set<bool> checkStates;
    // Each of the 100 reads must match one of the two menus exactly. `checkStates` gets true for
    // the checked menu and false for the unchecked one, so seeing both proves the reads overlapped
    // the changes.
    for (int i = 0; i < 100; ++i) {
        const auto layout = Layout();
        if (layout == kMenuLayout || layout == uncheckedLayout) {
            checkStates.insert(layout == kMenuLayout);
        } else {
            // Keeps the last layout that matched neither menu, so a failure prints it.
            torn = layout;
        }
    }
    done = true;
    // Joining before the checks ensures the thread no longer uses `icon` when the test ends.
    changer.join();
    EXPECT_EQ(torn, std::vector<std::string>{}) << "every layout is one of the two menus";
    EXPECT_EQ(checkStates.size(), 2u) << "the menu changed while it was read";
}

TEST_F(TrayIconTest, WatcherProgramRefusesASecondWatcher) {
    // The fixture's watcher already owns the name, so this second process is expected to exit on
    // its own with code 1.
    WatcherProcess second;
    EXPECT_EQ(second.WaitExit(), 1);
}

}  // namespace
}  // namespace oru::platform
