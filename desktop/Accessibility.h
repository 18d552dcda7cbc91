#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/Scene.h"

// What assistive technology learns about a window and its scene, as plain data. A platform
// bridge (AT-SPI2 here) publishes these descriptions and the events below; it owns no rules of
// its own about roles, names or states.
namespace oru::desktop {

enum class ControlType : std::uint8_t { Window, Button, Slider, Edit, Text, Pane };

inline constexpr std::string_view kFrameworkId = "ORU Scene";
inline constexpr std::string_view kWindowAutomationId = "oru-shell";
inline constexpr std::string_view kNodeAutomationIdPrefix = "oru-node-";

// Button roles whose state a screen reader announces.
inline constexpr std::int32_t kSelectedButtonRole = 7;
inline constexpr std::int32_t kWindowOpenButtonRole = 14;
inline constexpr std::string_view kSelectedStatus = "Selected";
inline constexpr std::string_view kWindowOpenStatus = "Window open";

// The buttons drawn in a window's caption, which has no system frame to provide them.
enum class CaptionButton : std::uint8_t {
    Search,
    Notifications,
    Close,
    Minimize,
    Maximize,
    Restore
};
inline constexpr std::array<std::string_view, 6> kCaptionButtonNames = {
    "Search", "Notifications", "Close", "Minimize", "Maximize", "Restore"};

constexpr std::string_view CaptionButtonName(CaptionButton button) {
    return kCaptionButtonNames[static_cast<std::size_t>(button)];
}

// What only the window runtime knows.
struct AccessibleWindow {
    std::string title;
    SceneRect clientArea;
    bool minimized = false;
    bool hidden = false;
};

struct AccessiblePatterns {
    bool scroll = false;      // ScrollView
    bool rangeValue = false;  // Slider with a range (minimum <= maximum)
    bool value = false;       // TextInput
    bool invoke = false;      // Button

    bool operator==(const AccessiblePatterns&) const = default;
};

struct AccessibleElement {
    NodeId node = kNoNode;    // 0 for the window
    NodeId parent = kNoNode;  // 0 for the window and for the scene's roots
    ControlType controlType = ControlType::Pane;
    std::string automationId;
    std::string_view frameworkId = kFrameworkId;
    std::string name;
    // Client-area coordinates after scrolling.
    SceneRect bounds;
    bool keyboardFocusable = false;
    bool hasKeyboardFocus = false;
    // Active (shown and enabled) and reachable past any open modal node.
    bool enabled = false;
    bool offscreen = false;
    std::string itemStatus;
    AccessiblePatterns patterns;
    // The value pattern's text.
    std::string value;
    std::int32_t rangeMinimum = 0;
    std::int32_t rangeMaximum = 0;
    std::int32_t rangeValue = 0;
    float scrollX = 0;
    float scrollY = 0;
};

ControlType ControlTypeOf(NodeKind kind);
// "oru-node-<id>", or "oru-shell" for 0 (the window).
std::string AutomationId(NodeId node);

AccessibleElement DescribeWindow(const AccessibleWindow& window);
AccessibleElement DescribeNode(const Scene& scene, NodeId node, const AccessibleWindow& window);
// The window first, then every node in drawing order.
std::vector<AccessibleElement> DescribeScene(const Scene& scene, const AccessibleWindow& window);

enum class AccessibilityEventKind : std::uint8_t { Focus, Property, Structure };

enum class AccessibleProperty : std::uint8_t {
    None,
    Name,
    Bounds,
    Enabled,
    Offscreen,
    ItemStatus,
    Value,
    RangeValue,
    ScrollOffset,
};

struct AccessibilityEvent {
    AccessibilityEventKind kind = AccessibilityEventKind::Property;
    // The element concerned; for a structure change, the parent whose children changed.
    NodeId node = kNoNode;
    AccessibleProperty property = AccessibleProperty::None;

    bool operator==(const AccessibilityEvent&) const = default;
};

// Where events go. Nothing is raised while nobody listens, so a window without assistive
// technology attached neither describes its scene nor diffs it.
class AccessibilityEvents {
  public:
    using Listener = std::function<void(const AccessibilityEvent&)>;

    // Listening lasts as long as the registration; it may outlive the event sink.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        void Reset();

      private:
        friend class AccessibilityEvents;
        struct Listeners;
        Registration(std::weak_ptr<Listeners> listeners, std::uint64_t id);

        std::weak_ptr<Listeners> listeners_;
        std::uint64_t id_ = 0;
    };

    AccessibilityEvents();

    [[nodiscard]] Registration Listen(Listener listener);
    std::size_t listenerCount() const;
    bool listening() const { return listenerCount() != 0; }

    void Raise(const AccessibilityEvent& event);

  private:
    std::shared_ptr<Registration::Listeners> listeners_;
};

// Raises what changed between two descriptions of the same scene (DescribeScene before and
// after): a structure event per parent whose children changed, a property event per changed
// property, then a focus event when the focus moved to another element.
void RaiseChanges(const std::vector<AccessibleElement>& before,
                  const std::vector<AccessibleElement>& after, AccessibilityEvents& events);

}  // namespace oru::desktop
