/*
 * Shows the program's windows to screen readers and takes their requests back, all on one bridge
 * thread. A window thread gets an AtkPublication from AccessibilityBridge::Shared and AddWindow.
 * Publish stores the newest snapshot in the window's WindowShared under its mutex and queues one
 * idle Update on the bridge thread. Update turns each pending snapshot into a WindowState tree of
 * NodeStates, each holding a GObject, and emits ATK signals for what changed. ATK callbacks read
 * those NodeStates and pass reader actions to the window's handler as AccessibleRequests. The
 * bridge joins AT-SPI only once the accessibility bus's name appears.
 */
#include <atk-bridge.h>
#include <atk/atk.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/AccessibilityBridge.h"
#include "platform/ThreadName.h"
#include "platform/posix/SessionBus.h"

// On Linux assistive technology reads programs over AT-SPI2: each program's objects live on
// the accessibility bus. We describe our windows as ATK objects and let ATK's own AT-SPI bridge
// put them on that bus, as every GTK program does.
//
// ATK is single-threaded and the AT-SPI bridge serves its bus connection on GLib's default
// main context, so both live on one thread of ours that runs that context. The windows' own
// thread only hands over snapshots (under a mutex) and hears back requests through the
// handler each window gave; no ATK object is touched anywhere else.
namespace oru::platform {
namespace {

// The name the accessibility bus's launcher owns on the session bus while it runs.
constexpr const char* kAccessibilityBusName = "org.a11y.Bus";
// Reported to readers through UtilToolkitName and UtilToolkitVersion.
constexpr const char* kToolkitName = "ORU Scene";
constexpr const char* kToolkitVersion = "1";
// Every object with the Action interface offers exactly this one action, at index 0.
constexpr const char* kClickAction = "click";
// The window objects' own interface, beside the ones nodes can have: screen readers learn of
// windows opening, closing and taking the keyboard through it.
constexpr std::uint32_t kWindowInterface = 1u << 31;

struct WindowState;

// One published object: the window itself (id 0) or one of its nodes.
struct NodeState {
    // The node as the latest applied snapshot gave it; every ATK callback answers from this copy,
    // never from the window thread.
    AccessibleNode data;
    AtkObject* object = nullptr;  // one reference, ours
    // Lets Request find the window's handler and lets ExtentsOf add the window's screen offset.
    WindowState* window = nullptr;
    NodeState* parent = nullptr;  // nullptr for the window
    // In snapshot order; a child's position here is its ATK index in its parent.
    std::vector<NodeState*> children;
};

// What a window's publication and the bridge thread share.
struct WindowShared {
    // Guards the three fields below. It is also held while the handler runs, so the handler is
    // called on the bridge thread with this lock taken.
    std::mutex mutex;
    // Cleared by the publication's destructor under the mutex, so no request reaches a window
    // after its publication is gone.
    AccessibilityBridge::RequestHandler requests;
    // Only the newest unapplied snapshot: a second Publish before Update overwrites the first, so
    // intermediate states may never be shown.
    std::optional<AccessibleWindowSnapshot> pending;
    // Set once by the publication's destructor; the next Update removes the window's objects and
    // forgets it.
    bool closed = false;
};

// The bridge thread's tree for one window: root is the window's own ATK object, and nodes owns
// every other node by snapshot id.
struct WindowState {
    std::shared_ptr<WindowShared> shared;
    NodeState root;
    // The drawing area on the screen from the latest snapshot; ExtentsOf adds its origin for
    // screen coordinates.
    PixelRect screenArea;
    std::map<std::uint64_t, std::unique_ptr<NodeState>> nodes;
    // False until the first snapshot is applied; that first application emits no signals, because
    // AddWindowObject announces the window whole afterwards.
    bool published = false;
};

// The instance data of our ATK objects: which state they show, nullptr once it is gone.
struct OruAccessible {
    // Must stay the first member, so a pointer to the GObject instance is also a pointer to this
    // struct.
    AtkObject parent;
    // Set by NewObject and nulled by Retire; every callback checks it and answers as defunct or
    // empty when it is null.
    NodeState* node;
};
struct OruAccessibleClass {
    AtkObjectClass parent;
};

// The bridge thread's view of the program: the root object's children, and whether
// anybody listens. Only the bridge thread reads or writes them, except `g_listeners`.
AtkObject* g_root = nullptr;
// The order here gives each window's index as a child of the application root.
std::vector<WindowState*> g_windows;
std::string g_applicationName;
// Atomic because listening() and Listening() may read it from any thread; it counts distinct
// listener ids.
std::atomic<int> g_listeners{0};
// The ids counted in g_listeners, so a repeated or unknown id never moves the count.
std::set<guint> g_listenerIds;
// ATK's own listener functions, saved by InstallUtil before it puts the counting wrappers in their
// place, and called through from those wrappers.
guint (*g_addListener)(GSignalEmissionHook, const gchar*) = nullptr;
void (*g_removeListener)(guint) = nullptr;

// Valid for any object made by NewObject, whichever interface pointer ATK passes, because the
// interface pointer is the instance pointer.
NodeState* NodeOf(gpointer object) {
    return reinterpret_cast<OruAccessible*>(object)->node;
}

bool Has(std::uint32_t bits, std::uint32_t bit) {
    return (bits & bit) != 0;
}

// Stamps the node's id on the request and hands it to the window's handler under the window's
// mutex. Nothing happens for a retired node, a node with no window, or a window whose handler was
// cleared.
void Request(NodeState* node, AccessibleRequest request) {
    if (node == nullptr || node->window == nullptr) {
        return;
    }
    request.node = node->data.id;
    WindowShared& shared = *node->window->shared;
    std::lock_guard guard(shared.mutex);
    if (shared.requests) {
        shared.requests(request);
    }
}

// --- AtkObject -----------------------------------------------------------------------------

AtkRole RoleOf(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Frame:
            return ATK_ROLE_FRAME;
        case AccessibleRole::Dialog:
            return ATK_ROLE_DIALOG;
        case AccessibleRole::Panel:
            return ATK_ROLE_PANEL;
        case AccessibleRole::ScrollPane:
            return ATK_ROLE_SCROLL_PANE;
        case AccessibleRole::PushButton:
            return ATK_ROLE_PUSH_BUTTON;
        case AccessibleRole::Label:
            return ATK_ROLE_LABEL;
        case AccessibleRole::Entry:
            return ATK_ROLE_ENTRY;
        case AccessibleRole::Slider:
            return ATK_ROLE_SLIDER;
        case AccessibleRole::List:
            return ATK_ROLE_LIST;
        case AccessibleRole::ListItem:
            return ATK_ROLE_LIST_ITEM;
        case AccessibleRole::Image:
            return ATK_ROLE_IMAGE;
    }
    return ATK_ROLE_UNKNOWN;
}

// Used both to build state sets and to diff them for notifications, so a state bit missing here is
// neither reported nor announced.
constexpr std::pair<std::uint32_t, AtkStateType> kStates[] = {
    {accessible_state::kEnabled, ATK_STATE_ENABLED},
    {accessible_state::kSensitive, ATK_STATE_SENSITIVE},
    {accessible_state::kFocusable, ATK_STATE_FOCUSABLE},
    {accessible_state::kFocused, ATK_STATE_FOCUSED},
    {accessible_state::kShowing, ATK_STATE_SHOWING},
    {accessible_state::kVisible, ATK_STATE_VISIBLE},
    {accessible_state::kSelectable, ATK_STATE_SELECTABLE},
    {accessible_state::kSelected, ATK_STATE_SELECTED},
    {accessible_state::kCheckable, ATK_STATE_CHECKABLE},
    {accessible_state::kChecked, ATK_STATE_CHECKED},
    {accessible_state::kModal, ATK_STATE_MODAL},
    {accessible_state::kEditable, ATK_STATE_EDITABLE},
    {accessible_state::kSingleLine, ATK_STATE_SINGLE_LINE},
    {accessible_state::kActive, ATK_STATE_ACTIVE},
};

// A retired object answers with an empty name instead of failing.
const gchar* NodeName(AtkObject* object) {
    const NodeState* node = NodeOf(object);
    return node == nullptr ? "" : node->data.name.c_str();
}

const gchar* NodeDescription(AtkObject* object) {
    const NodeState* node = NodeOf(object);
    return node == nullptr ? "" : node->data.description.c_str();
}

// The window root has no parent node, so its ATK parent is the application root g_root.
AtkObject* NodeParent(AtkObject* object) {
    const NodeState* node = NodeOf(object);
    if (node == nullptr) {
        return nullptr;
    }
    return node->parent != nullptr ? node->parent->object : g_root;
}

gint NodeChildCount(AtkObject* object) {
    const NodeState* node = NodeOf(object);
    return node == nullptr ? 0 : static_cast<gint>(node->children.size());
}

// ref_child must return a new reference, hence g_object_ref; an index out of range or a retired
// node gives nullptr.
AtkObject* NodeChild(AtkObject* object, gint index) {
    const NodeState* node = NodeOf(object);
    if (node == nullptr || index < 0 || static_cast<std::size_t>(index) >= node->children.size()) {
        return nullptr;
    }
    return ATK_OBJECT(g_object_ref(node->children[static_cast<std::size_t>(index)]->object));
}

// A window root's index is its place in g_windows, which is -1 before AddWindowObject runs; any
// other node's index is its place among its parent's children.
gint NodeIndexInParent(AtkObject* object) {
    NodeState* node = NodeOf(object);
    if (node == nullptr) {
        return -1;
    }
    if (node->parent == nullptr) {
        const auto found = std::find(g_windows.begin(), g_windows.end(), node->window);
        return found == g_windows.end() ? -1 : static_cast<gint>(found - g_windows.begin());
    }
    const std::vector<NodeState*>& siblings = node->parent->children;
    const auto found = std::find(siblings.begin(), siblings.end(), node);
    return found == siblings.end() ? -1 : static_cast<gint>(found - siblings.begin());
}

// A retired object reports DEFUNCT alone, so readers still holding it know to drop it.
AtkStateSet* NodeStates(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    const NodeState* node = NodeOf(object);
    if (node == nullptr) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    for (const auto& [bit, state] : kStates) {
        if (Has(node->data.states, bit)) {
            atk_state_set_add_state(set, state);
        }
    }
    return set;
}

AtkRole NodeRole(AtkObject* object) {
    const NodeState* node = NodeOf(object);
    return node == nullptr ? ATK_ROLE_INVALID : RoleOf(node->data.role);
}

// Installed for every per-interface type NodeType registers, including the window root's.
void NodeClassInit(gpointer klass, gpointer) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = NodeName;
    atk->get_description = NodeDescription;
    atk->get_parent = NodeParent;
    atk->get_n_children = NodeChildCount;
    atk->ref_child = NodeChild;
    atk->get_index_in_parent = NodeIndexInParent;
    atk->ref_state_set = NodeStates;
    atk->get_role = NodeRole;
}

// --- AtkComponent --------------------------------------------------------------------------

PixelRect ExtentsOf(const NodeState& node, AtkCoordType coordinates) {
    PixelRect rect = node.data.extents;
    const PixelRect& screen = node.window->screenArea;
    if (node.parent == nullptr) {
        // The window: its drawing area.
        rect = screen;
        if (coordinates != ATK_XY_SCREEN) {
            rect.x = rect.y = 0;
        }
        return rect;
    }
    if (coordinates == ATK_XY_SCREEN) {
        rect.x += screen.x;
        rect.y += screen.y;
    } else if (coordinates == ATK_XY_PARENT && node.parent->parent != nullptr) {
        rect.x -= node.parent->data.extents.x;
        rect.y -= node.parent->data.extents.y;
    }
    return rect;
}

// A retired object reports a zero rectangle.
void ComponentExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                      AtkCoordType coordinates) {
    const NodeState* node = NodeOf(component);
    const PixelRect rect = node == nullptr ? PixelRect{} : ExtentsOf(*node, coordinates);
    *x = rect.x;
    *y = rect.y;
    *width = rect.width;
    *height = rect.height;
}

// Only focusable nodes accept the request. TRUE means the request was handed to the window's
// handler, not that focus has already moved.
gboolean ComponentGrabFocus(AtkComponent* component) {
    NodeState* node = NodeOf(component);
    if (node == nullptr || !Has(node->data.states, accessible_state::kFocusable)) {
        return FALSE;
    }
    Request(node, {.kind = AccessibleRequestKind::Focus});
    return TRUE;
}

AtkLayer ComponentLayer(AtkComponent* component) {
    const NodeState* node = NodeOf(component);
    return node != nullptr && node->parent == nullptr ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void ComponentInit(gpointer iface, gpointer) {
    auto* component = static_cast<AtkComponentIface*>(iface);
    component->get_extents = ComponentExtents;
    component->grab_focus = ComponentGrabFocus;
    component->get_layer = ComponentLayer;
}

// --- AtkAction -----------------------------------------------------------------------------

gboolean ActionDo(AtkAction* action, gint index) {
    NodeState* node = NodeOf(action);
    if (node == nullptr || index != 0) {
        return FALSE;
    }
    Request(node, {.kind = AccessibleRequestKind::Click});
    return TRUE;
}

// Always one action, even for a retired object, whose do_action then answers FALSE.
gint ActionCount(AtkAction*) {
    return 1;
}

const gchar* ActionName(AtkAction*, gint index) {
    return index == 0 ? kClickAction : nullptr;
}

const gchar* ActionDescription(AtkAction*, gint) {
    return "";
}

void ActionInit(gpointer iface, gpointer) {
    auto* action = static_cast<AtkActionIface*>(iface);
    action->do_action = ActionDo;
    action->get_n_actions = ActionCount;
    action->get_name = ActionName;
    // Without translations the localized name is the same as the action's name.
    action->get_localized_name = ActionName;
    action->get_description = ActionDescription;
}

// --- AtkText and AtkEditableText -------------------------------------------------------------

gint CharacterCount(const std::string& text) {
    return static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
}

// Characters [start, end) of the text; an end of -1 or past the text means its end.
gchar* Characters(const std::string& text, gint start, gint end) {
    const gint count = CharacterCount(text);
    if (end < 0 || end > count) {
        end = count;
    }
    // Clamping start to end turns an out-of-range start into an empty string. For example,
    // Characters("abc", 5, -1) sets end to 3 and start to 3, giving "".
    start = std::clamp(start, 0, end);
    return g_utf8_substring(text.c_str(), start, end);
}

const std::string* TextOf(gpointer object) {
    const NodeState* node = NodeOf(object);
    return node == nullptr ? nullptr : &node->data.text;
}

// Returns a newly allocated string in every case, including the empty one for a retired node,
// because the caller frees it.
gchar* TextGet(AtkText* text, gint start, gint end) {
    const std::string* value = TextOf(text);
    return value == nullptr ? g_strdup("") : Characters(*value, start, end);
}

gint TextCount(AtkText* text) {
    const std::string* value = TextOf(text);
    return value == nullptr ? 0 : CharacterCount(*value);
}

gint TextCaret(AtkText* text) {
    const NodeState* node = NodeOf(text);
    return node == nullptr ? 0 : node->data.caret;
}

// Answers 0 for a retired node or an offset outside the text; TextSegment's scans depend on that
// at the text's end.
gunichar TextCharacterAt(AtkText* text, gint offset) {
    const std::string* value = TextOf(text);
    if (value == nullptr || offset < 0 || offset >= CharacterCount(*value)) {
        return 0;
    }
    return g_utf8_get_char(g_utf8_offset_to_pointer(value->c_str(), offset));
}

// Dots, colons and underscores count as word characters, so "file.txt" or "a::b" is one word.
bool IsWordCharacter(gunichar c) {
    return g_unichar_isalnum(c) || c == '_' || c == '.' || c == ':';
}

// A single-line text: the character, the word (with the blanks after it) or the whole line
// around `offset`.
gchar* TextSegment(AtkText* text, gint offset, bool word, bool character, gint* start, gint* end) {
    const std::string* value = TextOf(text);
    const gint count = value == nullptr ? 0 : CharacterCount(*value);
    offset = std::clamp(offset, 0, count);
    gint from = 0;
    gint to = count;
    if (character) {
        from = offset;
        to = std::min(offset + 1, count);
    } else if (word) {
        // For "foo bar" at offset 1: from goes back to 0 and to goes forward to 3, then past the
        // blank to 4, so the word is "foo " over [0,4).
        from = offset;
        while (from > 0 && IsWordCharacter(TextCharacterAt(text, from - 1))) {
            --from;
        }
        to = offset;
        while (to < count && IsWordCharacter(TextCharacterAt(text, to))) {
            ++to;
        }
        while (to < count && !IsWordCharacter(TextCharacterAt(text, to))) {
            ++to;
        }
    }
    *start = from;
    *end = to;
    return value == nullptr ? g_strdup("") : Characters(*value, from, to);
}

// Word start and word end are treated alike. Line, sentence and every other boundary give the
// whole text, which is right only because these texts are single-line.
gchar* TextAtOffset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
    return TextSegment(
        text, offset,
        boundary == ATK_TEXT_BOUNDARY_WORD_START || boundary == ATK_TEXT_BOUNDARY_WORD_END,
        boundary == ATK_TEXT_BOUNDARY_CHAR, start, end);
}

gchar* TextStringAtOffset(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start,
                          gint* end) {
    return TextSegment(text, offset, granularity == ATK_TEXT_GRANULARITY_WORD,
                       granularity == ATK_TEXT_GRANULARITY_CHAR, start, end);
}

// At most one selection, and an empty range counts as none.
gint TextSelectionCount(AtkText* text) {
    const NodeState* node = NodeOf(text);
    return node != nullptr && node->data.selectionStart != node->data.selectionEnd ? 1 : 0;
}

// Returns the ends in order, because a selection made backwards has its start after its end. For
// example, start 7 and end 3 give [3,7).
gchar* TextSelection(AtkText* text, gint index, gint* start, gint* end) {
    const NodeState* node = NodeOf(text);
    if (node == nullptr || index != 0 || node->data.selectionStart == node->data.selectionEnd) {
        *start = *end = 0;
        return nullptr;
    }
    *start = std::min(node->data.selectionStart, node->data.selectionEnd);
    *end = std::max(node->data.selectionStart, node->data.selectionEnd);
    return Characters(node->data.text, *start, *end);
}

// The offsets go to the window unchecked; the window must clamp them.
gboolean TextSetSelection(AtkText* text, gint index, gint start, gint end) {
    NodeState* node = NodeOf(text);
    if (node == nullptr || index != 0) {
        return FALSE;
    }
    Request(node, {.kind = AccessibleRequestKind::SetSelection, .start = start, .end = end});
    return TRUE;
}

// There is only one selection, so adding one replaces it.
gboolean TextAddSelection(AtkText* text, gint start, gint end) {
    return TextSetSelection(text, 0, start, end);
}

// Collapses the selection to the caret; a retired node gives FALSE.
gboolean TextRemoveSelection(AtkText* text, gint index) {
    const NodeState* node = NodeOf(text);
    return node != nullptr && TextSetSelection(text, index, node->data.caret, node->data.caret);
}

// A caret move is sent as an empty selection at the offset.
gboolean TextSetCaret(AtkText* text, gint offset) {
    return TextSetSelection(text, 0, offset, offset);
}

void TextInit(gpointer iface, gpointer) {
    auto* text = static_cast<AtkTextIface*>(iface);
    text->get_text = TextGet;
    text->get_character_count = TextCount;
    text->get_caret_offset = TextCaret;
    text->get_character_at_offset = TextCharacterAt;
    text->get_text_at_offset = TextAtOffset;
    text->get_string_at_offset = TextStringAtOffset;
    text->get_n_selections = TextSelectionCount;
    text->get_selection = TextSelection;
    text->set_selection = TextSetSelection;
    text->add_selection = TextAddSelection;
    text->remove_selection = TextRemoveSelection;
    text->set_caret_offset = TextSetCaret;
}

// A null string is sent as an empty one, so the window clears the text.
void EditableSetContents(AtkEditableText* text, const gchar* contents) {
    Request(NodeOf(text),
            {.kind = AccessibleRequestKind::ReplaceText, .text = contents ? contents : ""});
}

void EditableInsert(AtkEditableText* text, const gchar* string, gint length, gint* position) {
    if (string == nullptr || position == nullptr) {
        return;
    }
    // Readers disagree on whether the length counts bytes or characters; counted as
    // characters it never cuts a character in two, and a byte count (never smaller) still
    // takes the whole text.
    const glong characters = g_utf8_strlen(string, -1);
    // For example, "héllo" with length 3 keeps "hél". With length 6, a byte count, min(6,5) keeps
    // all five characters.
    const glong kept = length < 0 ? characters : std::min<glong>(length, characters);
    const char* end = g_utf8_offset_to_pointer(string, kept);
    const std::string inserted(string, end);
    // Moves the caller's position past the inserted characters before the window has applied
    // anything, so a refused insert still advances it.
    Request(NodeOf(text),
            {.kind = AccessibleRequestKind::InsertText, .text = inserted, .start = *position});
    *position += CharacterCount(inserted);
}

// The offsets go to the window as the reader gave them, unchecked.
void EditableDelete(AtkEditableText* text, gint start, gint end) {
    Request(NodeOf(text), {.kind = AccessibleRequestKind::DeleteText, .start = start, .end = end});
}

void EditableInit(gpointer iface, gpointer) {
    auto* editable = static_cast<AtkEditableTextIface*>(iface);
    editable->set_text_contents = EditableSetContents;
    editable->insert_text = EditableInsert;
    editable->delete_text = EditableDelete;
}

// --- AtkValue ------------------------------------------------------------------------------

void ValueAndText(AtkValue* value, gdouble* current, gchar** text) {
    const NodeState* node = NodeOf(value);
    if (current != nullptr) {
        *current = node == nullptr ? 0 : node->data.value;
    }
    if (text != nullptr) {
        *text = nullptr;
    }
}

// The caller owns the new range; a retired node gives nullptr.
AtkRange* ValueRange(AtkValue* value) {
    const NodeState* node = NodeOf(value);
    return node == nullptr ? nullptr
                           : atk_range_new(node->data.minimum, node->data.maximum, nullptr);
}

gdouble ValueIncrement(AtkValue* value) {
    const NodeState* node = NodeOf(value);
    return node == nullptr ? 0 : node->data.step;
}

void ValueSet(AtkValue* value, gdouble newValue) {
    Request(NodeOf(value), {.kind = AccessibleRequestKind::SetValue, .value = newValue});
}

// The interface's older members, which some readers still call.
void ValueGetDouble(AtkValue* value, GValue* out, double AccessibleNode::*member) {
    const NodeState* node = NodeOf(value);
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, node == nullptr ? 0 : node->data.*member);
}

void ValueCurrent(AtkValue* value, GValue* out) {
    ValueGetDouble(value, out, &AccessibleNode::value);
}
void ValueMinimum(AtkValue* value, GValue* out) {
    ValueGetDouble(value, out, &AccessibleNode::minimum);
}
void ValueMaximum(AtkValue* value, GValue* out) {
    ValueGetDouble(value, out, &AccessibleNode::maximum);
}
void ValueMinimumIncrement(AtkValue* value, GValue* out) {
    ValueGetDouble(value, out, &AccessibleNode::step);
}

// Takes a double or an int; any other GValue type is refused and no request is sent.
gboolean ValueSetCurrent(AtkValue* value, const GValue* in) {
    if (!G_VALUE_HOLDS(in, G_TYPE_DOUBLE) && !G_VALUE_HOLDS(in, G_TYPE_INT)) {
        return FALSE;
    }
    ValueSet(value, G_VALUE_HOLDS(in, G_TYPE_DOUBLE) ? g_value_get_double(in)
                                                     : static_cast<double>(g_value_get_int(in)));
    return TRUE;
}

void ValueInit(gpointer iface, gpointer) {
    auto* value = static_cast<AtkValueIface*>(iface);
    value->get_value_and_text = ValueAndText;
    value->get_range = ValueRange;
    value->get_increment = ValueIncrement;
    value->set_value = ValueSet;
    value->get_current_value = ValueCurrent;
    value->get_minimum_value = ValueMinimum;
    value->get_maximum_value = ValueMaximum;
    value->get_minimum_increment = ValueMinimumIncrement;
    value->set_current_value = ValueSetCurrent;
}

// --- Types ---------------------------------------------------------------------------------

// A type per set of interfaces: ATK tells the interfaces of an object by its type.
GType NodeType(std::uint32_t interfaces) {
    // Only the bridge thread calls this, so the cache has no lock. Each set of interface bits gets
    // one type, registered on first use under a name built from the bits, so no name is registered
    // twice.
    static std::map<std::uint32_t, GType> types;
    if (const auto found = types.find(interfaces); found != types.end()) {
        return found->second;
    }
    GTypeInfo info{};
    info.class_size = sizeof(OruAccessibleClass);
    info.class_init = NodeClassInit;
    info.instance_size = sizeof(OruAccessible);
    const std::string name = "OruAccessible" + std::to_string(interfaces);
    const GType type =
        g_type_register_static(ATK_TYPE_OBJECT, name.c_str(), &info, static_cast<GTypeFlags>(0));
    // Bit 0 marks Component, which every type gets. The window bit adds AtkWindow with no init
    // function, since ATK uses it only for its signals.
    const std::pair<std::uint32_t, std::pair<GType, GInterfaceInitFunc>> offered[] = {
        {0, {ATK_TYPE_COMPONENT, ComponentInit}},
        {accessible_interface::kAction, {ATK_TYPE_ACTION, ActionInit}},
        {accessible_interface::kText, {ATK_TYPE_TEXT, TextInit}},
        {accessible_interface::kEditableText, {ATK_TYPE_EDITABLE_TEXT, EditableInit}},
        {accessible_interface::kValue, {ATK_TYPE_VALUE, ValueInit}},
        {kWindowInterface, {ATK_TYPE_WINDOW, nullptr}},
    };
    for (const auto& [bit, entry] : offered) {
        if (bit == 0 || Has(interfaces, bit)) {
            const GInterfaceInfo interfaceInfo{entry.second, nullptr, nullptr};
            g_type_add_interface_static(type, entry.first, &interfaceInfo);
        }
    }
    types.emplace(interfaces, type);
    return type;
}

// The application root: its children are the roots of g_windows, in that order.
const gchar* ApplicationName(AtkObject*) {
    return g_applicationName.c_str();
}

gint ApplicationChildCount(AtkObject*) {
    return static_cast<gint>(g_windows.size());
}

AtkObject* ApplicationChild(AtkObject*, gint index) {
    if (index < 0 || static_cast<std::size_t>(index) >= g_windows.size()) {
        return nullptr;
    }
    // A new reference, as ref_child requires.
    return ATK_OBJECT(g_object_ref(g_windows[static_cast<std::size_t>(index)]->root.object));
}

AtkObject* ApplicationParent(AtkObject*) {
    return nullptr;
}

gint ApplicationIndex(AtkObject*) {
    return -1;
}

AtkRole ApplicationRole(AtkObject*) {
    return ATK_ROLE_APPLICATION;
}

void ApplicationClassInit(gpointer klass, gpointer) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = ApplicationName;
    atk->get_n_children = ApplicationChildCount;
    atk->ref_child = ApplicationChild;
    atk->get_parent = ApplicationParent;
    atk->get_index_in_parent = ApplicationIndex;
    atk->get_role = ApplicationRole;
}

// Registered once, on first use; the static's initialisation is thread-safe.
GType ApplicationType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(AtkObjectClass);
        info.class_init = ApplicationClassInit;
        info.instance_size = sizeof(AtkObject);
        return g_type_register_static(ATK_TYPE_OBJECT, "OruAccessibleApplication", &info,
                                      static_cast<GTypeFlags>(0));
    }();
    return type;
}

// --- AtkUtil: the root, the toolkit, and who listens -----------------------------------------

AtkObject* UtilRoot() {
    return g_root;
}

const gchar* UtilToolkitName() {
    return kToolkitName;
}

const gchar* UtilToolkitVersion() {
    return kToolkitVersion;
}

// The AT-SPI bridge adds its listeners when the first assistive technology registers for
// events and removes them when the last one leaves: that is when events are worth raising.
guint UtilAddListener(GSignalEmissionHook listener, const gchar* event) {
    // An id of 0 means ATK refused the listener; it is returned but not counted.
    const guint id = g_addListener(listener, event);
    if (id != 0 && g_listenerIds.insert(id).second) {
        ++g_listeners;
    }
    return id;
}

// Always passes the removal on to ATK, even for an id that was never counted.
void UtilRemoveListener(guint id) {
    if (g_listenerIds.erase(id) != 0) {
        --g_listeners;
    }
    g_removeListener(id);
}

// Replaces methods of ATK's util class for the rest of the process. Run calls it before the AT-SPI
// bridge is set up, so the bridge finds this root and adds its listeners through the counting
// wrappers. call_once keeps a later bridge from wrapping the wrappers.
void InstallUtil() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the process's life, as toolkits do.
        auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
        util->get_root = UtilRoot;
        util->get_toolkit_name = UtilToolkitName;
        util->get_toolkit_version = UtilToolkitVersion;
        g_addListener = util->add_global_event_listener;
        g_removeListener = util->remove_global_event_listener;
        util->add_global_event_listener = UtilAddListener;
        util->remove_global_event_listener = UtilRemoveListener;
    });
}

// --- Applying snapshots --------------------------------------------------------------------

bool Listening() {
    return g_listeners.load() > 0;
}

// The NodeState owns the one reference made here, until Retire drops it. The GType depends on the
// interfaces, so a node whose interfaces change needs a new object.
AtkObject* NewObject(NodeState& node) {
    auto* object =
        static_cast<OruAccessible*>(g_object_new(NodeType(node.data.interfaces), nullptr));
    object->node = &node;
    return ATK_OBJECT(object);
}

// Announces only the states in kStates whose bit differs between before and after.
void NotifyStates(AtkObject* object, std::uint32_t before, std::uint32_t after) {
    for (const auto& [bit, state] : kStates) {
        if (Has(before, bit) != Has(after, bit)) {
            atk_object_notify_state_change(object, state, Has(after, bit));
        }
    }
}

// What a reader hears when a text changes: the part that was taken out and the part put in.
void NotifyText(AtkObject* object, const std::string& before, const std::string& after) {
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(before.begin(), before.end(), after.begin(), after.end()).first -
        before.begin());
    // Backs the common byte prefix up to the start of a character. For example, with "café"
    // becoming "cafè", the bytes first differ at index 4, a continuation byte, so prefix becomes
    // 3. The signals then say one character "é" was removed at 3 and "è" inserted. No common
    // suffix is kept, so an edit near the start reports the rest of the text as removed and
    // inserted.
    std::size_t prefix = common;
    // Whole characters only.
    while (prefix > 0 && (static_cast<unsigned char>(before[prefix]) & 0xC0) == 0x80) {
        --prefix;
    }
    const gint start = CharacterCount(before.substr(0, prefix));
    const std::string removed = before.substr(prefix);
    const std::string inserted = after.substr(prefix);
    if (!removed.empty()) {
        g_signal_emit_by_name(object, "text-remove", start, CharacterCount(removed),
                              removed.c_str());
    }
    if (!inserted.empty()) {
        g_signal_emit_by_name(object, "text-insert", start, CharacterCount(inserted),
                              inserted.c_str());
    }
}

// Compares a node's old data with its new data and raises a notification for each field that
// changed. Text signals are raised only for nodes with the Text interface, and value signals only
// for nodes with the Value interface.
void NotifyChanges(NodeState& node, const AccessibleNode& before) {
    AtkObject* object = node.object;
    const AccessibleNode& after = node.data;
    if (before.name != after.name) {
        g_object_notify(G_OBJECT(object), "accessible-name");
    }
    if (before.description != after.description) {
        g_object_notify(G_OBJECT(object), "accessible-description");
    }
    NotifyStates(object, before.states, after.states);
    if (Has(after.interfaces, accessible_interface::kText)) {
        if (before.text != after.text) {
            NotifyText(object, before.text, after.text);
        }
        if (before.caret != after.caret) {
            g_signal_emit_by_name(object, "text-caret-moved", after.caret);
        }
        if (before.selectionStart != after.selectionStart ||
            before.selectionEnd != after.selectionEnd) {
            g_signal_emit_by_name(object, "text-selection-changed");
        }
    }
    if (Has(after.interfaces, accessible_interface::kValue) && before.value != after.value) {
        g_object_notify(G_OBJECT(object), "accessible-value");
        g_signal_emit_by_name(object, "value-changed", after.value, nullptr);
    }
    // Bounds are sent relative to the window's drawing area, as the snapshot gives them.
    if (before.extents.x != after.extents.x || before.extents.y != after.extents.y ||
        before.extents.width != after.extents.width ||
        before.extents.height != after.extents.height) {
        AtkRectangle rect{after.extents.x, after.extents.y, after.extents.width,
                          after.extents.height};
        g_signal_emit_by_name(object, "bounds-changed", &rect);
    }
}

void NotifyWindow(NodeState& window, const char* signal) {
    g_signal_emit_by_name(window.object, signal);
}

// The index is the child's position in its parent's rebuilt children list.
void ChildAdded(AtkObject* parent, gint index, AtkObject* child) {
    g_signal_emit_by_name(parent, "children-changed::add", index, child);
}

void ChildRemoved(AtkObject* parent, gint index, AtkObject* child) {
    g_signal_emit_by_name(parent, "children-changed::remove", index, child);
}

// Takes the object off: it answers as defunct to whoever still holds it.
void Retire(NodeState& node, bool notify) {
    AtkObject* object = node.object;
    // Cleared before the reference is dropped, so a reader still holding the object gets defunct
    // answers instead of reaching freed state.
    reinterpret_cast<OruAccessible*>(object)->node = nullptr;
    if (notify) {
        atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, TRUE);
    }
    // Drops only our reference; the object lives on while any reader holds one.
    g_object_unref(object);
    node.object = nullptr;
}

// Applies a snapshot in steps. Nodes that are gone, moved to another parent or changed in
// interfaces are retired, because their object's type or place no longer fits. New nodes get
// objects, and changed nodes keep their old data for the diff. Every children list is then
// rebuilt, and signals are raised only after the whole tree is consistent.
void ApplySnapshot(WindowState& window, AccessibleWindowSnapshot snapshot) {
    // A window's first snapshot raises nothing, since the window is announced whole after it;
    // nothing is raised when no reader listens.
    const bool notify = Listening() && window.published;
    // The window itself.
    const AccessibleNode rootBefore = window.root.data;
    window.root.data.name = std::move(snapshot.title);
    window.root.data.states = snapshot.states;
    // The root's own extents sit at the origin with the drawing area's size; its screen position
    // comes from screenArea.
    window.root.data.extents = {0, 0, snapshot.screenArea.width, snapshot.screenArea.height};
    window.screenArea = snapshot.screenArea;

    std::map<std::uint64_t, const AccessibleNode*> incoming;
    for (const AccessibleNode& node : snapshot.nodes) {
        incoming.emplace(node.id, &node);
    }
    // Gone, or no longer the same kind of object under the same parent.
    std::vector<std::uint64_t> removed;
    for (const auto& [id, state] : window.nodes) {
        const auto found = incoming.find(id);
        if (found == incoming.end() || found->second->parent != state->data.parent ||
            found->second->interfaces != state->data.interfaces) {
            removed.push_back(id);
        }
    }
    for (const std::uint64_t id : removed) {
        NodeState& node = *window.nodes.at(id);
        NodeState* parent = node.parent;
        // Detaching is needed here only to report the removal at its old index; without signals
        // the lists are rebuilt below anyway.
        if (notify && parent != nullptr) {
            const auto at = std::find(parent->children.begin(), parent->children.end(), &node);
            if (at != parent->children.end()) {
                const gint index = static_cast<gint>(at - parent->children.begin());
                parent->children.erase(at);
                ChildRemoved(parent->object, index, node.object);
            }
        }
        Retire(node, notify);
    }
    // Erased only after all have been retired, because a removed node's parent pointer may point
    // at another removed node that must still exist.
    for (const std::uint64_t id : removed) {
        window.nodes.erase(id);
    }

    std::vector<NodeState*> added;
    std::vector<std::pair<NodeState*, AccessibleNode>> changed;
    for (AccessibleNode& data : snapshot.nodes) {
        auto found = window.nodes.find(data.id);
        if (found == window.nodes.end()) {
            auto node = std::make_unique<NodeState>();
            node->data = std::move(data);
            node->window = &window;
            node->object = NewObject(*node);
            added.push_back(node.get());
            window.nodes.emplace(node->data.id, std::move(node));
        } else if (!(found->second->data == data)) {
            // The old data moves into `changed` for the later diff, then the new data takes its
            // place.
            changed.emplace_back(found->second.get(), std::move(found->second->data));
            found->second->data = std::move(data);
        }
    }
    // Parents and children follow the snapshot's order.
    window.root.children.clear();
    for (auto& [id, node] : window.nodes) {
        node->children.clear();
    }
    for (const AccessibleNode& data : snapshot.nodes) {
        NodeState& node = *window.nodes.at(data.id);
        const auto parent = window.nodes.find(node.data.parent);
        // A parent id not among the nodes, including one the snapshot never lists, puts the node
        // directly under the window root.
        node.parent = parent == window.nodes.end() ? &window.root : parent->second.get();
        node.parent->children.push_back(&node);
    }
    window.published = true;
    if (!notify) {
        return;
    }
    NotifyChanges(window.root, rootBefore);
    const bool wasActive = Has(rootBefore.states, accessible_state::kActive);
    if (wasActive != Has(window.root.data.states, accessible_state::kActive)) {
        NotifyWindow(window.root, wasActive ? "deactivate" : "activate");
    }
    // Added nodes are announced after the tree is rebuilt, so each index is its final position
    // among its siblings.
    for (NodeState* node : added) {
        const auto& siblings = node->parent->children;
        ChildAdded(
            node->parent->object,
            static_cast<gint>(std::find(siblings.begin(), siblings.end(), node) - siblings.begin()),
            node->object);
    }
    for (auto& [node, before] : changed) {
        NotifyChanges(*node, before);
    }
}

// Called once the first snapshot is applied, so a reader that hears "create" finds the window
// complete.
void AddWindowObject(WindowState& window) {
    g_windows.push_back(&window);
    if (Listening()) {
        ChildAdded(g_root, static_cast<gint>(g_windows.size() - 1), window.root.object);
        NotifyWindow(window.root, "create");
        if (Has(window.root.data.states, accessible_state::kActive)) {
            NotifyWindow(window.root, "activate");
        }
    }
}

// Announces deactivate before destroy and the removal from the application root, then retires
// every node and the root itself; only the retiring happens when nobody listens.
void RemoveWindowObject(WindowState& window) {
    const bool notify = Listening();
    const auto at = std::find(g_windows.begin(), g_windows.end(), &window);
    if (at != g_windows.end()) {
        const gint index = static_cast<gint>(at - g_windows.begin());
        g_windows.erase(at);
        if (notify) {
            if (Has(window.root.data.states, accessible_state::kActive)) {
                NotifyWindow(window.root, "deactivate");
            }
            NotifyWindow(window.root, "destroy");
            ChildRemoved(g_root, index, window.root.object);
        }
    }
    for (auto& [id, node] : window.nodes) {
        Retire(*node, notify);
    }
    window.nodes.clear();
    Retire(window.root, notify);
}

// --- The bridge ----------------------------------------------------------------------------

class AtkBridge final : public AccessibilityBridge, public std::enable_shared_from_this<AtkBridge> {
  public:
    explicit AtkBridge(std::string applicationName) : applicationName_(std::move(applicationName)) {
        // The loop is made on the default main context, the same context the AT-SPI bridge and
        // Invoke's sources use.
        loop_ = g_main_loop_new(nullptr, FALSE);
        thread_ = std::thread([this] { Run(); });
    }

    // Stop is queued at high priority, so it runs before any pending default-priority Update. The
    // join then waits for Run's drain, and the loop is released only afterwards. Publications hold
    // the bridge, so this runs only after the last one is gone.
    ~AtkBridge() override {
        Invoke(G_PRIORITY_HIGH, [](gpointer self) {
            static_cast<AtkBridge*>(self)->Stop();
            return G_SOURCE_REMOVE;
        });
        thread_.join();
        g_main_loop_unref(loop_);
    }

    std::unique_ptr<AccessibleWindowPublication> AddWindow(RequestHandler requests) override;

    bool connected() const override { return connected_.load(); }
    bool listening() const override { return g_listeners.load() > 0; }

    // scheduled_ merges many calls into one idle Update. Update clears it first, so a Publish
    // during an Update queues another.
    void Schedule() {
        if (scheduled_.exchange(true)) {
            return;
        }
        Invoke(G_PRIORITY_DEFAULT, [](gpointer self) {
            static_cast<AtkBridge*>(self)->Update();
            return G_SOURCE_REMOVE;
        });
    }

    // Registers the window's shared state; the window stays invisible to readers until its first
    // snapshot is applied.
    void Add(std::shared_ptr<WindowShared> window) {
        {
            std::lock_guard guard(mutex_);
            windows_.push_back(std::move(window));
        }
        Schedule();
    }

  private:
    // Always dispatched by the bridge thread, never run on the caller's.
    void Invoke(gint priority, GSourceFunc function) {
        // Attaching to the default context is allowed from any thread; the source holds `this`
        // without a destroy function.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, priority);
        g_source_set_callback(source, function, this, nullptr);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }

    // Sets up the application name, the util hooks and the root, then watches for the bus and runs
    // the loop until Stop quits it.
    void Run() {
        SetCurrentThreadName("ORU Accessibility");
        g_applicationName = applicationName_;
        InstallUtil();
        g_root = ATK_OBJECT(g_object_new(ApplicationType(), nullptr));
        // The launcher of the accessibility bus may start after us; asking for the bus before
        // it runs would start one through D-Bus activation in sessions that never wanted it.
        watch_ =
            g_bus_watch_name(G_BUS_TYPE_SESSION, kAccessibilityBusName,
                             G_BUS_NAME_WATCHER_FLAGS_NONE, OnBusAppeared, nullptr, this, nullptr);
        g_main_loop_run(loop_);
        g_bus_unwatch_name(watch_);
        // Dispatches every source already pending, without blocking, before the root is released.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_object_unref(g_root);
        g_root = nullptr;
    }

    // The name may appear more than once in the process's life; joined_ keeps the bridge from
    // being set up twice.
    static void OnBusAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* bridge = static_cast<AtkBridge*>(self);
        if (bridge->joined_) {
            return;
        }
        // atk_bridge_adaptor_init returns 0 on success; on failure a later appearance of the name
        // tries again.
        bridge->joined_ = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
        if (!bridge->joined_) {
            return;
        }
        bridge->connected_ = true;
        // Windows published before the bus existed are asked to Describe themselves afresh. The
        // list is copied first, so mutex_ is not held while handlers run under each window's own
        // lock.
        std::vector<std::shared_ptr<WindowShared>> windows;
        {
            std::lock_guard guard(bridge->mutex_);
            windows = bridge->windows_;
        }
        for (const std::shared_ptr<WindowShared>& window : windows) {
            std::lock_guard guard(window->mutex);
            if (window->requests) {
                window->requests({.kind = AccessibleRequestKind::Describe});
            }
        }
    }

    // Takes each window's pending snapshot and closed flag under its mutex, then works on them
    // unlocked. A closed window loses its objects and leaves windows_, and any snapshot it still
    // had is dropped. A window gets its root object only when its first snapshot arrives.
    void Update() {
        scheduled_ = false;
        std::vector<std::shared_ptr<WindowShared>> windows;
        {
            std::lock_guard guard(mutex_);
            windows = windows_;
        }
        for (const std::shared_ptr<WindowShared>& shared : windows) {
            std::optional<AccessibleWindowSnapshot> snapshot;
            bool closed = false;
            {
                std::lock_guard guard(shared->mutex);
                snapshot = std::exchange(shared->pending, std::nullopt);
                closed = shared->closed;
            }
            auto state = states_.find(shared.get());
            if (closed) {
                if (state != states_.end()) {
                    RemoveWindowObject(*state->second);
                    states_.erase(state);
                }
                std::lock_guard guard(mutex_);
                std::erase(windows_, shared);
                continue;
            }
            if (!snapshot) {
                continue;
            }
            if (state == states_.end()) {
                auto window = std::make_unique<WindowState>();
                window->shared = shared;
                window->root.data.role = AccessibleRole::Frame;
                window->root.data.interfaces = kWindowInterface;
                window->root.window = window.get();
                window->root.object = NewObject(window->root);
                state = states_.emplace(shared.get(), std::move(window)).first;
                // Described before it is announced, so a reader finds it whole.
                ApplySnapshot(*state->second, std::move(*snapshot));
                AddWindowObject(*state->second);
            } else {
                ApplySnapshot(*state->second, std::move(*snapshot));
            }
        }
    }

    // Retires every window's objects (with signals, if anybody listens) before leaving the AT-SPI
    // bus, then quits the loop so Run can finish.
    void Stop() {
        for (auto& [shared, window] : states_) {
            RemoveWindowObject(*window);
        }
        states_.clear();
        if (joined_) {
            connected_ = false;
            atk_bridge_adaptor_cleanup();
            joined_ = false;
        }
        g_main_loop_quit(loop_);
    }

    const std::string applicationName_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // True from Schedule until Update starts; it is the only cross-thread guard on queuing an
    // idle.
    std::atomic<bool> scheduled_{false};

    // Guards windows_ only; a window's own fields use the window's mutex.
    std::mutex mutex_;
    std::vector<std::shared_ptr<WindowShared>> windows_;

    // The bridge thread's own.
    std::map<WindowShared*, std::unique_ptr<WindowState>> states_;
    guint watch_ = 0;
    bool joined_ = false;
    // Atomic because connected() is read from other threads while OnBusAppeared and Stop write it
    // on the bridge thread.
    std::atomic<bool> connected_{false};
};

// The window thread's handle. It keeps the bridge alive and is the only writer of its window's
// pending snapshot and closed flag.
class AtkPublication final : public AccessibleWindowPublication {
  public:
    AtkPublication(std::shared_ptr<AtkBridge> bridge, std::shared_ptr<WindowShared> shared)
        : bridge_(std::move(bridge)), shared_(std::move(shared)) {}

    // Clears the handler under the same lock Request takes, so once this returns no request
    // reaches the window. The bridge then removes the window on its next Update.
    ~AtkPublication() override {
        {
            std::lock_guard guard(shared_->mutex);
            shared_->requests = nullptr;
            shared_->closed = true;
        }
        bridge_->Schedule();
    }

    // A snapshot equal to the last one is dropped without waking the bridge. last_ starts
    // default-constructed, so a first snapshot equal to the default is dropped too.
    void Publish(AccessibleWindowSnapshot snapshot) override {
        {
            std::lock_guard guard(shared_->mutex);
            if (last_ == snapshot) {
                return;
            }
            last_ = snapshot;
            shared_->pending = std::move(snapshot);
        }
        bridge_->Schedule();
    }

  private:
    std::shared_ptr<AtkBridge> bridge_;
    std::shared_ptr<WindowShared> shared_;
    AccessibleWindowSnapshot last_;
};

// A weak reference, so the bridge ends when its last holder lets go and the next Shared call
// starts a new one.
std::mutex g_sharedMutex;
std::weak_ptr<AtkBridge> g_shared;

// shared_from_this works because Shared always creates the bridge with make_shared.
std::unique_ptr<AccessibleWindowPublication> AtkBridge::AddWindow(RequestHandler requests) {
    auto shared = std::make_shared<WindowShared>();
    shared->requests = std::move(requests);
    Add(shared);
    return std::make_unique<AtkPublication>(shared_from_this(), std::move(shared));
}

// Only the exact value "1" turns the bridge off.
bool TurnedOff() {
    const char* value = std::getenv("NO_AT_BRIDGE");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

// Gives nullptr when the bridge is turned off or there is no session bus. applicationName is used
// only when a new bridge is created; while one exists, later names are ignored.
std::shared_ptr<AccessibilityBridge> AccessibilityBridge::Shared(std::string applicationName) {
    if (TurnedOff() || !HasSessionBus()) {
        return nullptr;
    }
    std::lock_guard guard(g_sharedMutex);
    std::shared_ptr<AtkBridge> bridge = g_shared.lock();
    if (!bridge) {
        bridge = std::make_shared<AtkBridge>(std::move(applicationName));
        g_shared = bridge;
    }
    return bridge;
}

}  // namespace oru::platform
