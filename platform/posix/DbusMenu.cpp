/*
 * Serves a flat tray menu to the desktop over the com.canonical.dbusmenu interface through GDBus.
 * EntriesOf checks and normalises the owner's items into entries: separator ids are assigned,
 * labels escaped, stray check states cleared. Export registers the object, and OnMethodCall routes
 * each call through kMethods to a handler that reads entries_ and revision_ under mutex_. Set
 * swaps in new entries under the same lock, raises the revision and has Announce queue change
 * signals. The owner's clicked and opening callbacks run outside the lock, so they may call Set.
 */
#include "platform/posix/DbusMenu.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace oru::platform {
namespace {

// Reserved for the root; command ids must be above it.
constexpr std::int32_t kRootId = 0;
constexpr std::uint32_t kProtocolVersion = 3;
constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr std::string_view kClicked = "clicked";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)xml";

// Copies every string of an "as" variant; the caller keeps its own reference.
std::vector<std::string> StringsOf(GVariant* strings) {
    std::vector<std::string> result;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* text = nullptr;
    // Borrowed strings last only through g_variant_iter_loop's next step.
    while (g_variant_iter_loop(&iter, "&s", &text)) {
        result.emplace_back(text);
    }
    return result;
}

// Copies every id of an "ai" variant; the caller keeps its own reference.
std::vector<std::int32_t> IdsOf(GVariant* ids) {
    std::vector<std::int32_t> result;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
        result.push_back(id);
    }
    return result;
}

// Returns a floating "ai" array, empty for an empty vector; the "@ai" in the replies takes it
// over.
GVariant* IdArray(const std::vector<std::int32_t>& ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                     sizeof(std::int32_t));
}

// A menu item's properties, only those the caller named when it named any.
class PropertyBuilder {
  public:
    // `wanted` is held by reference and must outlive the builder; an empty list means every
    // property.
    explicit PropertyBuilder(const std::vector<std::string>& wanted) : wanted_(wanted) {
        g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT);
    }
    PropertyBuilder(const PropertyBuilder&) = delete;
    PropertyBuilder& operator=(const PropertyBuilder&) = delete;

    // `make` is called only for a wanted property, so unwanted values are never built; the builder
    // takes over the floating value it returns.
    template <typename Make>
    void Add(const char* name, Make make) {
        if (wanted_.empty() || std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end()) {
            g_variant_builder_add(&builder_, "{sv}", name, make());
        }
    }
    GVariant* End() { return g_variant_builder_end(&builder_); }

  private:
    const std::vector<std::string>& wanted_;
    GVariantBuilder builder_;
};

// Returns a floating a{sv}. The root gets only children-display, and a separator only type and
// visible, so a separator never shows a label. For a checked checkable item "Mute" with wanted
// {"label"} the result is {"label": "Mute"}.
GVariant* PropertiesOf(std::int32_t id, const TrayMenuItem& item,
                       const std::vector<std::string>& wanted) {
    PropertyBuilder properties(wanted);
    if (id == kRootId) {
        properties.Add("children-display", [] { return g_variant_new_string("submenu"); });
        return properties.End();
    }
    if (item.separator) {
        properties.Add("type", [] { return g_variant_new_string("separator"); });
        properties.Add("visible", [] { return g_variant_new_boolean(TRUE); });
        return properties.End();
    }
    properties.Add("label", [&] { return g_variant_new_string(item.label.c_str()); });
    properties.Add("enabled", [&] { return g_variant_new_boolean(item.enabled); });
    properties.Add("visible", [] { return g_variant_new_boolean(TRUE); });
    if (item.checkable) {
        properties.Add("toggle-type", [] { return g_variant_new_string("checkmark"); });
        // dbusmenu's toggle-state is an int32, 1 for checked and 0 for not.
        properties.Add("toggle-state", [&] { return g_variant_new_int32(item.checked ? 1 : 0); });
    }
    return properties.End();
}

// Used by Announce to find properties present before a change and absent after it.
std::set<std::string> KeysOf(GVariant* properties) {
    std::set<std::string> keys;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
        keys.emplace(key);
    }
    return keys;
}

// dbusmenu labels mark their mnemonic with '_'; ours have none, so each one is doubled.
std::string MenuLabel(std::string_view label) {
    // The text is made valid first, then each '_' is doubled, so "Save_as" becomes "Save__as".
    std::string result;
    for (const char c : ValidUtf8(label)) {
        result += c;
        if (c == '_') {
            result += '_';
        }
    }
    return result;
}

// Answers a call naming an id that Find does not know.
void ReturnNoSuchItem(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item %d", id);
}

}  // namespace

// Valid text is copied as is; otherwise the newly allocated repaired string is copied and then
// freed.
std::string ValidUtf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::string(text);
    }
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// Names as in kIntrospection; OnMethodCall searches them in order.
constexpr DbusMenu::Method DbusMenu::kMethods[] = {
    {"GetLayout", &DbusMenu::GetLayout},
    {"GetGroupProperties", &DbusMenu::GetGroupProperties},
    {"GetProperty", &DbusMenu::GetProperty},
    {"Event", &DbusMenu::Event},
    {"EventGroup", &DbusMenu::EventGroup},
    {"AboutToShow", &DbusMenu::AboutToShow},
    {"AboutToShowGroup", &DbusMenu::AboutToShowGroup},
};

// EntriesOf may throw, so a rejected item list leaves no object behind.
DbusMenu::DbusMenu(std::vector<TrayMenuItem> items, Events events)
    : events_(std::move(events)), entries_(EntriesOf(std::move(items))) {}

// Freed only here, not in Unexport, so a later Export reuses the parsed interface.
DbusMenu::~DbusMenu() {
    if (introspection_ != nullptr) {
        g_dbus_node_info_unref(introspection_);
    }
}

// The first pass checks only command items, and throws before any entry is built. The second pass
// builds the entries in the given order.
std::vector<DbusMenu::Entry> DbusMenu::EntriesOf(std::vector<TrayMenuItem> items) {
    std::set<std::int32_t> used;
    for (const TrayMenuItem& item : items) {
        if (!item.separator && (item.id <= kRootId || !used.insert(item.id).second)) {
            throw std::invalid_argument("menu item id " + std::to_string(item.id) +
                                        " is not positive or not unique");
        }
    }
    std::vector<Entry> entries;
    std::int32_t nextFree = kRootId + 1;
    for (TrayMenuItem& item : items) {
        Entry entry;
        if (item.separator) {
            // Separators take the smallest positive ids no command uses, in order: with commands 1
            // and 3, two separators get 2 and then 4.
            while (used.count(nextFree) != 0) {
                ++nextFree;
            }
            entry.id = nextFree++;
            // Only what a separator shows, so that relabelling one changes nothing.
            entry.item.separator = true;
        } else {
            entry.id = item.id;
            entry.item = std::move(item);
            // Stored escaped, so Set's comparison sees the same input as unchanged.
            entry.item.label = MenuLabel(entry.item.label);
            // A check state without a check mark shows nothing.
            entry.item.checked = entry.item.checkable && entry.item.checked;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The root is a static default Entry with id 0 that is not in entries_. Pointers into entries_
// stay valid only while mutex_ is held and the vector is not replaced.
const DbusMenu::Entry* DbusMenu::Find(std::int32_t id) const {
    static const Entry root{};
    if (id == kRootId) {
        return &root;
    }
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    return found == entries_.end() ? nullptr : &*found;
}

bool DbusMenu::Export(GDBusConnection* connection, const char* path, GError** error) {
    if (introspection_ == nullptr) {
        introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, error);
        if (introspection_ == nullptr) {
            return false;
        }
    }
    // Static so that the table outlives this call.
    static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        connection, path, g_dbus_node_info_lookup_interface(introspection_, kInterface), &vtable,
        this, nullptr, error);
    // On failure connection_ stays null, so Announce sends nothing.
    if (registration_ == 0) {
        return false;
    }
    // Set, on any thread, reads connection_ and path_ in Announce under this lock.
    std::lock_guard guard(mutex_);
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    path_ = path;
    return true;
}

void DbusMenu::Unexport() {
    GDBusConnection* connection = nullptr;
    {
        std::lock_guard guard(mutex_);
        // Once connection_ is null, Announce stops emitting. A null value here means the menu was
        // never exported or is already unexported, so a second call does nothing.
        connection = std::exchange(connection_, nullptr);
    }
    if (connection == nullptr) {
        return;
    }
    g_dbus_connection_unregister_object(connection, registration_);
    registration_ = 0;
    g_object_unref(connection);
}

void DbusMenu::Set(std::vector<TrayMenuItem> items) {
    // Built before the lock is taken, so a throw leaves entries_ and revision_ as they were.
    std::vector<Entry> entries = EntriesOf(std::move(items));
    std::lock_guard guard(mutex_);
    // An unchanged list neither raises the revision nor sends a signal.
    if (entries == entries_) {
        return;
    }
    std::vector<Entry> old = std::exchange(entries_, std::move(entries));
    // GetLayout reports this number, and Opening compares it to see whether the menu changed.
    ++revision_;
    Announce(old);
}

// Signals are sent in the order of the changes because they are sent under the lock; sending
// only queues them on the connection.
void DbusMenu::Announce(const std::vector<Entry>& old) {
    if (connection_ == nullptr) {
        return;
    }
    // True when both lists have the same length, ids and separator kinds in the same order, that
    // is, only item properties can differ.
    const bool sameItems =
        std::equal(old.begin(), old.end(), entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) {
                       return a.id == b.id && a.item.separator == b.item.separator;
                   });
    if (sameItems) {
        // An open menu updates its lines in place; the new revision below is for the rest.
        const Names all;
        GVariantBuilder updated;
        GVariantBuilder removed;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (old[i] == entries_[i]) {
                continue;
            }
            // Sinking the floating values lets KeysOf read them before they are unreferenced
            // below; the "@a{sv}" add takes its own reference to `after`.
            GVariant* before = g_variant_ref_sink(PropertiesOf(old[i].id, old[i].item, all));
            GVariant* after =
                g_variant_ref_sink(PropertiesOf(entries_[i].id, entries_[i].item, all));
            g_variant_builder_add(&updated, "(i@a{sv})", entries_[i].id, after);
            const std::set<std::string> had = KeysOf(before);
            const std::set<std::string> kept = KeysOf(after);
            // Points into the strings of `had`, which live until the end of this pass;
            // g_variant_new_strv copies them.
            std::vector<const gchar*> gone;
            for (const std::string& key : had) {
                // For example, an item that stops being checkable had toggle-type and toggle-state
                // and now lacks them, so both are listed as removed.
                if (kept.count(key) == 0) {
                    gone.push_back(key.c_str());
                }
            }
            if (!gone.empty()) {
                g_variant_builder_add(
                    &removed, "(i@as)", entries_[i].id,
                    g_variant_new_strv(gone.data(), static_cast<gssize>(gone.size())));
            }
            g_variant_unref(before);
            g_variant_unref(after);
        }
        g_dbus_connection_emit_signal(
            connection_, nullptr, path_.c_str(), kInterface, "ItemsPropertiesUpdated",
            g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
    }
    // Sent on every change, with the new revision, whether or not the property signal went before
    // it.
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, kRootId), nullptr);
}

// Takes mutex_ itself, so callers must not hold it. A known, enabled item that is neither the root
// nor a separator counts.
bool DbusMenu::IsClickable(std::int32_t id) {
    std::lock_guard guard(mutex_);
    const Entry* entry = Find(id);
    return entry != nullptr && entry->id != kRootId && !entry->item.separator &&
           entry->item.enabled;
}

// Run without mutex_, so the callback may call Set.
void DbusMenu::Clicked(std::int32_t id) {
    if (events_.clicked) {
        events_.clicked(id);
    }
}

// Whether the owner changed the menu while being told that it opens.
bool DbusMenu::Opening() {
    // The lock is not held during the callback, so the callback can call Set; a Set from any
    // thread in that time also makes the result true.
    std::uint32_t before = 0;
    {
        std::lock_guard guard(mutex_);
        before = revision_;
    }
    if (events_.opening) {
        events_.opening();
    }
    std::lock_guard guard(mutex_);
    return revision_ != before;
}

void DbusMenu::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer self) {
    // GDBus has already checked the arguments against the introspection data.
    for (const Method& entry : kMethods) {
        // The method names come from the introspection data, so unmatched names go to the error
        // below.
        if (std::string_view(entry.name) == method) {
            (static_cast<DbusMenu*>(self)->*entry.handle)(parameters, invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method);
}

// Fixed values only; the user data is not used.
GVariant* DbusMenu::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property, GError** error, gpointer) {
    const std::string_view name = property;
    if (name == "Version") {
        return g_variant_new_uint32(kProtocolVersion);
    }
    if (name == "TextDirection") {
        return g_variant_new_string("ltr");
    }
    if (name == "Status") {
        return g_variant_new_string("normal");
    }
    if (name == "IconThemePath") {
        return g_variant_new_strv(nullptr, 0);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

void DbusMenu::GetLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* namesVariant = nullptr;
    // "@as" gives a new reference, released once the names are copied.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &namesVariant);
    const Names names = StringsOf(namesVariant);
    g_variant_unref(namesVariant);

    std::unique_lock lock(mutex_);
    const Entry* node = Find(parent);
    if (node == nullptr) {
        // Unlocked before replying, as on the normal path.
        lock.unlock();
        ReturnNoSuchItem(invocation, parent);
        return;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is flat: only the root has children, and a depth of 0 asks for none.
    if (node->id == kRootId && depth != 0) {
        for (const Entry& entry : entries_) {
            g_variant_builder_add(
                &children, "v",
                g_variant_new("(i@a{sv}@av)", entry.id, PropertiesOf(entry.id, entry.item, names),
                              g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
        }
    }
    // Built under the lock so the revision matches the layout; the invocation takes over the
    // floating reply.
    GVariant* reply = g_variant_new("(u(i@a{sv}av))", revision_, node->id,
                                    PropertiesOf(node->id, node->item, names), &children);
    lock.unlock();
    g_dbus_method_invocation_return_value(invocation, reply);
}

void DbusMenu::GetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* idsVariant = nullptr;
    GVariant* namesVariant = nullptr;
    g_variant_get(parameters, "(@ai@as)", &idsVariant, &namesVariant);
    std::vector<std::int32_t> ids = IdsOf(idsVariant);
    const Names names = StringsOf(namesVariant);
    g_variant_unref(idsVariant);
    g_variant_unref(namesVariant);

    // Ids that Find does not know are left out of the answer without an error.
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    {
        std::lock_guard guard(mutex_);
        // No ids asks for every item.
        if (ids.empty()) {
            // The root is included: with items 1, a separator given id 2, and 3, an empty request
            // answers for 0, 1, 2 and 3.
            ids.push_back(kRootId);
            for (const Entry& entry : entries_) {
                ids.push_back(entry.id);
            }
        }
        for (const std::int32_t id : ids) {
            if (const Entry* entry = Find(id)) {
                g_variant_builder_add(&found, "(i@a{sv})", id,
                                      PropertiesOf(entry->id, entry->item, names));
            }
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
}

void DbusMenu::GetProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    // `name` is borrowed from `parameters`, which lasts through this handler.
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    {
        std::lock_guard guard(mutex_);
        const Entry* entry = Find(id);
        if (entry == nullptr) {
            ReturnNoSuchItem(invocation, id);
            return;
        }
        GVariant* properties =
            g_variant_ref_sink(PropertiesOf(entry->id, entry->item, Names{name}));
        value = g_variant_lookup_value(properties, name, nullptr);
        g_variant_unref(properties);
    }
    if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Menu item %d has no property %s", id, name);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
}

// Any process of the session may send events: only clicks on enabled items count, anything
// else is passed over.
void DbusMenu::Event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* eventId = nullptr;
    // Null destinations skip the data and timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
    const bool click = eventId == kClicked && IsClickable(id);
    // Every event gets an empty reply, even one for an unknown id. The reply is sent before the
    // callback runs, so a slow callback does not hold up the desktop.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) {
        Clicked(id);
    }
}

void DbusMenu::EventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::vector<std::int32_t> unknown;
    std::vector<std::int32_t> clicks;
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    gint32 id = 0;
    const gchar* eventId = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // g_variant_iter_loop releases the previous `data` at each step.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &eventId, &data, &timestamp)) {
        bool known = false;
        {
            std::lock_guard guard(mutex_);
            // The lock is released before IsClickable, which takes it itself. Unknown ids go into
            // idErrors, and known items that are not clickable are passed over silently.
            known = Find(id) != nullptr;
        }
        if (!known) {
            unknown.push_back(id);
        } else if (eventId == kClicked && IsClickable(id)) {
            clicks.push_back(id);
        }
    }
    g_variant_iter_free(events);
    // Clicks run after the reply, in the order the events came.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", IdArray(unknown)));
    for (const std::int32_t clicked : clicks) {
        Clicked(clicked);
    }
}

void DbusMenu::AboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    // Only the root has children, so only the root triggers Opening, and the opening callback runs
    // before the reply. needUpdate is true when that callback changed the menu.
    const bool needUpdate = id == kRootId && Opening();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", needUpdate));
}

void DbusMenu::AboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* idsVariant = nullptr;
    g_variant_get(parameters, "(@ai)", &idsVariant);
    const std::vector<std::int32_t> ids = IdsOf(idsVariant);
    g_variant_unref(idsVariant);
    std::vector<std::int32_t> unknown;
    {
        std::lock_guard guard(mutex_);
        for (const std::int32_t id : ids) {
            if (Find(id) == nullptr) {
                unknown.push_back(id);
            }
        }
    }
    std::vector<std::int32_t> updates;
    // Opening runs at most once, even when the root is listed several times.
    if (std::find(ids.begin(), ids.end(), kRootId) != ids.end() && Opening()) {
        updates.push_back(kRootId);
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", IdArray(updates), IdArray(unknown)));
}

}  // namespace oru::platform
