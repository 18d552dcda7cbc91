/*
 * Turns a scene into accessibility elements and announces what changes between two such
 * descriptions. DescribeScene puts the window element first, then one element per draw item, built
 * by Describe from the node, its drawn rectangle and its clip. RaiseChanges diffs two of these
 * lists into structure, property and focus events. AccessibilityEvents keeps its listeners in a
 * shared list that each Registration points to weakly, so a registration removes its own entry
 * when it ends and does nothing once the events object is gone.
 */
#include "desktop/Accessibility.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace oru::desktop {

// Ids start at 1 and only grow, so 0 never names a live listener and marks an empty registration.
struct AccessibilityEvents::Registration::Listeners {
    std::uint64_t lastId = 0;
    std::vector<std::pair<std::uint64_t, Listener>> entries;
};

namespace {

bool HasArea(const SceneRect& rect) {
    return rect.width > 0 && rect.height > 0;
}

// Intersects the drawn rectangle with its clip. For example, a rect spanning x 0..100 clipped to
// 50..80 gives x 50 and width 30, and disjoint rectangles give a width of 0.
SceneRect VisiblePart(const DrawItem& item) {
    const float left = std::max(item.rect.x, item.clip.x);
    const float top = std::max(item.rect.y, item.clip.y);
    const float right = std::min(item.rect.x + item.rect.width, item.clip.x + item.clip.width);
    const float bottom = std::min(item.rect.y + item.rect.height, item.clip.y + item.clip.height);
    return {left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top)};
}

std::string ItemStatusOf(const SceneNode& node) {
    if (node.kind != NodeKind::Button) {
        return {};
    }
    switch (node.style.role) {
        case kSelectedButtonRole:
            return std::string(kSelectedStatus);
        case kWindowOpenButtonRole:
            return std::string(kWindowOpenStatus);
        default:
            return {};
    }
}

// A slider whose minimum exceeds its maximum gets no range-value pattern.
AccessiblePatterns PatternsOf(const SceneNode& node) {
    return {.scroll = node.kind == NodeKind::ScrollView,
            .rangeValue = node.kind == NodeKind::Slider && node.sliderMinimum <= node.sliderMaximum,
            .value = node.kind == NodeKind::TextInput,
            .invoke = node.kind == NodeKind::Button};
}

AccessibleElement Describe(const Scene& scene, const DrawItem& item,
                           const AccessibleWindow& window) {
    const SceneNode& node = scene.nodes()[item.index];
    AccessibleElement element;
    element.node = node.id;
    element.parent = node.parent;
    element.controlType = ControlTypeOf(node.kind);
    element.automationId = AutomationId(node.id);
    // A set accessible label wins over the node's text, even when the label is an empty string.
    element.name = node.accessibleLabel.value_or(node.text);
    element.bounds = item.rect;
    element.keyboardFocusable = node.focusable;
    element.hasKeyboardFocus = scene.focus() == node.id;
    element.enabled = scene.IsActive(node.id, true) && scene.IsReachable(node.id);
    // A hidden node, or one scrolled or clipped out of sight, has no area on the screen.
    element.offscreen =
        window.minimized || window.hidden || !item.shown || !HasArea(VisiblePart(item));
    element.itemStatus = ItemStatusOf(node);
    element.patterns = PatternsOf(node);
    // Only text inputs carry a value; every other element keeps an empty value.
    if (element.patterns.value) {
        element.value = node.text;
    }
    if (node.kind == NodeKind::Slider) {
        element.rangeMinimum = node.sliderMinimum;
        element.rangeMaximum = node.sliderMaximum;
        element.rangeValue = node.sliderValue;
    }
    if (node.kind == NodeKind::ScrollView) {
        element.scrollX = node.scrollX;
        element.scrollY = node.scrollY;
    }
    return element;
}

// The window element is left out, so parent 0 collects only the scene's roots, in drawing order.
std::map<NodeId, std::vector<NodeId>> ChildrenByParent(
    const std::vector<AccessibleElement>& elements) {
    std::map<NodeId, std::vector<NodeId>> children;
    for (const AccessibleElement& element : elements) {
        if (element.controlType != ControlType::Window) {
            children[element.parent].push_back(element.node);
        }
    }
    return children;
}

void RaiseStructureChanges(const std::vector<AccessibleElement>& before,
                           const std::vector<AccessibleElement>& after,
                           AccessibilityEvents& events) {
    const auto old = ChildrenByParent(before);
    for (const auto& [parent, children] : ChildrenByParent(after)) {
        const auto previous = old.find(parent);
        // Only parents that have children afterwards are compared. The same children in a new
        // order also count as a change, since the vectors are compared element by element.
        if (previous == old.end() || previous->second != children) {
            events.Raise({AccessibilityEventKind::Structure, parent, AccessibleProperty::None});
        }
    }
}

void RaisePropertyChanges(const AccessibleElement& was, const AccessibleElement& is,
                          AccessibilityEvents& events) {
    // Events are raised in this order. RangeValue also covers a change of patterns, so a slider
    // that gains or loses its range raises it.
    const std::pair<bool, AccessibleProperty> changes[] = {
        {was.name != is.name, AccessibleProperty::Name},
        {was.bounds != is.bounds, AccessibleProperty::Bounds},
        {was.enabled != is.enabled, AccessibleProperty::Enabled},
        {was.offscreen != is.offscreen, AccessibleProperty::Offscreen},
        {was.itemStatus != is.itemStatus, AccessibleProperty::ItemStatus},
        {was.value != is.value, AccessibleProperty::Value},
        {was.rangeMinimum != is.rangeMinimum || was.rangeMaximum != is.rangeMaximum ||
             was.rangeValue != is.rangeValue || was.patterns != is.patterns,
         AccessibleProperty::RangeValue},
        {was.scrollX != is.scrollX || was.scrollY != is.scrollY, AccessibleProperty::ScrollOffset},
    };
    for (const auto& [changed, property] : changes) {
        if (changed) {
            events.Raise({AccessibilityEventKind::Property, is.node, property});
        }
    }
}

// The first element that has focus counts; the result is nullptr when no element has focus.
const AccessibleElement* Focused(const std::vector<AccessibleElement>& elements) {
    const auto focused =
        std::find_if(elements.begin(), elements.end(),
                     [](const AccessibleElement& e) { return e.hasKeyboardFocus; });
    return focused == elements.end() ? nullptr : &*focused;
}

}  // namespace

ControlType ControlTypeOf(NodeKind kind) {
    switch (kind) {
        case NodeKind::Button:
            return ControlType::Button;
        case NodeKind::Slider:
            return ControlType::Slider;
        case NodeKind::TextInput:
            return ControlType::Edit;
        case NodeKind::Text:
            return ControlType::Text;
        default:
            return ControlType::Pane;
    }
}

std::string AutomationId(NodeId node) {
    if (node == kNoNode) {
        return std::string(kWindowAutomationId);
    }
    return std::string(kNodeAutomationIdPrefix) + std::to_string(node);
}

AccessibleElement DescribeWindow(const AccessibleWindow& window) {
    AccessibleElement element;
    element.controlType = ControlType::Window;
    element.automationId = AutomationId(kNoNode);
    element.name = window.title;
    element.bounds = window.clientArea;
    element.enabled = true;
    element.offscreen = window.minimized || window.hidden;
    return element;
}

AccessibleElement DescribeNode(const Scene& scene, NodeId node, const AccessibleWindow& window) {
    scene.At(node);
    for (const DrawItem& item : scene.DrawList()) {
        if (item.id == node) {
            return Describe(scene, item, window);
        }
    }
    // Every node is in the draw list; reaching here means the scene is broken.
    throw std::logic_error("Scene node missing from its draw list");
}

std::vector<AccessibleElement> DescribeScene(const Scene& scene, const AccessibleWindow& window) {
    std::vector<AccessibleElement> elements;
    // One slot more than the number of nodes, for the window element.
    elements.reserve(scene.nodes().size() + 1);
    elements.push_back(DescribeWindow(window));
    for (const DrawItem& item : scene.DrawList()) {
        elements.push_back(Describe(scene, item, window));
    }
    return elements;
}

AccessibilityEvents::Registration::Registration(std::weak_ptr<Listeners> listeners,
                                                std::uint64_t id)
    : listeners_(std::move(listeners)), id_(id) {}

// The moved-from registration is left with id 0 and an empty pointer, so its destructor removes
// nothing.
AccessibilityEvents::Registration::Registration(Registration&& other) noexcept
    : listeners_(std::move(other.listeners_)), id_(std::exchange(other.id_, 0)) {}

AccessibilityEvents::Registration& AccessibilityEvents::Registration::operator=(
    Registration&& other) noexcept {
    // A self-move is skipped; otherwise Reset would drop this registration's own listener before
    // the fields are moved.
    if (this != &other) {
        Reset();
        listeners_ = std::move(other.listeners_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

AccessibilityEvents::Registration::~Registration() {
    Reset();
}

void AccessibilityEvents::Registration::Reset() {
    // When the events object is already destroyed, the lock fails and only the local fields are
    // cleared.
    if (const std::shared_ptr<Listeners> listeners = listeners_.lock()) {
        std::erase_if(listeners->entries, [this](const auto& entry) { return entry.first == id_; });
    }
    listeners_.reset();
    id_ = 0;
}

AccessibilityEvents::AccessibilityEvents()
    : listeners_(std::make_shared<Registration::Listeners>()) {}

AccessibilityEvents::Registration AccessibilityEvents::Listen(Listener listener) {
    // Pre-increment makes the first id 1.
    const std::uint64_t id = ++listeners_->lastId;
    listeners_->entries.emplace_back(id, std::move(listener));
    return Registration(listeners_, id);
}

std::size_t AccessibilityEvents::listenerCount() const {
    return listeners_->entries.size();
}

void AccessibilityEvents::Raise(const AccessibilityEvent& event) {
    if (listeners_->entries.empty()) {
        return;
    }
    // A listener may register or unregister listeners while it runs.
    const auto snapshot = listeners_->entries;
    // Each listener from the copy runs only if its id is still in the live list. A listener
    // removed by an earlier one during this Raise is therefore skipped, and one added during it
    // first hears the next Raise.
    for (const auto& [id, listener] : snapshot) {
        const bool stillListening =
            std::any_of(listeners_->entries.begin(), listeners_->entries.end(),
                        [id = id](const auto& entry) { return entry.first == id; });
        if (stillListening && listener) {
            listener(event);
        }
    }
}

void RaiseChanges(const std::vector<AccessibleElement>& before,
                  const std::vector<AccessibleElement>& after, AccessibilityEvents& events) {
    // With no listeners, nothing is diffed at all.
    if (!events.listening()) {
        return;
    }
    RaiseStructureChanges(before, after, events);
    // Elements are matched by node id, so the window (id 0) is compared with the old window.
    // Elements that are new raise no property events of their own.
    std::map<NodeId, const AccessibleElement*> old;
    for (const AccessibleElement& element : before) {
        old[element.node] = &element;
    }
    for (const AccessibleElement& element : after) {
        const auto previous = old.find(element.node);
        if (previous != old.end()) {
            RaisePropertyChanges(*previous->second, element, events);
        }
    }
    const AccessibleElement* wasFocused = Focused(before);
    const AccessibleElement* isFocused = Focused(after);
    // A focus event needs a focused element afterwards; when focus leaves every element, nothing
    // is raised here.
    if (isFocused != nullptr && (wasFocused == nullptr || wasFocused->node != isFocused->node)) {
        events.Raise({AccessibilityEventKind::Focus, isFocused->node, AccessibleProperty::None});
    }
}

}  // namespace oru::desktop
