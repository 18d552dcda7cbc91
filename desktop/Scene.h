#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The retained scene of one window: a flat list of nodes with explicit bounds, texts, images
// and a few interactive kinds, plus the running animations. Nothing here lays anything out,
// draws or talks to the system; the renderer, the window runtime and the accessibility bridge
// read the scene and drive it.
//
// Drawing order: nodes are drawn depth-first from the roots (parent 0), each node before its
// children and siblings in creation order, so a later node draws above an earlier sibling.
// Among the children of a root, the layer nodes (dialog sheets, popups) come after all the
// non-layer ones, whatever their creation order: a sheet built once at start-up stays above
// content a screen adds later. The derived draw list holds that order; rendering, hit testing,
// reachability and focus navigation all walk it.
namespace oru::desktop {

// 0 means "no node": the parent of a root, an empty focus, no hit.
using NodeId = std::uint64_t;
inline constexpr NodeId kNoNode = 0;

// Device-independent pixels relative to the window's client area.
struct SceneRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    bool operator==(const SceneRect&) const = default;
};

struct ScenePoint {
    float x = 0;
    float y = 0;

    bool operator==(const ScenePoint&) const = default;
};

// A decoded bitmap shared by nodes and the renderer: BGRA, 4 bytes a pixel, rows top to
// bottom without padding. Immutable once made, so any number of holders may read it.
class SceneImage {
  public:
    static constexpr std::size_t kBytesPerPixel = 4;

    // Throws std::invalid_argument("Invalid scene image") unless `pixels` holds exactly
    // width * height BGRA pixels. A 0 x 0 image with no pixels is valid and draws nothing.
    static std::shared_ptr<const SceneImage> FromBgra(std::int32_t width, std::int32_t height,
                                                      std::vector<std::uint8_t> pixels);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::size_t stride() const { return static_cast<std::size_t>(width_) * kBytesPerPixel; }
    std::span<const std::uint8_t> pixels() const { return pixels_; }
    bool empty() const { return pixels_.empty(); }

  private:
    SceneImage(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> pixels);

    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint8_t> pixels_;
};

// The video player behind a panel's moving wallpaper. The scene only keeps it alive; the
// runtime that made it knows its type.
using SceneVideoPlayer = std::shared_ptr<void>;

struct SceneWindowOptions {
    std::string className = "ORUDesktopSceneRoot";
    std::string title;
    std::int32_t width = 1100;
    std::int32_t height = 720;
    std::int32_t minimumWidth = 640;
    std::int32_t minimumHeight = 480;
    // Runtime-defined window flags; 0 is an ordinary resizable top-level window.
    std::uint32_t flags = 0;
};

// The Host's main window.
inline SceneWindowOptions HostMainWindowOptions() {
    return SceneWindowOptions{.className = "OruStreamNativeHostWindow",
                              .title = "ORU Stream Host",
                              .width = 1000,
                              .height = 760,
                              .minimumWidth = 760,
                              .minimumHeight = 560,
                              .flags = 0};
}

// The numbers are part of the accessibility mapping and of input routing; never renumber.
enum class NodeKind : std::uint32_t {
    Panel = 0,         // fill, border, corner radius; the only kind with a video background
    ScrollView = 1,    // clips its children and keeps a scroll offset
    Surface = 2,       // a top-level surface; a layer from creation; top 44 px act as caption
    Button = 3,        // pressable; its role gives the accessibility status
    Text = 4,          // static text
    TextInput = 5,     // editable single-line text with caret and selection
    InputSurface = 6,  // while focused, raw keys go to the attached input handler
    Slider = 7,        // integer value between a minimum and a maximum
};

constexpr bool IsFocusableKind(NodeKind kind) {
    return kind != NodeKind::Panel && kind != NodeKind::Text;
}

// Height of the part of a Surface that acts as its caption.
inline constexpr float kSurfaceCaptionHeight = 44.0f;

// Where text and icons sit in a node, as on a numeric keypad: 7 top-left, 8 top, 9 top-right,
// 4 left, 5 centre, 6 right, 1 bottom-left, 2 bottom, 3 bottom-right.
inline constexpr std::int32_t kAlignCenter = 5;

// A colour of 0 (fully transparent black) means "the palette's colour for this kind"; any
// other value is used as given. Colours are 0xAARRGGBB.
inline constexpr std::uint32_t kPaletteColor = 0;

struct SceneStyle {
    std::int32_t fontWeight = 400;
    float fontSize = 14.0f;
    std::uint32_t fillColor = kPaletteColor;
    std::uint32_t textColor = kPaletteColor;
    std::uint32_t borderColor = kPaletteColor;
    float cornerRadius = 0.0f;
    float borderWidth = 0.0f;
    std::int32_t alignment = kAlignCenter;
    // What a node stands for; buttons report some roles to accessibility (7 selected, 14 a
    // window is open) and a text input with role 26 takes pastes of any length.
    std::int32_t role = 0;
    // A button's look (primary, quiet, caption button ...), chosen by the screen.
    std::int32_t secondaryStyle = 0;
};

// One node, kept in the scene's vector in creation order. Read it through Scene::Find/At and
// change it through the scene's operations, which keep the dirty flags and the draw list
// right.
struct SceneNode {
    NodeId id = kNoNode;
    NodeId parent = kNoNode;
    NodeKind kind = NodeKind::Panel;
    bool layer = false;

    SceneRect bounds;
    float opacity = 1.0f;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    // Drawing offset that fades move the content by; bounds and hit testing ignore it.
    float contentOffsetX = 0.0f;
    float contentOffsetY = 0.0f;

    float scrollX = 0.0f;
    float scrollY = 0.0f;

    // UTF-8. Caret and anchor count characters (code points), not bytes; both go to the end
    // whenever the text is replaced.
    std::string text;
    std::size_t selectionAnchor = 0;
    std::size_t caret = 0;

    // A new slider has no range yet (minimum above maximum) and ignores drags until it gets
    // one.
    std::int32_t sliderMinimum = 0;
    std::int32_t sliderMaximum = -1;
    std::int32_t sliderValue = 0;
    // The slider's last committed value; on the busy-indicator node, its elapsed ms.
    std::int32_t committedValue = 0;
    bool dragging = false;

    SceneStyle style;

    std::shared_ptr<const SceneImage> image;
    SceneVideoPlayer videoBackground;

    bool visible = true;
    bool enabled = true;
    bool focusable = false;
    // Counts as invisible; lets a screen hide a node without losing its own visibility.
    bool suppressed = false;
    bool modal = false;
    // A node whose activity also depends on this one (a popup on the button that opened it).
    NodeId owner = kNoNode;

    // A static text whose characters the pointer selects for copying (a report, a log); its
    // selection is kept in selectionAnchor and caret as a text input's is.
    bool selectable = false;

    // Read by accessibility instead of the text (an icon-only button, a decorative text).
    std::optional<std::string> accessibleLabel;
    // An SVG document (24 x 24 view box) drawn in the node's text colour.
    std::string icon;
};

// Opacity and vertical content offset of a fade.
struct SceneFade {
    float opacity = 1.0f;
    float offset = 0.0f;
};

// One node of the draw list.
struct DrawItem {
    std::size_t index = 0;  // into Scene::nodes()
    NodeId id = kNoNode;
    // Bounds moved by the scroll offsets of all ScrollView ancestors.
    SceneRect rect;
    // The intersection of the ancestors' rectangles; a root is clipped to itself.
    SceneRect clip;
    // The node and its ancestors (and owners) are visible and not suppressed.
    bool shown = false;
};

// How screens and the runtime learn of user actions. Every slot may be empty. A slot may
// change the scene; the scene calls it only after its own state is complete.
struct SceneCallbacks {
    // A button was pressed (click, Enter, Space or an accessibility invoke).
    std::function<void(NodeId)> activated;
    // A left double-click on a Surface's caption.
    std::function<void(NodeId)> captionDoubleClicked;
    // A slider drag ended on a new value.
    std::function<void(NodeId, int)> sliderCommitted;
    std::function<void(NodeId, bool)> hoverChanged;
    std::function<void(NodeId, bool)> focusChanged;
    // The boolean is true when the user typed, pasted or deleted, false after SetText.
    std::function<void(NodeId, bool, const std::string&)> textChanged;
    // The window's client area changed size: screens place their nodes again.
    std::function<void(SceneRect)> clientAreaChanged;
    // The context menu key, Shift+F10 (no point) or a right click (at the point).
    std::function<void(std::optional<ScenePoint>)> contextMenuRequested;
};

// Colours of a theme, 0xAARRGGBB, in this order.
struct ScenePalette {
    std::uint32_t windowBackground;
    std::uint32_t surface;
    std::uint32_t text;
    std::uint32_t secondaryText;
    std::uint32_t border;
    std::uint32_t hover;
    std::uint32_t pressed;
    std::uint32_t accent;
    std::uint32_t textOnAccent;

    bool operator==(const ScenePalette&) const = default;
};

inline constexpr ScenePalette kLightPalette = {0xFFF7F4F5, 0xFFEDE7E7, 0xFF352623,
                                               0xFF776660, 0xFFDFD4D6, 0xFFF0EAEA,
                                               0xFFE5DADB, 0xFF77CAFF, 0xFF352623};
// The same warm hues at low lightness; the accent keeps its blue, with dark text on it.
inline constexpr ScenePalette kDarkPalette = {0xFF1F1A19, 0xFF2A2322, 0xFFF3ECEA,
                                              0xFFB5A6A1, 0xFF453A38, 0xFF352D2B,
                                              0xFF403634, 0xFF77CAFF, 0xFF1F1A19};

// The default palette of a runtime is the light one.
inline constexpr const ScenePalette& kDefaultPalette = kLightPalette;

// Carets count characters: code points of the UTF-8 text, where every byte that is not a
// continuation byte (and the first byte) starts one, so malformed text counts consistently.
std::size_t TextCharacterCount(std::string_view text);
// The byte where character `character` starts; the text's size past the last one.
std::size_t TextByteOffset(std::string_view text, std::size_t character);

// Steady-clock time in nanoseconds.
using SceneClock = std::function<std::int64_t()>;
std::int64_t SteadyNowNanoseconds();

// The busy indicator: one node at a time.
struct BusyIndicator {
    NodeId node = kNoNode;
    std::int64_t start = 0;
    bool running = false;
};

inline constexpr std::int32_t kBusyIndicatorLimitMs = 5000;

// Every operation that names a node not in the scene throws
// std::invalid_argument("Missing scene node"); every change sets the dirty flag.
class Scene {
  public:
    explicit Scene(SceneClock clock = SteadyNowNanoseconds);

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Bounds must be finite with no negative size ("Invalid scene bounds"); a nonzero parent
    // must exist ("Missing scene parent"). Ids start at 1 and are never reused.
    NodeId AddNode(NodeKind kind, SceneRect bounds, std::string_view text = {},
                   NodeId parent = kNoNode);

    // Ends any bounds animation of the node at once.
    void SetBounds(NodeId node, SceneRect bounds);
    // From the current bounds, starting now; replaces a running bounds animation of the node.
    void AnimateBounds(NodeId node, SceneRect to, std::uint32_t durationMs);
    // Opacity and content offset, starting now; replaces a running fade of the node. A bounce
    // lifts the content by up to 8 px on the way.
    void AnimateFade(NodeId node, SceneFade from, SceneFade to, std::uint32_t durationMs,
                     bool bounce);

    // Fires textChanged(node, false, text) when the text differs.
    void SetText(NodeId node, std::string_view text);

    // TextInput or selectable Text ("Not a scene text input"). Positions are clamped to the
    // text.
    void SetSelection(NodeId node, std::size_t anchor, std::size_t caret);
    // Text only; other kinds are ignored. A text that stops being selectable loses its
    // selection.
    void SetSelectable(NodeId node, bool selectable);
    // Replaces the selection with `text`; the caret ends after it.
    void InsertText(NodeId node, std::string_view text);
    // False when nothing was selected.
    bool DeleteSelection(NodeId node);

    // Slider only; other kinds are ignored. A minimum above the maximum throws
    // "Invalid slider range".
    void SetSliderRange(NodeId node, std::int32_t minimum, std::int32_t maximum);
    // Sets the current and the committed value (clamped when there is a range) without
    // firing anything: the screen showing a stored setting.
    void SetSliderValue(NodeId node, std::int32_t value);
    void DragSlider(NodeId node, std::int32_t value);
    // Fires sliderCommitted when the value moved since the last commit.
    void EndSliderDrag(NodeId node);
    // Every dragging slider returns to its committed value; nothing fires.
    void CancelDrags();

    // ScrollView only (false otherwise); "Invalid scroll offset" for a non-finite delta.
    // True when the offset changed.
    bool ScrollBy(NodeId node, float dx, float dy);

    // nullptr or an empty image clears the node's image.
    void SetImage(NodeId node, std::shared_ptr<const SceneImage> image);
    // Panel only ("Video background requires a panel"); nullptr clears.
    void SetVideoBackground(NodeId node, SceneVideoPlayer player);
    // Root children only ("Only root children establish scene layers").
    void SetLayer(NodeId node, bool layer);

    void SetVisible(NodeId node, bool visible);
    void SetEnabled(NodeId node, bool enabled);
    void SetSuppressed(NodeId node, bool suppressed);
    void SetModal(NodeId node, bool modal);
    void SetOwner(NodeId node, NodeId owner);
    void SetStyle(NodeId node, const SceneStyle& style);
    void SetAccessibleLabel(NodeId node, std::optional<std::string> label);
    void SetIcon(NodeId node, std::string svg);

    // True when the node took the focus: focusable, active with enabled required, and
    // reachable. Fires focusChanged for the node losing and the node gaining focus.
    bool SetFocus(NodeId node);
    void ClearFocus();
    // Tab (forward) or Shift+Tab: the next focusable, active and reachable node in draw
    // order, wrapping; only descendants of `scope` when it is not 0. Returns the focused node,
    // 0 when none took focus.
    NodeId NextFocus(bool forward, NodeId scope = kNoNode);

    // 0 for none; hoverChanged fires for the old and the new node.
    void SetHovered(NodeId node);
    void SetPressed(NodeId node);
    // Fires activated when the node is an active, reachable button.
    bool Activate(NodeId node);

    // False for a missing node.
    bool IsActive(NodeId node, bool requireEnabled) const;
    // False when an active modal node above it in draw order does not contain it.
    bool IsReachable(NodeId node) const;

    void StartBusy(NodeId node);
    void StopBusy();
    const BusyIndicator& busy() const { return busy_; }

    // Advances animations and the busy indicator to `now` (steady clock, ns). True while
    // any of them still runs: the window keeps asking for frames.
    bool Tick(std::int64_t now);

    const SceneNode* Find(NodeId node) const;
    const SceneNode& At(NodeId node) const;
    const std::vector<SceneNode>& nodes() const { return nodes_; }
    std::vector<NodeId> ChildrenOf(NodeId node) const;

    // Rebuilt only after something that moves, shows, hides or adds nodes.
    const std::vector<DrawItem>& DrawList() const;
    // The topmost node under the point that takes input, 0 for none.
    NodeId HitTest(ScenePoint point) const;

    NodeId focus() const { return focus_; }
    NodeId hovered() const { return hovered_; }
    NodeId pressed() const { return pressed_; }

    bool dirty() const { return dirty_; }
    void ClearDirty() { dirty_ = false; }
    // For changes the scene cannot see (theme, DPI).
    void Invalidate() { dirty_ = true; }
    bool layersChanged() const { return layersChanged_; }
    void ClearLayersChanged() { layersChanged_ = false; }

    SceneCallbacks& callbacks() { return callbacks_; }

  private:
    struct BoundsAnimation {
        NodeId node;
        SceneRect from;
        SceneRect to;
        std::int64_t start;
        std::uint32_t durationMs;
    };
    struct FadeAnimation {
        NodeId node;
        SceneFade from;
        SceneFade to;
        std::int64_t start;
        std::uint32_t durationMs;
        bool bounce;
    };

    SceneNode* FindMutable(NodeId node);
    SceneNode& Require(NodeId node);
    SceneNode& RequireTextInput(NodeId node);
    bool TakesInput(NodeId node) const;
    bool IsTiedTo(NodeId node, NodeId modal) const;
    void ReplaceText(SceneNode& node, std::string text, std::size_t caret, bool byUser);
    void MarkMoved();
    void TickBoundsAnimations(std::int64_t now);
    void TickFadeAnimations(std::int64_t now);
    void TickBusy(std::int64_t now);
    void RebuildDrawList() const;

    SceneClock clock_;
    std::vector<SceneNode> nodes_;
    NodeId lastId_ = kNoNode;
    NodeId focus_ = kNoNode;
    NodeId hovered_ = kNoNode;
    NodeId pressed_ = kNoNode;
    std::vector<BoundsAnimation> boundsAnimations_;
    std::vector<FadeAnimation> fadeAnimations_;
    BusyIndicator busy_;
    bool dirty_ = false;
    bool layersChanged_ = false;
    SceneCallbacks callbacks_;

    mutable std::vector<DrawItem> drawList_;
    mutable bool drawListValid_ = false;
};

}  // namespace oru::desktop
