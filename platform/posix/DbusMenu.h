#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TrayIcon.h"

namespace oru::platform {

// The tray icon's menu as desktops read it over D-Bus (the com.canonical.dbusmenu interface):
// one root, id 0, whose children are the items in order.
//
// Every command item keeps its command id as its menu id, so a "clicked" event on id N is
// command N; separators take the smallest positive ids no command uses.
class DbusMenu {
  public:
    struct Events {
        std::function<void(std::int32_t id)> clicked;
        std::function<void()> opening;
    };

    // Throws std::invalid_argument for a command id that is not positive or repeats.
    DbusMenu(std::vector<TrayMenuItem> items, Events events);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // On the thread whose default main context is to serve the calls; Unexport on the same
    // thread before the connection goes.
    bool Export(GDBusConnection* connection, const char* path, GError** error);
    void Unexport();

    // From any thread; tells the desktop only about a change. Throws as the constructor does,
    // keeping the old items.
    void Set(std::vector<TrayMenuItem> items);

  private:
    // One node as the desktop sees it: the root or an item.
    struct Entry {
        std::int32_t id = 0;
        TrayMenuItem item;
        bool operator==(const Entry&) const = default;
    };
    using Names = std::vector<std::string>;

    static std::vector<Entry> EntriesOf(std::vector<TrayMenuItem> items);
    const Entry* Find(std::int32_t id) const;  // with mutex_ held; the root too
    bool IsClickable(std::int32_t id);
    void Clicked(std::int32_t id);
    bool Opening();
    void Announce(const std::vector<Entry>& old);  // with mutex_ held

    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer);

    void GetLayout(GVariant* parameters, GDBusMethodInvocation* invocation);
    void GetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation);
    void GetProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
    void Event(GVariant* parameters, GDBusMethodInvocation* invocation);
    void EventGroup(GVariant* parameters, GDBusMethodInvocation* invocation);
    void AboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation);
    void AboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation);

    struct Method {
        const char* name;
        void (DbusMenu::*handle)(GVariant*, GDBusMethodInvocation*);
    };
    static const Method kMethods[];

    Events events_;
    GDBusNodeInfo* introspection_ = nullptr;
    guint registration_ = 0;

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint32_t revision_ = 1;
    GDBusConnection* connection_ = nullptr;
    std::string path_;
};

// `text` as valid UTF-8, which GVariant strings must be: invalid bytes become U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace oru::platform
