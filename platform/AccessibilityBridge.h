#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Window.h"

// What screen readers and other assistive technology learn about the program's windows, as
// plain data: each window publishes a whole description of its controls whenever it changed,
// and hears back what the assistive technology asks it to do. The bridge serves them on a
// thread of its own and never calls into the window's thread except through the request
// callback.
namespace oru::platform {

enum class AccessibleRole : std::uint8_t {
    Frame,
    Dialog,
    Panel,
    ScrollPane,
    PushButton,
    Label,
    Entry,
    Slider,
    List,
    ListItem,
    Image,
};

// State bits of an AccessibleNode.
namespace accessible_state {
inline constexpr std::uint32_t kEnabled = 1u << 0;
inline constexpr std::uint32_t kSensitive = 1u << 1;
inline constexpr std::uint32_t kFocusable = 1u << 2;
inline constexpr std::uint32_t kFocused = 1u << 3;
inline constexpr std::uint32_t kShowing = 1u << 4;
inline constexpr std::uint32_t kVisible = 1u << 5;
inline constexpr std::uint32_t kSelectable = 1u << 6;
inline constexpr std::uint32_t kSelected = 1u << 7;
inline constexpr std::uint32_t kCheckable = 1u << 8;
inline constexpr std::uint32_t kChecked = 1u << 9;
inline constexpr std::uint32_t kModal = 1u << 10;
inline constexpr std::uint32_t kEditable = 1u << 11;
inline constexpr std::uint32_t kSingleLine = 1u << 12;
inline constexpr std::uint32_t kActive = 1u << 13;
}  // namespace accessible_state

// What a node offers besides its description; fixed for the node's life.
namespace accessible_interface {
inline constexpr std::uint32_t kAction = 1u << 0;        // one action, "click"
inline constexpr std::uint32_t kText = 1u << 1;          // text, caret and selection
inline constexpr std::uint32_t kEditableText = 1u << 2;  // needs kText
inline constexpr std::uint32_t kValue = 1u << 3;         // a number in a range
}  // namespace accessible_interface

struct AccessibleNode {
    // Unique within its window and never 0.
    std::uint64_t id = 0;
    // 0: a child of the window itself.
    std::uint64_t parent = 0;
    AccessibleRole role = AccessibleRole::Panel;
    std::uint32_t interfaces = 0;
    std::string name;  // UTF-8
    std::string description;
    std::uint32_t states = 0;
    // Device pixels relative to the window's drawing area.
    PixelRect extents;
    // kText: the text; caret and selection count characters (code points).
    std::string text;
    std::int32_t caret = 0;
    std::int32_t selectionStart = 0;
    std::int32_t selectionEnd = 0;
    // kValue
    double minimum = 0;
    double maximum = 0;
    double value = 0;
    double step = 1;

    bool operator==(const AccessibleNode&) const = default;
};

struct AccessibleWindowSnapshot {
    std::string title;
    // The window's own states (kShowing, kVisible, kActive ...).
    std::uint32_t states = 0;
    // The drawing area on the screen, device pixels.
    PixelRect screenArea;
    // Parents before their children; siblings in their order.
    std::vector<AccessibleNode> nodes;

    bool operator==(const AccessibleWindowSnapshot&) const = default;
};

enum class AccessibleRequestKind : std::uint8_t {
    Click,         // what Enter or Space does on the node
    Focus,         // the keyboard focus to the node
    ReplaceText,   // `text` becomes the whole text
    InsertText,    // `text` at character `start`
    DeleteText,    // characters [start, end)
    SetSelection,  // anchor `start`, caret `end`; equal for a caret alone
    SetValue,      // `value`
    // Not from a reader: the bridge has just joined the accessibility bus and wants the
    // window's whole description, which it did not ask for before.
    Describe,
};

struct AccessibleRequest {
    AccessibleRequestKind kind = AccessibleRequestKind::Click;
    std::uint64_t node = 0;
    std::string text;
    std::int32_t start = 0;
    std::int32_t end = 0;
    double value = 0;

    bool operator==(const AccessibleRequest&) const = default;
};

// One window on the bridge, for as long as it lives. Destroying it takes the window's objects
// off the bus (they answer as defunct while assistive technology still holds them) and waits
// until the request callback can no longer run.
class AccessibleWindowPublication {
  public:
    virtual ~AccessibleWindowPublication() = default;
    AccessibleWindowPublication(const AccessibleWindowPublication&) = delete;
    AccessibleWindowPublication& operator=(const AccessibleWindowPublication&) = delete;

    // Any thread. Only what differs from the last snapshot is sent on, as changes of the
    // objects already published.
    virtual void Publish(AccessibleWindowSnapshot snapshot) = 0;

  protected:
    AccessibleWindowPublication() = default;
};

class AccessibilityBridge {
  public:
    // Called on the bridge's thread; hand the request on to the window's thread.
    using RequestHandler = std::function<void(const AccessibleRequest&)>;

    // The process's one bridge, shared by its windows and started by the first of them.
    // nullptr without a session bus or when NO_AT_BRIDGE=1 turns it off. The accessibility bus
    // is joined once its launcher runs on the session bus, also when it starts later.
    static std::shared_ptr<AccessibilityBridge> Shared(std::string applicationName);

    virtual ~AccessibilityBridge() = default;
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    virtual std::unique_ptr<AccessibleWindowPublication> AddWindow(RequestHandler requests) = 0;

    // Whether the accessibility bus has been joined: before, publishing is wasted work. Any
    // thread. Each window hears a Describe request when it is joined later.
    virtual bool connected() const = 0;
    // Whether assistive technology has registered for events. Any thread.
    virtual bool listening() const = 0;

  protected:
    AccessibilityBridge() = default;
};

}  // namespace oru::platform
