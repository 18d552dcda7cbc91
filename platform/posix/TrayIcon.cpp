#include "platform/TrayIcon.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/DbusMenu.h"
#include "platform/posix/SessionBus.h"

// On Linux the icon is a StatusNotifierItem: an object on the session bus that the desktop's
// StatusNotifierWatcher is told about, and which the notification area (the host) reads and
// calls. Its menu is a DbusMenu object next to it.
namespace oru::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr guint32 kDoNotQueue = 4;    // RequestName flag
constexpr guint32 kPrimaryOwner = 1;  // RequestName reply
// How long a watcher has to accept the icon before the program goes on without one.
constexpr auto kRegistrationLimit = 2s;
constexpr gint kCallTimeoutMs = 2000;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

// Each icon of the process gets a bus name of its own, numbered from 1.
std::atomic<unsigned> g_icons{0};

std::string ItemBusName() {
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(++g_icons);
}

bool IsWholeImage(const TrayIconImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.argb.size() ==
               static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

GVariant* PixmapsOf(const std::vector<TrayIconImage>& images) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    for (const TrayIconImage& image : images) {
        g_variant_builder_add(&pixmaps, "(ii@ay)", image.width, image.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(),
                                                        image.argb.size(), 1));
    }
    return g_variant_builder_end(&pixmaps);
}

// The bus is served on a thread of our own with its own main context, so that the icon needs
// no GLib main loop from the program; the connection is a private one, so that closing it
// takes the name and the objects off the bus at once.
struct State {
    State(TrayIconOptions options, TrayIconEvents events)
        : id(ValidUtf8(options.id)),
          title(ValidUtf8(options.title)),
          activated(std::move(events.activated)),
          menu(std::move(options.menu),
               {std::move(events.menuItem), std::move(events.menuOpening)}),
          busName(ItemBusName()),
          tooltip(ValidUtf8(options.tooltip)) {
        for (TrayIconImage& image : options.images) {
            if (IsWholeImage(image)) {
                images.push_back(std::move(image));
            }
        }
    }

    ~State() {
        if (thread.joinable()) {
            // Scheduled in the loop itself, so a loop that has not started yet still ends.
            g_main_context_invoke(
                context,
                [](gpointer mainLoop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(mainLoop));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        }
        if (loop != nullptr) {
            g_main_loop_unref(loop);
        }
        if (context != nullptr) {
            g_main_context_unref(context);
        }
        if (introspection != nullptr) {
            g_dbus_node_info_unref(introspection);
        }
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Whether a watcher accepted the icon in time.
    bool Start() {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        auto accepted = registered.get_future();
        thread = std::thread([this] { Run(); });
        return accepted.wait_for(kRegistrationLimit) == std::future_status::ready && accepted.get();
    }

    void Run() {
        g_main_context_push_thread_default(context);
        if (Connect()) {
            g_main_loop_run(loop);
        }
        Disconnect();
        g_main_context_pop_thread_default(context);
    }

    bool Connect() {
        GError* error = nullptr;
        const bool connected = Export(&error) && OwnName(&error);
        g_clear_error(&error);
        if (!connected) {
            Report(false);
            return false;
        }
        cancellable = g_cancellable_new();
        // Also tells us when the watcher comes back after the desktop's panel restarts.
        watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               OnWatcherAppeared, OnWatcherVanished, this, nullptr);
        return true;
    }

    bool Export(GError** error) {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
        if (address == nullptr) {
            return false;
        }
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error);
        g_free(address);
        if (bus == nullptr) {
            return false;
        }
        {
            std::lock_guard guard(mutex);
            connection = bus;
        }
        introspection = g_dbus_node_info_new_for_xml(kIntrospection, error);
        if (introspection == nullptr) {
            return false;
        }
        static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, nullptr, {}};
        registration = g_dbus_connection_register_object(
            bus, kItemPath, g_dbus_node_info_lookup_interface(introspection, kItemInterface),
            &vtable, this, nullptr, error);
        return registration != 0 && menu.Export(bus, kMenuPath, error);
    }

    // Nobody knows the icon yet, so waiting for the bus here holds up no caller.
    bool OwnName(GError** error) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", busName.c_str(), kDoNotQueue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
        if (reply == nullptr) {
            return false;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == kPrimaryOwner;
    }

    void Disconnect() {
        if (watch != 0) {
            g_bus_unwatch_name(watch);
        }
        if (cancellable != nullptr) {
            g_cancellable_cancel(cancellable);
        }
        {
            std::lock_guard guard(mutex);
            connection = nullptr;
        }
        if (bus != nullptr) {
            menu.Unexport();
            if (registration != 0) {
                g_dbus_connection_unregister_object(bus, registration);
            }
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            // Calls still under way end with the connection; their replies hold references
            // that are only dropped when they are dispatched.
            while (pendingCalls > 0) {
                g_main_context_iteration(context, TRUE);
            }
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_object_unref(bus);
        }
        if (cancellable != nullptr) {
            g_object_unref(cancellable);
        }
    }

    // Only the first answer counts: it is the one Create waits for.
    void Report(bool accepted) {
        if (!reported) {
            reported = true;
            registered.set_value(accepted);
        }
    }

    void Register() {
        ++pendingCalls;
        g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherInterface,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()),
                               G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                               cancellable, OnRegistered, this);
    }

    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self) {
        auto* state = static_cast<State*>(self);
        --state->pendingCalls;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        state->Report(reply != nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }

    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<State*>(self)->Register();
    }

    static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<State*>(self)->Report(false);
    }

    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
        // GDBus has already checked the method and its arguments against the introspection
        // data. The host shows our menu itself, so ContextMenu has nothing to do; the middle
        // click (SecondaryActivate) and the wheel (Scroll) mean nothing to the program.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto* state = static_cast<State*>(self);
        if (std::string_view(method) == "Activate" && state->activated) {
            state->activated();
        }
    }

    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
        if (GVariant* value = static_cast<State*>(self)->Property(property)) {
            return value;
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    GVariant* Property(std::string_view name) {
        if (name == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (name == "Id") {
            return g_variant_new_string(id.c_str());
        }
        if (name == "Title") {
            return g_variant_new_string(title.c_str());
        }
        if (name == "Status") {
            return g_variant_new_string("Active");
        }
        if (name == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (name == "IconName") {
            return g_variant_new_string("");
        }
        if (name == "IconPixmap") {
            return PixmapsOf(images);
        }
        if (name == "ToolTip") {
            std::lock_guard guard(mutex);
            return g_variant_new("(s@a(iiay)ss)", "", PixmapsOf({}), tooltip.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            return g_variant_new_boolean(FALSE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(kMenuPath);
        }
        return nullptr;
    }

    void SetTooltip(std::string text) {
        std::lock_guard guard(mutex);
        if (text == tooltip) {
            return;
        }
        tooltip = std::move(text);
        if (connection != nullptr) {
            g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface,
                                          "NewToolTip", nullptr, nullptr);
        }
    }

    // Fixed while the thread runs.
    const std::string id;
    const std::string title;
    std::vector<TrayIconImage> images;
    const std::function<void()> activated;
    DbusMenu menu;
    const std::string busName;

    std::mutex mutex;
    std::string tooltip;
    // The thread's `bus`, for signals from other threads, while it is open.
    GDBusConnection* connection = nullptr;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Used on the thread only.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    guint registration = 0;
    guint watch = 0;
    GCancellable* cancellable = nullptr;
    int pendingCalls = 0;
    bool reported = false;
    std::promise<bool> registered;
};

// The icon as a StatusNotifierItem with a dbusmenu, served by its State's thread.
class StatusNotifierIcon final : public TrayIcon {
  public:
    explicit StatusNotifierIcon(std::unique_ptr<State> state) : state_(std::move(state)) {}

    void SetMenu(std::vector<TrayMenuItem> menu) override { state_->menu.Set(std::move(menu)); }
    void SetTooltip(std::string tooltip) override { state_->SetTooltip(ValidUtf8(tooltip)); }

  private:
    std::unique_ptr<State> state_;
};

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::Create(TrayIconOptions options, TrayIconEvents events) {
    auto state = std::make_unique<State>(std::move(options), std::move(events));
    if (!HasSessionBus() || !state->Start()) {
        return nullptr;
    }
    return std::make_unique<StatusNotifierIcon>(std::move(state));
}

}  // namespace oru::platform
