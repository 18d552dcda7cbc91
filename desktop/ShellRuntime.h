#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/Scene.h"
#include "desktop/SceneRenderer.h"
#include "platform/AccessibilityBridge.h"
#include "platform/ColorSchemeWatcher.h"
#include "platform/Window.h"

// Couples a scene with a borderless top-level window: routes the window's input to the nodes,
// draws the scene when it changed and presents it. The application owns the loop: it calls
// WaitAndDispatch (or ProcessEvent) and RenderIfNeeded on the window's thread.
namespace oru::desktop {

// Both ends of the window's shell: the root surface and the panel screens build under.
inline constexpr std::int32_t kShellNodeRole = 6;
// Resize borders on each edge, in device-independent pixels before the DPI scale.
inline constexpr float kResizeBorder = 6.0f;
// A paste into a text input keeps this many characters, unless the input has the role below.
inline constexpr std::size_t kPasteLimit = 4096;
inline constexpr std::int32_t kUnlimitedPasteRole = 26;
// Scrolled per wheel notch, in device-independent pixels.
inline constexpr float kWheelStep = 48.0f;

// The environment variable naming a file that gets one line per window when it is first
// presented; tests and tools find windows from outside with it.
inline constexpr const char* kRenderTraceVariable = "ORU_DESKTOP_RENDER_TRACE";

// The runtime's own message: the desktop's colour scheme changed. Applications post theirs
// with other ids (the Host's are 0x8001 to 0x8006).
inline constexpr std::uint32_t kThemeChangedMessage = 0xC001;
// The runtime's own message: assistive technology asked the window to do something.
inline constexpr std::uint32_t kAccessibilityRequestMessage = 0xC002;

// Raw input for the focused InputSurface. Both members may be empty.
struct InputSurfaceHandler {
    // Key down and up with the modifier bits of platform::modifier.
    std::function<void(const platform::KeyEvent&)> key;
    // Relative pointer movement while the window is in relative mouse mode.
    std::function<void(float dx, float dy)> motion;
};

class ShellRuntime {
  public:
    // Offered Escape and F11 before the runtime acts on them; true consumes the key.
    using KeyHandler = std::function<bool(const platform::KeyEvent&)>;
    // Sees every event first; an event it returns a result for goes no further.
    using MessageHook = std::function<std::optional<std::int64_t>(const platform::WindowEvent&)>;
    // A message another thread posted with Post.
    using MessageHandler = std::function<void(platform::UserMessage&)>;

    // Creates the window and the renderer, then the root Surface and its content Panel.
    // Throws std::runtime_error("Shell graphics device unavailable") when either cannot be
    // made.
    static std::unique_ptr<ShellRuntime> Create(platform::ShowCommand show,
                                                const SceneWindowOptions& options = {});
    // The same on a window the caller made (a headless one in tests).
    static std::unique_ptr<ShellRuntime> Create(std::unique_ptr<platform::Window> window);

    ~ShellRuntime();
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    Scene& scene() { return scene_; }
    const Scene& scene() const { return scene_; }
    platform::Window& window() { return *window_; }
    NodeId root() const { return root_; }
    NodeId content() const { return content_; }

    void Invalidate() { scene_.Invalidate(); }
    void SetTheme(const ScenePalette& palette);
    const ScenePalette& palette() const { return palette_; }
    // Follows the desktop's colour scheme again (light when it does not say). The runtime
    // also follows every change the desktop announces while it runs.
    void ReloadTheme();

    void SetKeyHandler(KeyHandler handler) { keyHandler_ = std::move(handler); }
    void SetMessageHook(MessageHook hook) { messageHook_ = std::move(hook); }
    void SetMessageHandler(MessageHandler handler) { messageHandler_ = std::move(handler); }
    // The window's close button or the window manager asked to close; empty hides the window.
    void SetCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    // The window's own close button: the same path as a close from the window manager.
    void RequestClose() { ProcessEvent(platform::CloseRequested{}); }
    // Attaches (or with empty members detaches) the raw-input handler of an InputSurface.
    void SetInputHandler(NodeId inputSurface, InputSurfaceHandler handler);

    // Routes one event to the scene. Positions are device pixels.
    void ProcessEvent(platform::WindowEvent event);
    // Waits at most `timeout` for an event (less while animations run) and routes it. False
    // when none came.
    bool WaitAndDispatch(std::chrono::milliseconds timeout);
    // Draws and presents when the scene is dirty or animations run. True when it drew.
    bool RenderIfNeeded();

    // What the window manager should do with a press at a device-pixel point.
    platform::HitZone HitZoneAt(float x, float y) const;

    // Frames presented so far.
    std::uint64_t framesPresented() const { return framesPresented_; }
    // Whether the pointer is in relative mode for the focused InputSurface.
    bool relativeMouse() const { return relativeMouse_; }
    // The input-method text being composed into the focused text input.
    const std::string& composition() const { return composition_; }
    // Where the input method was last told the caret is, in device pixels; std::nullopt while
    // no text input has focus.
    const std::optional<platform::PixelRect>& textInputRect() const { return textInputRect_; }

  private:
    ShellRuntime(std::unique_ptr<platform::Window> window, std::unique_ptr<SceneRenderer> renderer);

    ScenePoint ToScene(float x, float y) const;
    SceneRect ClientArea() const;
    void PlaceShell();
    NodeId CaptionSurfaceAt(ScenePoint point) const;

    void OnPointerMoved(const platform::PointerMoved& move);
    void OnButton(const platform::ButtonEvent& button);
    void OnWheel(const platform::WheelEvent& wheel);
    void OnKey(const platform::KeyEvent& key);
    void OnText(const platform::TextEvent& text);
    void OnComposition(const platform::CompositionEvent& composition);
    void OnFocusChanged(bool focused);
    void OnRelativeMotion(const platform::RelativeMotion& motion);
    void CancelPress();

    bool ForwardToInputSurface(const platform::KeyEvent& key);
    bool HandleSliderKey(const platform::KeyEvent& key);
    bool HandleTextKey(const platform::KeyEvent& key);
    void Paste(NodeId input);
    void PlaceCaret(NodeId input, float x, bool extend);
    // A press or drag on a selectable text: selects from where the press began to `point`.
    void SelectTextTo(NodeId text, ScenePoint point, bool extend);
    void MoveSelectionEnd(NodeId node, std::optional<std::size_t> at, bool extend);
    bool CopySelection(const SceneNode& node);
    // Ctrl+C and Ctrl+A for the selectable text that holds the selection; false when no
    // selectable text takes the key.
    bool HandleSelectedTextKey(const platform::KeyEvent& key);
    RenderOptions CurrentRenderOptions() const;
    void DragSliderTo(NodeId slider, float x);
    void SyncTextInput();
    void WriteRenderTrace() const;
    void SyncRelativeMouse();
    void AttachAccessibility();
    void PublishAccessibility();
    void OnAccessibilityRequest(const platform::UserMessage& message);

    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<SceneRenderer> renderer_;
    // Declared after the window, so it stops before the window it posts to goes away.
    std::unique_ptr<platform::ColorSchemeWatcher> themeWatcher_;
    // The same for the screen readers' requests; nullptr without an accessibility bridge.
    std::shared_ptr<platform::AccessibilityBridge> accessibilityBridge_;
    std::unique_ptr<platform::AccessibleWindowPublication> accessibility_;
    // What the window looked like when the scene was last published.
    struct AccessibleWindowState {
        platform::PixelPoint position;
        platform::PixelSize size;
        float scale = 0;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::string title;

        bool operator==(const AccessibleWindowState&) const = default;
    };
    AccessibleWindowState accessibleWindow_;
    // Changes went unpublished while the bridge had no bus, or it asked for everything again.
    bool accessibilityStale_ = true;
    Scene scene_;
    NodeId root_ = kNoNode;
    NodeId content_ = kNoNode;
    ScenePalette palette_ = kDefaultPalette;

    KeyHandler keyHandler_;
    MessageHook messageHook_;
    MessageHandler messageHandler_;
    std::function<void()> closeHandler_;
    std::map<NodeId, InputSurfaceHandler> inputHandlers_;

    bool captured_ = false;
    // The selectable text whose selection Ctrl+C copies; one selection at a time.
    NodeId selectedText_ = kNoNode;
    bool windowFocused_ = true;
    bool relativeMouse_ = false;
    std::string composition_;
    NodeId textInputNode_ = kNoNode;
    std::optional<platform::PixelRect> textInputRect_;
    // The modifier keys held, as the last key event told; presses carry none of their own.
    std::uint32_t modifiers_ = 0;
    bool animating_ = false;
    std::vector<std::uint8_t> frame_;
    std::uint64_t framesPresented_ = 0;
};

}  // namespace oru::desktop
