/*
 * Keeps every node in one vector, where a node's id is its position plus one, and applies each
 * change through a mutator that checks its input and then sets dirty_ or, for changes to geometry,
 * order or visibility, also drops the cached draw list. The draw list is a depth-first order of
 * all nodes with scrolled rectangles and clips; it is rebuilt lazily and serves drawing, hit
 * testing, focus traversal and the modal check. Tick moves bounds and fade animations and the busy
 * indicator forward against the clock the scene was built with. Text positions count UTF-8
 * characters, and the callbacks fire through Fire after the state they report is already in place.
 */
#include "desktop/Scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace oru::desktop {
namespace {

// Clock readings are in nanoseconds and animation durations in milliseconds; this converts one to
// the other.
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
// How far a bouncing fade lifts its content at the middle of the way.
constexpr double kBounceHeight = 8.0;

constexpr const char* kMissingNode = "Missing scene node";
constexpr const char* kMissingParent = "Missing scene parent";
constexpr const char* kInvalidBounds = "Invalid scene bounds";
constexpr const char* kNotTextInput = "Not a scene text input";
constexpr const char* kInvalidScroll = "Invalid scroll offset";
// The same message DecodePngImage throws, so a bad image fails with one text wherever it is
// caught.
constexpr const char* kInvalidImage = "Invalid scene image";
constexpr const char* kVideoNeedsPanel = "Video background requires a panel";
constexpr const char* kLayerNeedsRootChild = "Only root children establish scene layers";
constexpr const char* kInvalidSliderRange = "Invalid slider range";

// Rejects NaN or infinity in any field and negative sizes; a zero width or height is allowed.
bool IsValidBounds(const SceneRect& rect) {
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height) && rect.width >= 0 && rect.height >= 0;
}

void RequireValidBounds(const SceneRect& rect) {
    if (!IsValidBounds(rect)) {
        throw std::invalid_argument(kInvalidBounds);
    }
}

// When the rectangles do not overlap, the size clamps to zero instead of going negative: a at x 0
// width 10 and b at x 20 width 5 give left 20, right 10, width 0.
SceneRect Intersect(const SceneRect& a, const SceneRect& b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.width, b.x + b.width);
    const float bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top)};
}

// Half-open: the left and top edges are inside, the right and bottom edges outside, so a zero-size
// rectangle contains no point.
bool Contains(const SceneRect& rect, ScenePoint point) {
    return point.x >= rect.x && point.x < rect.x + rect.width && point.y >= rect.y &&
           point.y < rect.y + rect.height;
}

// eased runs from 0 to 1; finished tells the tick loops to drop the animation once this final
// value is applied.
struct Progress {
    double eased;
    bool finished;
};

// Cubic ease-out over the animation's duration. An animation is over once `now` reaches its
// end; one without duration is over at its first tick.
Progress ProgressAt(std::int64_t start, std::uint32_t durationMs, std::int64_t now) {
    const std::int64_t duration =
        static_cast<std::int64_t>(durationMs) * kNanosecondsPerMillisecond;
    if (durationMs == 0 || now >= start + duration) {
        return {1.0, true};
    }
    // The clamp covers a `now` earlier than the start. Example: 300 ms duration, 150 ms in gives t
    // 0.5, remaining 0.5, eased 1 - 0.125 = 0.875.
    const double t =
        std::clamp(static_cast<double>(now - start) / static_cast<double>(duration), 0.0, 1.0);
    const double remaining = 1.0 - t;
    return {1.0 - remaining * remaining * remaining, false};
}

// The arithmetic is done in double and only the result is narrowed back to float.
float Lerp(float from, float to, double eased) {
    return static_cast<float>(from + (static_cast<double>(to) - from) * eased);
}

template <typename Slot, typename... Args>
void Fire(const Slot& slot, Args&&... args) {
    // Unset slots are skipped, so every callback is optional.
    if (slot) {
        // The slot may replace itself while it runs.
        Slot call = slot;
        call(std::forward<Args>(args)...);
    }
}

// A UTF-8 continuation byte has the form 10xxxxxx, and every other byte starts a character. Byte 0
// always counts, and the text is not otherwise checked.
bool StartsCharacter(std::string_view text, std::size_t byte) {
    constexpr unsigned char kContinuationMask = 0xC0;
    constexpr unsigned char kContinuationBits = 0x80;
    return byte == 0 ||
           (static_cast<unsigned char>(text[byte]) & kContinuationMask) != kContinuationBits;
}

}  // namespace

// A two-byte character such as é counts once; empty text gives 0.
std::size_t TextCharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t byte = 0; byte < text.size(); ++byte) {
        count += StartsCharacter(text, byte) ? 1 : 0;
    }
    return count;
}

// Byte where the given character starts. Any index at or past the end gives text.size(), which
// lets an end position be passed straight in: in "aéb", character 2 is byte 3 and character 9 is
// byte 4.
std::size_t TextByteOffset(std::string_view text, std::size_t character) {
    std::size_t seen = 0;
    for (std::size_t byte = 0; byte < text.size(); ++byte) {
        if (StartsCharacter(text, byte)) {
            if (seen == character) {
                return byte;
            }
            ++seen;
        }
    }
    return text.size();
}

// Steady clock: wall-clock changes do not affect it, and its readings mean something only when
// compared with each other.
std::int64_t SteadyNowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SceneImage::SceneImage(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

// The constructor is private, so an image is made only here, where the pixel buffer must be
// exactly width * height * kBytesPerPixel bytes. A short buffer and a padded one both throw.
std::shared_ptr<const SceneImage> SceneImage::FromBgra(std::int32_t width, std::int32_t height,
                                                       std::vector<std::uint8_t> pixels) {
    if (width < 0 || height < 0) {
        throw std::invalid_argument(kInvalidImage);
    }
    // Both factors are below 2^31, so the product cannot overflow 64 bits.
    const std::uint64_t expected =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * kBytesPerPixel;
    if (pixels.size() != expected) {
        throw std::invalid_argument(kInvalidImage);
    }
    return std::shared_ptr<const SceneImage>(new SceneImage(width, height, std::move(pixels)));
}

// The clock stamps the start of each animation and busy run, while Tick gets `now` from its
// caller, so both must read the same timebase.
Scene::Scene(SceneClock clock) : clock_(std::move(clock)) {}

// Nodes are never removed and ids count up from 1, so a node's id is its place in the vector.
SceneNode* Scene::FindMutable(NodeId node) {
    // kNoNode and any id above the last one handed out give null.
    if (node == kNoNode || node > nodes_.size()) {
        return nullptr;
    }
    return &nodes_[node - 1];
}

// Shares the lookup with the mutable overload and changes nothing.
const SceneNode* Scene::Find(NodeId node) const {
    return const_cast<Scene*>(this)->FindMutable(node);
}

SceneNode& Scene::Require(NodeId node) {
    SceneNode* found = FindMutable(node);
    if (found == nullptr) {
        throw std::invalid_argument(kMissingNode);
    }
    return *found;
}

const SceneNode& Scene::At(NodeId node) const {
    return const_cast<Scene*>(this)->Require(node);
}

// A selectable Text node does not count as a text input here; SetSelection accepts it separately.
SceneNode& Scene::RequireTextInput(NodeId node) {
    SceneNode& found = Require(node);
    if (found.kind != NodeKind::TextInput) {
        throw std::invalid_argument(kNotTextInput);
    }
    return found;
}

// For changes to where or whether nodes are drawn. Changes that only alter appearance set dirty_
// alone and keep the cached draw list.
void Scene::MarkMoved() {
    dirty_ = true;
    drawListValid_ = false;
}

// A parent must already exist, so it always has a smaller id than its children and parent links
// cannot form a cycle. The caret starts collapsed at the end of the initial text, and a Surface
// starts as a layer.
NodeId Scene::AddNode(NodeKind kind, SceneRect bounds, std::string_view text, NodeId parent) {
    RequireValidBounds(bounds);
    if (parent != kNoNode && Find(parent) == nullptr) {
        throw std::invalid_argument(kMissingParent);
    }
    SceneNode node;
    node.id = ++lastId_;
    node.parent = parent;
    node.kind = kind;
    node.layer = kind == NodeKind::Surface;
    node.bounds = bounds;
    node.text = text;
    node.selectionAnchor = node.caret = TextCharacterCount(text);
    node.focusable = IsFocusableKind(kind);
    nodes_.push_back(std::move(node));
    layersChanged_ = layersChanged_ || kind == NodeKind::Surface;
    MarkMoved();
    return lastId_;
}

// An unknown node throws through At; kNoNode lists the roots. Children come in creation order,
// found by scanning every node.
std::vector<NodeId> Scene::ChildrenOf(NodeId node) const {
    if (node != kNoNode) {
        At(node);
    }
    std::vector<NodeId> children;
    for (const SceneNode& candidate : nodes_) {
        if (candidate.parent == node) {
            children.push_back(candidate.id);
        }
    }
    return children;
}

// Cancels any running bounds animation on the node; otherwise the next Tick would overwrite these
// bounds.
void Scene::SetBounds(NodeId node, SceneRect bounds) {
    RequireValidBounds(bounds);
    Require(node).bounds = bounds;
    std::erase_if(boundsAnimations_, [node](const BoundsAnimation& a) { return a.node == node; });
    MarkMoved();
}

// Reads the current bounds before dropping any earlier animation, so a new one continues from
// where the old one had got to. Only dirty_ is set, because the bounds change first in Tick, which
// calls MarkMoved.
void Scene::AnimateBounds(NodeId node, SceneRect to, std::uint32_t durationMs) {
    RequireValidBounds(to);
    const SceneRect from = Require(node).bounds;
    std::erase_if(boundsAnimations_, [node](const BoundsAnimation& a) { return a.node == node; });
    boundsAnimations_.push_back({node, from, to, clock_(), durationMs});
    dirty_ = true;
}

// Unlike AnimateBounds, the start state is passed in rather than read from the node; an earlier
// fade on the node is replaced.
void Scene::AnimateFade(NodeId node, SceneFade from, SceneFade to, std::uint32_t durationMs,
                        bool bounce) {
    Require(node);
    std::erase_if(fadeAnimations_, [node](const FadeAnimation& a) { return a.node == node; });
    fadeAnimations_.push_back({node, from, to, clock_(), durationMs, bounce});
    dirty_ = true;
}

// A programmatic set: the callback reports byUser false. The caret goes to the end. Setting the
// same text again only collapses a selection and fires nothing.
void Scene::SetText(NodeId node, std::string_view text) {
    SceneNode& target = Require(node);
    const std::size_t end = TextCharacterCount(text);
    const bool changed = target.text != text;
    if (!changed && target.caret == end && target.selectionAnchor == end) {
        return;
    }
    target.text = text;
    target.selectionAnchor = target.caret = end;
    dirty_ = true;
    if (changed) {
        Fire(callbacks_.textChanged, node, false, std::string(text));
    }
}

// Works on selectable Text and on text inputs; any other kind throws kNotTextInput. Both ends
// clamp to the length in characters.
void Scene::SetSelection(NodeId node, std::size_t anchor, std::size_t caret) {
    SceneNode& found = Require(node);
    SceneNode& input =
        found.kind == NodeKind::Text && found.selectable ? found : RequireTextInput(node);
    const std::size_t length = TextCharacterCount(input.text);
    input.selectionAnchor = std::min(anchor, length);
    input.caret = std::min(caret, length);
    dirty_ = true;
}

// Ignored for anything but Text. A change collapses the selection at the end of the text.
void Scene::SetSelectable(NodeId node, bool selectable) {
    SceneNode& text = Require(node);
    if (text.kind != NodeKind::Text || text.selectable == selectable) {
        return;
    }
    text.selectable = selectable;
    text.selectionAnchor = text.caret = TextCharacterCount(text.text);
    dirty_ = true;
}

// `caret` is in characters. The callback gets its own copy of the text, so a handler that edits
// the node does not change what it was handed.
void Scene::ReplaceText(SceneNode& node, std::string text, std::size_t caret, bool byUser) {
    const bool changed = node.text != text;
    const NodeId id = node.id;
    node.text = std::move(text);
    node.selectionAnchor = node.caret = caret;
    dirty_ = true;
    if (changed) {
        Fire(callbacks_.textChanged, id, byUser, std::string(node.text));
    }
}

// Replaces the selection, whichever of anchor and caret comes first, and puts the caret after the
// inserted text. Example: "hello" with anchor 1 and caret 3 keeps "h", adds "XY" (caret 3), then
// appends "lo", giving "hXYlo".
void Scene::InsertText(NodeId node, std::string_view text) {
    SceneNode& input = RequireTextInput(node);
    const std::size_t first =
        TextByteOffset(input.text, std::min(input.selectionAnchor, input.caret));
    const std::size_t last =
        TextByteOffset(input.text, std::max(input.selectionAnchor, input.caret));
    std::string edited = input.text.substr(0, first);
    edited += text;
    const std::size_t caret = TextCharacterCount(edited);
    edited += std::string_view(input.text).substr(last);
    ReplaceText(input, std::move(edited), caret, true);
}

// A collapsed selection changes nothing and returns false; otherwise the caret lands where the
// removed range began.
bool Scene::DeleteSelection(NodeId node) {
    SceneNode& input = RequireTextInput(node);
    const std::size_t from = std::min(input.selectionAnchor, input.caret);
    const std::size_t to = std::max(input.selectionAnchor, input.caret);
    if (from == to) {
        return false;
    }
    const std::size_t first = TextByteOffset(input.text, from);
    const std::size_t last = TextByteOffset(input.text, to);
    std::string edited = input.text;
    edited.erase(first, last - first);
    ReplaceText(input, std::move(edited), from, true);
    return true;
}

// Ignored for non-sliders. The current value is not clamped to the new range here; the next
// SetSliderValue or drag clamps it.
void Scene::SetSliderRange(NodeId node, std::int32_t minimum, std::int32_t maximum) {
    SceneNode& slider = Require(node);
    if (slider.kind != NodeKind::Slider) {
        return;
    }
    if (minimum > maximum) {
        throw std::invalid_argument(kInvalidSliderRange);
    }
    slider.sliderMinimum = minimum;
    slider.sliderMaximum = maximum;
    dirty_ = true;
}

// Sets both the shown and the committed value, so no commit callback fires for a programmatic
// value.
void Scene::SetSliderValue(NodeId node, std::int32_t value) {
    SceneNode& slider = Require(node);
    if (slider.kind != NodeKind::Slider) {
        return;
    }
    if (slider.sliderMinimum <= slider.sliderMaximum) {
        value = std::clamp(value, slider.sliderMinimum, slider.sliderMaximum);
    }
    slider.sliderValue = slider.committedValue = value;
    dirty_ = true;
}

// Moves only the shown value; the commit waits for EndSliderDrag. Nothing happens while the slider
// cannot take input or its range is inverted.
void Scene::DragSlider(NodeId node, std::int32_t value) {
    SceneNode& slider = Require(node);
    if (slider.kind != NodeKind::Slider || slider.sliderMinimum > slider.sliderMaximum ||
        !TakesInput(node)) {
        return;
    }
    slider.sliderValue = std::clamp(value, slider.sliderMinimum, slider.sliderMaximum);
    slider.dragging = true;
    dirty_ = true;
}

// Always clears dragging. The callback fires only if the slider still takes input and the value
// differs from the last committed one.
void Scene::EndSliderDrag(NodeId node) {
    SceneNode& slider = Require(node);
    if (slider.kind != NodeKind::Slider) {
        return;
    }
    slider.dragging = false;
    dirty_ = true;
    if (!TakesInput(node) || slider.sliderValue == slider.committedValue) {
        return;
    }
    slider.committedValue = slider.sliderValue;
    Fire(callbacks_.sliderCommitted, node, static_cast<int>(slider.committedValue));
}

// Puts every slider that is being dragged back to its committed value, without any callback.
void Scene::CancelDrags() {
    for (SceneNode& node : nodes_) {
        if (node.kind == NodeKind::Slider && node.dragging) {
            node.dragging = false;
            node.sliderValue = node.committedValue;
            dirty_ = true;
        }
    }
}

// A non-finite delta throws even for a node that is not a scroll view, because that check comes
// first. Returns whether the offset changed.
bool Scene::ScrollBy(NodeId node, float dx, float dy) {
    SceneNode& view = Require(node);
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
        throw std::invalid_argument(kInvalidScroll);
    }
    if (view.kind != NodeKind::ScrollView) {
        return false;
    }
    // Hidden children take no room, so they do not stretch the scrolled extent.
    float right = view.bounds.x + view.bounds.width;
    float bottom = view.bounds.y + view.bounds.height;
    for (const SceneNode& child : nodes_) {
        if (child.parent == node && child.visible && !child.suppressed) {
            right = std::max(right, child.bounds.x + child.bounds.width);
            bottom = std::max(bottom, child.bounds.y + child.bounds.height);
        }
    }
    // Both limits are at least zero, since right and bottom start at the view's own edges, which
    // keeps the clamp bounds ordered. Example: view x 0 width 100, child right edge 250 give maxX
    // 150; scrollX 140 plus dx 30 stops at 150.
    const float maxX = right - (view.bounds.x + view.bounds.width);
    const float maxY = bottom - (view.bounds.y + view.bounds.height);
    const float x = std::clamp(view.scrollX + dx, 0.0f, maxX);
    const float y = std::clamp(view.scrollY + dy, 0.0f, maxY);
    if (x == view.scrollX && y == view.scrollY) {
        return false;
    }
    view.scrollX = x;
    view.scrollY = y;
    MarkMoved();
    return true;
}

// An empty image is stored as no image.
void Scene::SetImage(NodeId node, std::shared_ptr<const SceneImage> image) {
    SceneNode& target = Require(node);
    if (image && image->empty()) {
        image.reset();
    }
    target.image = std::move(image);
    dirty_ = true;
}

void Scene::SetVideoBackground(NodeId node, SceneVideoPlayer player) {
    SceneNode& target = Require(node);
    if (target.kind != NodeKind::Panel) {
        throw std::invalid_argument(kVideoNeedsPanel);
    }
    target.videoBackground = std::move(player);
    dirty_ = true;
}

// Only direct children of a root may change this; a root itself throws as well. The flag moves the
// node within its root's children in the draw order, so the draw list is dropped.
void Scene::SetLayer(NodeId node, bool layer) {
    SceneNode& target = Require(node);
    const SceneNode* parent = Find(target.parent);
    if (parent == nullptr || parent->parent != kNoNode) {
        throw std::invalid_argument(kLayerNeedsRootChild);
    }
    if (target.layer != layer) {
        target.layer = layer;
        layersChanged_ = true;
        MarkMoved();
    }
}

void Scene::SetVisible(NodeId node, bool visible) {
    Require(node).visible = visible;
    MarkMoved();
}

// Only dirty_: the draw list's active flag ignores enabled.
void Scene::SetEnabled(NodeId node, bool enabled) {
    Require(node).enabled = enabled;
    dirty_ = true;
}

void Scene::SetSuppressed(NodeId node, bool suppressed) {
    Require(node).suppressed = suppressed;
    MarkMoved();
}

// Only dirty_: IsReachable reads the modal flag from the node on each call, not from the cached
// list.
void Scene::SetModal(NodeId node, bool modal) {
    Require(node).modal = modal;
    dirty_ = true;
}

// The owner must exist, but owner cycles are allowed; IsActive and IsTiedTo visit each node once.
void Scene::SetOwner(NodeId node, NodeId owner) {
    SceneNode& target = Require(node);
    if (owner != kNoNode) {
        At(owner);
    }
    target.owner = owner;
    // Visibility through the owner is part of the draw list.
    MarkMoved();
}

void Scene::SetStyle(NodeId node, const SceneStyle& style) {
    Require(node).style = style;
    dirty_ = true;
}

void Scene::SetAccessibleLabel(NodeId node, std::optional<std::string> label) {
    Require(node).accessibleLabel = std::move(label);
    dirty_ = true;
}

void Scene::SetIcon(NodeId node, std::string svg) {
    Require(node).icon = std::move(svg);
    dirty_ = true;
}

// Shown and enabled through its ancestors and owners, and not below a blocking modal.
bool Scene::TakesInput(NodeId node) const {
    return IsActive(node, true) && IsReachable(node);
}

// A node that cannot be focused or takes no input leaves focus where it was. The old node hears it
// lost focus before the new one hears it gained it, and focusing the current node again fires
// nothing.
bool Scene::SetFocus(NodeId node) {
    if (!Require(node).focusable || !TakesInput(node)) {
        return false;
    }
    if (focus_ == node) {
        return true;
    }
    const NodeId previous = focus_;
    focus_ = node;
    dirty_ = true;
    if (previous != kNoNode) {
        Fire(callbacks_.focusChanged, previous, false);
    }
    Fire(callbacks_.focusChanged, node, true);
    return true;
}

void Scene::ClearFocus() {
    const NodeId previous = std::exchange(focus_, kNoNode);
    if (previous != kNoNode) {
        dirty_ = true;
        Fire(callbacks_.focusChanged, previous, false);
    }
}

// Candidates come in draw order and the search wraps: with A, B, C and focus on C, forward gives
// A. If focus is not among them, forward starts at the first and backward at the last. The scope
// node itself is never a candidate.
NodeId Scene::NextFocus(bool forward, NodeId scope) {
    if (scope != kNoNode) {
        At(scope);
    }
    // Walks only the parent chain from the node's parent up, not its owners.
    auto insideScope = [this, scope](NodeId node) {
        for (const SceneNode* n = Find(Find(node)->parent); n != nullptr; n = Find(n->parent)) {
            if (n->id == scope) {
                return true;
            }
        }
        return false;
    };
    std::vector<NodeId> candidates;
    for (const DrawItem& item : DrawList()) {
        if (nodes_[item.index].focusable && TakesInput(item.id) &&
            (scope == kNoNode || insideScope(item.id))) {
            candidates.push_back(item.id);
        }
    }
    if (candidates.empty()) {
        return kNoNode;
    }
    const std::size_t count = candidates.size();
    const auto current = std::find(candidates.begin(), candidates.end(), focus_);
    std::size_t next = 0;
    if (current != candidates.end()) {
        const auto at = static_cast<std::size_t>(current - candidates.begin());
        next = forward ? (at + 1) % count : (at + count - 1) % count;
    } else {
        next = forward ? 0 : count - 1;
    }
    for (std::size_t tried = 0; tried < count; ++tried) {
        const NodeId candidate = candidates[next];
        if (SetFocus(candidate)) {
            return candidate;
        }
        next = forward ? (next + 1) % count : (next + count - 1) % count;
    }
    return kNoNode;
}

// An unknown node throws and kNoNode clears the hover. The old node hears it is left before the
// new one hears it is entered.
void Scene::SetHovered(NodeId node) {
    if (node != kNoNode) {
        Require(node);
    }
    if (hovered_ == node) {
        return;
    }
    const NodeId previous = std::exchange(hovered_, node);
    dirty_ = true;
    if (previous != kNoNode) {
        Fire(callbacks_.hoverChanged, previous, false);
    }
    if (node != kNoNode) {
        Fire(callbacks_.hoverChanged, node, true);
    }
}

// Pressed state only redraws; no callback.
void Scene::SetPressed(NodeId node) {
    if (node != kNoNode) {
        Require(node);
    }
    if (pressed_ != node) {
        pressed_ = node;
        dirty_ = true;
    }
}

// Only buttons that take input fire activated.
bool Scene::Activate(NodeId node) {
    if (Require(node).kind != NodeKind::Button || !TakesInput(node)) {
        return false;
    }
    Fire(callbacks_.activated, node);
    return true;
}

// A node is active when it, its ancestors, their owners and everything those depend on are
// shown (and enabled when asked). Each node is looked at once, so owner cycles end.
bool Scene::IsActive(NodeId node, bool requireEnabled) const {
    if (Find(node) == nullptr) {
        return false;
    }
    std::vector<NodeId> pending{node};
    std::vector<NodeId> seen;
    while (!pending.empty()) {
        const NodeId next = pending.back();
        pending.pop_back();
        for (const SceneNode* n = Find(next); n != nullptr; n = Find(n->parent)) {
            // A node already seen had its ancestors checked already, so the walk can stop there.
            if (std::find(seen.begin(), seen.end(), n->id) != seen.end()) {
                break;
            }
            seen.push_back(n->id);
            if (!n->visible || n->suppressed || (requireEnabled && !n->enabled)) {
                return false;
            }
            if (n->owner != kNoNode) {
                pending.push_back(n->owner);
            }
        }
    }
    return true;
}

// Whether `node` lies in the subtree of `modal`, directly or through the owner of itself or
// of an ancestor (a popup opened from a button inside a dialog belongs to the dialog).
bool Scene::IsTiedTo(NodeId node, NodeId modal) const {
    std::vector<NodeId> pending{node};
    std::vector<NodeId> seen;
    while (!pending.empty()) {
        const NodeId next = pending.back();
        pending.pop_back();
        for (const SceneNode* n = Find(next); n != nullptr; n = Find(n->parent)) {
            // The modal is tested before the seen check, so reaching it again still counts.
            if (n->id == modal) {
                return true;
            }
            if (std::find(seen.begin(), seen.end(), n->id) != seen.end()) {
                break;
            }
            seen.push_back(n->id);
            if (n->owner != kNoNode) {
                pending.push_back(n->owner);
            }
        }
    }
    return false;
}

// The topmost shown modal node decides; a disabled dialog still blocks what lies below it.
bool Scene::IsReachable(NodeId node) const {
    if (Find(node) == nullptr) {
        return false;
    }
    const std::vector<DrawItem>& list = DrawList();
    // Walks from the top of the draw order; the first modal that is shown decides, and nodes not
    // tied to it are blocked. A popup owned by a button inside the dialog stays reachable.
    for (auto item = list.rbegin(); item != list.rend(); ++item) {
        if (nodes_[item->index].modal && IsActive(item->id, false)) {
            return IsTiedTo(node, item->id);
        }
    }
    return true;
}

// A single indicator: starting one replaces any run in progress. committedValue is reset to 0 and
// then carries the elapsed milliseconds.
void Scene::StartBusy(NodeId node) {
    Require(node).committedValue = 0;
    busy_ = {node, clock_(), true};
    dirty_ = true;
}

void Scene::StopBusy() {
    if (busy_.running) {
        busy_.running = false;
        dirty_ = true;
    }
}

// Each tick writes the eased bounds; the last tick writes eased 1.0 and then removes the
// animation.
void Scene::TickBoundsAnimations(std::int64_t now) {
    for (auto animation = boundsAnimations_.begin(); animation != boundsAnimations_.end();) {
        const Progress progress = ProgressAt(animation->start, animation->durationMs, now);
        const SceneRect& from = animation->from;
        const SceneRect& to = animation->to;
        Require(animation->node).bounds = {Lerp(from.x, to.x, progress.eased),
                                           Lerp(from.y, to.y, progress.eased),
                                           Lerp(from.width, to.width, progress.eased),
                                           Lerp(from.height, to.height, progress.eased)};
        MarkMoved();
        animation = progress.finished ? boundsAnimations_.erase(animation) : animation + 1;
    }
}

void Scene::TickFadeAnimations(std::int64_t now) {
    for (auto animation = fadeAnimations_.begin(); animation != fadeAnimations_.end();) {
        const Progress progress = ProgressAt(animation->start, animation->durationMs, now);
        SceneNode& node = Require(animation->node);
        node.opacity = Lerp(animation->from.opacity, animation->to.opacity, progress.eased);
        double offset =
            animation->from.offset +
            (static_cast<double>(animation->to.offset) - animation->from.offset) * progress.eased;
        // The lift is sin(pi * eased) * 8, at most 8 at eased 0.5. It is skipped on the last tick
        // so the content ends exactly at the target offset.
        if (animation->bounce && !progress.finished) {
            offset -= std::sin(std::numbers::pi * progress.eased) * kBounceHeight;
        }
        node.contentOffsetY = static_cast<float>(offset);
        dirty_ = true;
        animation = progress.finished ? fadeAnimations_.erase(animation) : animation + 1;
    }
}

void Scene::TickBusy(std::int64_t now) {
    if (!busy_.running) {
        return;
    }
    // Elapsed milliseconds, clamped to between zero and the limit. The run stops at the limit, and
    // the node keeps that value.
    const std::int64_t elapsed = std::clamp<std::int64_t>(
        (now - busy_.start) / kNanosecondsPerMillisecond, 0, kBusyIndicatorLimitMs);
    Require(busy_.node).committedValue = static_cast<std::int32_t>(elapsed);
    busy_.running = elapsed < kBusyIndicatorLimitMs;
    dirty_ = true;
}

// Returns whether any animation or busy run still needs another tick.
bool Scene::Tick(std::int64_t now) {
    TickBoundsAnimations(now);
    TickFadeAnimations(now);
    TickBusy(now);
    return !boundsAnimations_.empty() || !fadeAnimations_.empty() || busy_.running;
}

// A const method that fills the cache on demand; the draw list stays valid until the next
// MarkMoved.
const std::vector<DrawItem>& Scene::DrawList() const {
    if (!drawListValid_) {
        RebuildDrawList();
        drawListValid_ = true;
    }
    return drawList_;
}

// The parent's index is parent - 1 because ids are positions. Under each root, children that are
// not layers come first and layers last, each group in creation order, so layers draw above their
// siblings.
void Scene::RebuildDrawList() const {
    std::vector<std::vector<std::size_t>> children(nodes_.size());
    std::vector<std::size_t> roots;
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
        const NodeId parent = nodes_[index].parent;
        (parent == kNoNode ? roots : children[parent - 1]).push_back(index);
    }
    for (std::size_t root : roots) {
        std::stable_partition(children[root].begin(), children[root].end(),
                              [this](std::size_t child) { return !nodes_[child].layer; });
    }

    // Depth first without recursion: a deep chain of panels must not exhaust the stack.
    struct Pending {
        std::size_t index;
        float scrollX;
        float scrollY;
        std::optional<SceneRect> clip;
    };
    std::vector<Pending> stack;
    // Pushed in reverse so the first root and first child pop first: parents come before children,
    // and earlier siblings come before later ones, which puts later ones on top.
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) {
        stack.push_back({*root, 0.0f, 0.0f, std::nullopt});
    }
    drawList_.clear();
    drawList_.reserve(nodes_.size());
    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        const SceneNode& node = nodes_[pending.index];
        // Shifted by the scroll of the enclosing scroll views; a scroll view's own offset moves
        // its descendants, not itself.
        const SceneRect rect = {node.bounds.x - pending.scrollX, node.bounds.y - pending.scrollY,
                                node.bounds.width, node.bounds.height};
        // A root is clipped to its own rectangle, and every other node to the overlap of its
        // parent's clip and rectangle, so only its ancestors clip a node.
        const SceneRect clip = pending.clip.value_or(rect);
        // The active flag here ignores enabled, so disabled nodes still draw.
        drawList_.push_back({pending.index, node.id, rect, clip, IsActive(node.id, false)});

        const bool scrolls = node.kind == NodeKind::ScrollView;
        const float scrollX = pending.scrollX + (scrolls ? node.scrollX : 0.0f);
        const float scrollY = pending.scrollY + (scrolls ? node.scrollY : 0.0f);
        const SceneRect childClip = Intersect(clip, rect);
        const std::vector<std::size_t>& own = children[pending.index];
        for (auto child = own.rbegin(); child != own.rend(); ++child) {
            stack.push_back({*child, scrollX, scrollY, childClip});
        }
    }
}

// Searches from the top down. Text that is not selectable and zero-size nodes let the point
// through, and so does a node that takes no input, leaving the hit to whatever lies below it.
NodeId Scene::HitTest(ScenePoint point) const {
    const std::vector<DrawItem>& list = DrawList();
    for (auto item = list.rbegin(); item != list.rend(); ++item) {
        const SceneNode& node = nodes_[item->index];
        if ((node.kind != NodeKind::Text || node.selectable) && item->rect.width > 0 &&
            item->rect.height > 0 && Contains(item->rect, point) && Contains(item->clip, point) &&
            TakesInput(item->id)) {
            return item->id;
        }
    }
    return kNoNode;
}

}  // namespace oru::desktop
