/*
 * Translates the scene into the platform's accessible tree and carries assistive-technology
 * requests back into the scene. AccessibleSnapshot describes the scene, keeps the window's title
 * and states for the snapshot itself, and publishes every other element as a node with a role,
 * interfaces, state bits and device-pixel extents. ApplyAccessibleRequest checks that the target
 * exists and takes input, then turns clicks, focus, slider values and text edits into the scene's
 * own operations.
 */
#include "desktop/AccessiblePublishing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oru::desktop {
namespace {

namespace state = platform::accessible_state;
namespace interface = platform::accessible_interface;
using platform::AccessibleRequestKind;
using platform::AccessibleRole;

// A scroll view that holds nothing but buttons is a list to choose from (saved receivers,
// stream sources); its buttons are the list's items.
bool IsList(const Scene& scene, const SceneNode& node) {
    // An empty scroll view is not a list, because of the emptiness check below.
    if (node.kind != NodeKind::ScrollView) {
        return false;
    }
    const std::vector<NodeId> children = scene.ChildrenOf(node.id);
    return !children.empty() && std::all_of(children.begin(), children.end(), [&](NodeId child) {
        return scene.At(child).kind == NodeKind::Button;
    });
}

// The edges are rounded rather than the size, so rectangles that touch keep touching. For example,
// x 10.3 with width 10.3 at scale 1.5 gives x lround(15.45) = 15 and right lround(30.9) = 31, so
// the width is 16.
platform::PixelRect DevicePixels(const SceneRect& rect, float scale) {
    const auto x = static_cast<std::int32_t>(std::lround(rect.x * scale));
    const auto y = static_cast<std::int32_t>(std::lround(rect.y * scale));
    return {x, y, static_cast<std::int32_t>(std::lround((rect.x + rect.width) * scale)) - x,
            static_cast<std::int32_t>(std::lround((rect.y + rect.height) * scale)) - y};
}

std::uint32_t InterfacesOf(const SceneNode& node) {
    switch (node.kind) {
        case NodeKind::Button:
            return interface::kAction;
        case NodeKind::TextInput:
            return interface::kText | interface::kEditableText;
        case NodeKind::Text:
            return interface::kText;
        case NodeKind::Slider:
            // A slider with an inverted range exposes no value interface, matching PatternsOf.
            return node.sliderMinimum <= node.sliderMaximum ? interface::kValue : 0;
        default:
            return 0;
    }
}

std::uint32_t StatesOf(const Scene& scene, const SceneNode& node, const AccessibleElement& element,
                       AccessibleRole role) {
    std::uint32_t states = 0;
    const auto set = [&states](bool condition, std::uint32_t bits) {
        if (condition) {
            states |= bits;
        }
    };
    set(element.enabled, state::kEnabled | state::kSensitive);
    set(element.keyboardFocusable, state::kFocusable);
    set(element.hasKeyboardFocus, state::kFocused);
    set(!element.offscreen, state::kShowing);
    set(scene.IsActive(node.id, false), state::kVisible);
    set(role == AccessibleRole::ListItem, state::kSelectable);
    set(element.itemStatus == kSelectedStatus, state::kSelected);
    set(node.modal, state::kModal);
    set(node.kind == NodeKind::TextInput, state::kEditable | state::kSingleLine);
    return states;
}

// Caps a character count at the int32 maximum for the platform fields.
std::int32_t Characters(std::size_t count) {
    return static_cast<std::int32_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// A sheet is announced by its title: the first text in it, unless it has a name of its own.
std::string DialogName(const Scene& scene, NodeId dialog) {
    // A pre-order walk. Children are pushed reversed so that the first child is popped first; for
    // example, dialog children [A[A1], B] are visited as A, A1, B.
    std::vector<NodeId> pending = scene.ChildrenOf(dialog);
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        const SceneNode& node = scene.At(pending.back());
        pending.pop_back();
        if (node.kind == NodeKind::Text) {
            const std::string& name = node.accessibleLabel.value_or(node.text);
            // A text whose name is empty is skipped and the walk goes on. When no text has a name,
            // the dialog stays unnamed.
            if (!name.empty()) {
                return name;
            }
        }
        std::vector<NodeId> children = scene.ChildrenOf(node.id);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return {};
}

platform::AccessibleNode Publish(const Scene& scene, const AccessibleElement& element,
                                 float scale) {
    const SceneNode& node = scene.At(element.node);
    platform::AccessibleNode published;
    published.id = element.node;
    published.parent = element.parent;
    published.role = AccessibleRoleOf(scene, node);
    published.interfaces = InterfacesOf(node);
    published.name = element.name;
    // The fallback applies only to dialogs whose element name came out empty.
    if (published.role == AccessibleRole::Dialog && published.name.empty()) {
        published.name = DialogName(scene, node.id);
    }
    published.description = element.itemStatus;
    published.states = StatesOf(scene, node, element, published.role);
    published.extents = DevicePixels(element.bounds, scale);
    if ((published.interfaces & interface::kText) != 0) {
        published.text = node.text;
    }
    if (node.kind == NodeKind::TextInput) {
        // The selection runs from the anchor to the caret and is not ordered, so selectionStart
        // can be larger than selectionEnd.
        published.caret = Characters(node.caret);
        published.selectionStart = Characters(node.selectionAnchor);
        published.selectionEnd = Characters(node.caret);
    }
    if ((published.interfaces & interface::kValue) != 0) {
        published.minimum = element.rangeMinimum;
        published.maximum = element.rangeMaximum;
        published.value = element.rangeValue;
    }
    return published;
}

bool TakesInput(const Scene& scene, NodeId node) {
    return scene.IsActive(node, true) && scene.IsReachable(node);
}

// Clamps a platform position into the range 0 to the text's character count; for example, -5
// becomes 0, and 99 on a 4-character text becomes 4.
std::size_t Clamped(std::int32_t position, const SceneNode& node) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        position, 0, static_cast<std::int64_t>(TextCharacterCount(node.text))));
}

// What a single-line input keeps of any text it is given: no control characters.
std::string Printable(std::string_view text) {
    std::string kept;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Drops bytes below 0x20 and the byte 0x7F. Bytes of 0x80 and above, which UTF-8 multibyte
        // characters use, are kept.
        if (byte >= 0x20 && byte != 0x7F) {
            kept += c;
        }
    }
    return kept;
}

bool EditText(Scene& scene, const SceneNode& node, const platform::AccessibleRequest& request) {
    const NodeId id = node.id;
    switch (request.kind) {
        case AccessibleRequestKind::ReplaceText:
            // Replacement first selects the whole text, so the insert or delete acts on all of it;
            // an empty replacement clears the text.
            scene.SetSelection(id, 0, TextCharacterCount(node.text));
            if (request.text.empty()) {
                scene.DeleteSelection(id);
            } else {
                scene.InsertText(id, Printable(request.text));
            }
            return true;
        case AccessibleRequestKind::InsertText: {
            // Insertion collapses the selection to a single clamped point and inserts there.
            const std::size_t at = Clamped(request.start, node);
            scene.SetSelection(id, at, at);
            scene.InsertText(id, Printable(request.text));
            return true;
        }
        case AccessibleRequestKind::DeleteText:
            scene.SetSelection(id, Clamped(request.start, node), Clamped(request.end, node));
            scene.DeleteSelection(id);
            return true;
        case AccessibleRequestKind::SetSelection:
            scene.SetSelection(id, Clamped(request.start, node), Clamped(request.end, node));
            return true;
        default:
            return false;
    }
}

}  // namespace

AccessibleRole AccessibleRoleOf(const Scene& scene, const SceneNode& node) {
    switch (node.kind) {
        case NodeKind::Button: {
            const SceneNode* parent = scene.Find(node.parent);
            // A button is a list item only when its parent is a scroll view holding nothing but
            // buttons.
            return parent != nullptr && IsList(scene, *parent) ? AccessibleRole::ListItem
                                                               : AccessibleRole::PushButton;
        }
        case NodeKind::Slider:
            return AccessibleRole::Slider;
        case NodeKind::TextInput:
            return AccessibleRole::Entry;
        case NodeKind::Text:
            return AccessibleRole::Label;
        case NodeKind::ScrollView:
            return IsList(scene, node) ? AccessibleRole::List : AccessibleRole::ScrollPane;
        case NodeKind::Surface:
            return node.modal ? AccessibleRole::Dialog : AccessibleRole::Panel;
        case NodeKind::Panel:
            if (node.modal) {
                return AccessibleRole::Dialog;
            }
            // A panel counts as an image only when it has a non-empty image and no text.
            return node.image != nullptr && !node.image->empty() && node.text.empty()
                       ? AccessibleRole::Image
                       : AccessibleRole::Panel;
        case NodeKind::InputSurface:
            return AccessibleRole::Panel;
    }
    // Any kind outside the switch is published as a panel.
    return AccessibleRole::Panel;
}

platform::AccessibleWindowSnapshot AccessibleSnapshot(const Scene& scene,
                                                      const AccessibleWindow& window,
                                                      const AccessibleWindowPlacement& placement) {
    const std::vector<AccessibleElement> elements = DescribeScene(scene, window);
    platform::AccessibleWindowSnapshot snapshot;
    // DescribeScene always puts the window first, so front() is the window and the loop below
    // starts just past it.
    const AccessibleElement& self = elements.front();
    snapshot.title = self.name;
    // Active is set only when the placement has focus and the window is not offscreen.
    snapshot.states = (window.hidden ? 0 : state::kVisible) |
                      (self.offscreen ? 0 : state::kShowing) |
                      (placement.focused && !self.offscreen ? state::kActive : 0) |
                      state::kEnabled | state::kSensitive;
    const platform::PixelRect area = DevicePixels(window.clientArea, placement.scale);
    // The position comes from the placement as given, while the size is the client area scaled to
    // device pixels.
    snapshot.screenArea = {placement.screenPosition.x, placement.screenPosition.y, area.width,
                           area.height};
    snapshot.nodes.reserve(elements.size() - 1);
    for (auto element = elements.begin() + 1; element != elements.end(); ++element) {
        snapshot.nodes.push_back(Publish(scene, *element, placement.scale));
    }
    return snapshot;
}

bool ApplyAccessibleRequest(Scene& scene, const platform::AccessibleRequest& request) {
    const SceneNode* node = scene.Find(request.node);
    // Requests for unknown nodes, or for nodes that do not take input, return false and change
    // nothing.
    if (node == nullptr || !TakesInput(scene, request.node)) {
        return false;
    }
    switch (request.kind) {
        case AccessibleRequestKind::Click:
            return scene.Activate(request.node);
        case AccessibleRequestKind::Focus:
            return scene.SetFocus(request.node);
        case AccessibleRequestKind::SetValue: {
            if (node->kind != NodeKind::Slider || node->sliderMinimum > node->sliderMaximum ||
                !std::isfinite(request.value)) {
                return false;
            }
            // For example, 7.6 on a 0..5 slider rounds to 8 and is then clamped to 5. The drag is
            // begun and ended in one step.
            const double value =
                std::clamp(std::round(request.value), static_cast<double>(node->sliderMinimum),
                           static_cast<double>(node->sliderMaximum));
            scene.DragSlider(request.node, static_cast<std::int32_t>(value));
            scene.EndSliderDrag(request.node);
            return true;
        }
        default:
            // The remaining kinds are text edits and apply only to text inputs; EditText returns
            // false for any kind it does not handle.
            return node->kind == NodeKind::TextInput && EditText(scene, *node, request);
    }
}

}  // namespace oru::desktop
