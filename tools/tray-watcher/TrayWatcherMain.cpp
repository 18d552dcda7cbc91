// oru-tray-watcher: a StatusNotifierWatcher of its own on the session bus, for the tray icon's
// tests and for trying the icon where no desktop panel runs. It accepts every item that is on
// the bus and prints, flushed, one line per change:
//   registered <bus-name> <object-path>
//   unregistered <bus-name>
// SIGTERM or SIGINT ends it with exit code 0; a watcher already on the bus, with exit code 1.

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/SessionBus.h"

namespace {

// Run exports a Watcher object at the watcher path and only then requests the well-known name,
// then runs a GLib main loop until a signal handler quits it. Incoming calls reach OnMethodCall,
// which hands item registrations to RegisterItem. RegisterItem checks the name and path, asks the
// bus daemon whether the name has an owner, stores the item in items_ and starts one name watch
// per bus name in watches_. When a watched name loses its owner, Vanished drops that name's watch
// and items together. Property reads are answered from items_ and fixed values; host registrations
// are acknowledged and announced but not stored.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";
constexpr guint32 kDoNotQueue = 4;    // RequestName flag
constexpr guint32 kPrimaryOwner = 1;  // RequestName reply
// Bounds both synchronous calls to the bus daemon; a call that fails or times out counts as "no
// owner" or "not primary owner".
constexpr gint kCallTimeoutMs = 5000;

// Export parses this text, and GLib dispatches only the methods and properties declared here.
// OnMethodCall treats every method other than RegisterStatusNotifierItem as a host registration,
// so a new method added here also needs its own branch there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Key joins the two parts directly, e.g. ":1.9" and "/StatusNotifierItem" give
// ":1.9/StatusNotifierItem"; one bus name with two paths makes two distinct items.
struct Item {
    std::string busName;
    std::string path;
    // How the item is listed in RegisteredStatusNotifierItems and the signals.
    std::string Key() const { return busName + path; }
};

class Watcher {
  public:
    explicit Watcher(GDBusConnection* bus) : bus_(bus) {}
    // Removes the name watches so OnVanished is no longer called with this object, then
    // unregisters the object before freeing the introspection data its interface info was taken
    // from.
    ~Watcher() {
        for (const auto& [name, watch] : watches_) {
            g_bus_unwatch_name(watch);
        }
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(bus_, registration_);
        }
        if (introspection_ != nullptr) {
            g_dbus_node_info_unref(introspection_);
        }
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Returns false with error set if parsing or registration fails; in the second case
    // introspection_ is still freed by the destructor.
    bool Export(GError** error) {
        introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, error);
        if (introspection_ == nullptr) {
            return false;
        }
        // this is passed as user data, which is why each static callback casts its last argument
        // back to Watcher.
        static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            bus_, kWatcherPath,
            g_dbus_node_info_lookup_interface(introspection_, kWatcherInterface), &vtable, this,
            nullptr, error);
        return registration_ != 0;
    }

  private:
    // Both declared methods take a single string, so one "(&s)" unpacks either; the borrowed
    // string lives only as long as parameters.
    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        auto* watcher = static_cast<Watcher*>(self);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            watcher->RegisterItem(sender, service, invocation);
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            watcher->Emit("StatusNotifierHostRegistered", nullptr);
        }
    }

    // Items are listed in registration order. A host is always reported as registered and the
    // protocol version as 0.
    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
        const std::string_view name = property;
        if (name == "RegisteredStatusNotifierItems") {
            std::vector<std::string> keys;
            for (const Item& item : static_cast<Watcher*>(self)->items_) {
                keys.push_back(item.Key());
            }
            // These pointers point into keys, which is filled completely beforehand, so no later
            // growth can move the strings before g_variant_new_strv copies them.
            std::vector<const gchar*> strings;
            for (const std::string& key : keys) {
                strings.push_back(key.c_str());
            }
            return g_variant_new_strv(strings.data(), static_cast<gssize>(strings.size()));
        }
        if (name == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(TRUE);
        }
        if (name == "ProtocolVersion") {
            return g_variant_new_int32(0);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    // The argument is the item's bus name, its object path then being the usual one, or the
    // object path of an item on the caller's own connection.
    void RegisterItem(const gchar* sender, const gchar* service,
                      GDBusMethodInvocation* invocation) {
        // E.g. sender ":1.9" passing "/Tray" gives {":1.9", "/Tray"}, while passing ":1.9" gives
        // {":1.9", "/StatusNotifierItem"}.
        Item item;
        // An empty service takes the else branch; its empty bus name then fails g_dbus_is_name and
        // is rejected as invalid arguments.
        if (service[0] == '/') {
            item = {sender, service};
        } else {
            item = {service, kDefaultItemPath};
        }
        if (!g_dbus_is_name(item.busName.c_str()) || !g_variant_is_object_path(item.path.c_str())) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "Not a bus name or object path: %s", service);
            return;
        }
        // This blocks the main loop for up to kCallTimeoutMs, and a failed call is reported as an
        // unowned name.
        if (!HasOwner(item.busName)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_NAME_HAS_NO_OWNER, "Nobody owns %s",
                                                  item.busName.c_str());
            return;
        }
        // The caller gets its reply before the duplicate check, so registering the same item again
        // succeeds silently, with no second line or signal.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        const std::string key = item.Key();
        if (std::any_of(items_.begin(), items_.end(),
                        [&](const Item& known) { return known.Key() == key; })) {
            return;
        }
        // One watch serves every path registered under the same bus name; Vanished removes it.
        if (watches_.count(item.busName) == 0) {
            watches_[item.busName] = g_bus_watch_name_on_connection(
                bus_, item.busName.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, OnVanished,
                this, nullptr);
        }
        items_.push_back(item);
        std::printf("registered %s %s\n", item.busName.c_str(), item.path.c_str());
        std::fflush(stdout);
        // The signal carries the same Key string that RegisteredStatusNotifierItems lists.
        Emit("StatusNotifierItemRegistered", g_variant_new("(s)", key.c_str()));
    }

    bool HasOwner(const std::string& name) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    static void OnVanished(GDBusConnection*, const gchar* name, gpointer self) {
        static_cast<Watcher*>(self)->Vanished(name);
    }

    // Drops the watch first so it stops firing, then removes and collects every item of that name.
    // One "unregistered" line is printed per bus name, but one signal is sent per removed item.
    void Vanished(const std::string& name) {
        if (auto watch = watches_.find(name); watch != watches_.end()) {
            g_bus_unwatch_name(watch->second);
            watches_.erase(watch);
        }
        std::vector<Item> gone;
        std::erase_if(items_, [&](const Item& item) {
            if (item.busName != name) {
                return false;
            }
            gone.push_back(item);
            return true;
        });
        if (gone.empty()) {
            return;
        }
        std::printf("unregistered %s\n", name.c_str());
        std::fflush(stdout);
        for (const Item& item : gone) {
            Emit("StatusNotifierItemUnregistered", g_variant_new("(s)", item.Key().c_str()));
        }
    }

    // A null destination broadcasts the signal; parameters is null for the argument-less host
    // signal.
    void Emit(const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(bus_, nullptr, kWatcherPath, kWatcherInterface, signal,
                                      parameters, nullptr);
    }

    GDBusConnection* bus_;
    GDBusNodeInfo* introspection_ = nullptr;
    guint registration_ = 0;
    // Insertion order is kept, and Key values are unique because RegisterItem skips duplicates.
    std::vector<Item> items_;
    // Maps a bus name to the watch id; at most one entry per name.
    std::map<std::string, guint> watches_;
};

// Do-not-queue makes a taken name fail at once instead of waiting in line. Only the primary-owner
// reply counts as success, and a failed call leaves result at 0.
bool OwnWatcherName(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcherName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    return result == kPrimaryOwner;
}

// Keeps the source installed so Run's later g_source_remove calls still find valid ids after the
// loop stops.
gboolean Quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

// The watcher is destroyed when Run returns, while main still holds the connection its destructor
// uses.
int Run(GDBusConnection* bus) {
    Watcher watcher(bus);
    GError* error = nullptr;
    if (!watcher.Export(&error)) {
        std::fprintf(stderr, "oru-tray-watcher: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // The object is in place before the name appears, so that no item finds it missing.
    if (!OwnWatcherName(bus)) {
        std::fprintf(stderr, "oru-tray-watcher: %s is already taken on this session bus\n",
                     kWatcherName);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint term = g_unix_signal_add(SIGTERM, Quit, loop);
    const guint interrupt = g_unix_signal_add(SIGINT, Quit, loop);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(interrupt);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace

// The bus is released only after Run returns, so the Watcher's teardown still has a live
// connection; any setup failure ends with exit code 1.
int main() {
    if (!oru::platform::HasSessionBus()) {
        std::fprintf(stderr, "oru-tray-watcher: there is no session bus\n");
        return 1;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "oru-tray-watcher: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    const int exitCode = Run(bus);
    g_object_unref(bus);
    return exitCode;
}
